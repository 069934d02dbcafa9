#!/usr/bin/env python3
"""Two real sync clients against the IMAP server, each with its default
settings (pipelining included): isync's mbsync and offlineimap3 each sync a
200-message mailbox into a local Maildir, then both directions at once:
flags set on either side arrive on the other, deletions (with expunge) happen
on both sides, a message written locally is appended to the server, a third
sync changes nothing, and no message is lost or duplicated. Then both on one
account at the same time, each changing the flags of the same messages:
every flag either set survives on the server and in both local copies.

usage: imap_sync_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; 77: skipped (mbsync or offlineimap is not installed); else failed.
"""
import imaplib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
COUNT = 200
CLIENT_TIMEOUT = 180


def message(n):
    body = "".join("line %d of message %d\r\n" % (i, n) for i in range(1 + n % 40))
    return ("From: sender%d@example.org\r\nTo: someone@%s\r\nSubject: message %d\r\n"
            "Date: Mon, 3 Jun 2024 10:%02d:00 +0000\r\nMessage-ID: <m%d@example.org>\r\n\r\n%s"
            % (n, DOMAIN, n, n % 60, n, body)).encode()


def fill(mail_dir):
    for n in range(1, COUNT + 1):
        with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
            f.write(message(n))


def server_state(port, user, password):
    """{Message-ID: flags} of INBOX on the server, and the number of messages."""
    c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    c.login(user, password)
    c.select("INBOX")
    typ, data = c.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    state, count = {}, 0
    for item in data:
        if not isinstance(item, tuple):
            continue
        count += 1
        flags = re.search(rb"FLAGS \(([^)]*)\)", item[0])
        mid = re.search(rb"<([^>]+)>", item[1])
        key = mid.group(1).decode() if mid else "?"
        state[key] = set((flags.group(1).decode() if flags else "").split()) - {"\\Recent"}
    c.logout()
    return state, count


def imap(port, user, password, *commands):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    c.login(user, password)
    c.select("INBOX")
    for cmd in commands:
        cmd(c)
    c.logout()


def local_state(maildir):
    """{Message-ID: maildir flag letters} of a Maildir (new/ and cur/), and the file count."""
    state, count = {}, 0
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            count += 1
            with open(os.path.join(d, name), "rb") as f:
                head = f.read(4096)
            mid = re.search(rb"Message-ID: <([^>]+)>", head, re.I)
            flags = name.split(":2,", 1)[1] if ":2," in name else ""
            state[mid.group(1).decode() if mid else "?"] = set(flags)
    return state, count


def find_local(maildir, mid):
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                if ("<%s>" % mid).encode() in f.read(4096):
                    return os.path.join(d, name)
    raise AssertionError("no local copy of " + mid)


def set_local_flag(maildir, mid, letter):
    path = find_local(maildir, mid)
    base = os.path.basename(path)
    name, flags = (base.split(":2,", 1) + [""])[:2] if ":2," in base else (base, "")
    new = os.path.join(maildir, "cur", "%s:2,%s" % (name, "".join(sorted(set(flags) | {letter}))))
    os.rename(path, new)


def add_local(maildir, n):
    name = "1700000000.local%d.host" % n
    with open(os.path.join(maildir, "new", name), "wb") as f:
        f.write(message(n))


def run(cmd, home, what):
    r = subprocess.run(cmd, env=dict(os.environ, HOME=home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        qe.fail("%s failed (%d):\n%s" % (what, r.returncode, r.stdout.decode("latin-1")[-4000:]))
    return r.stdout.decode("latin-1")


def check_round(name, sync, port, user, password, maildir):
    """The common story for one client; sync() runs one sync."""
    sync()
    remote, rcount = server_state(port, user, password)
    local, lcount = local_state(maildir)
    assert rcount == COUNT and lcount == COUNT, (name, "first sync", rcount, lcount)
    assert set(remote) == set(local), (name, "first sync: different messages")

    # Both directions at once.
    imap(port, user, password,
         lambda c: c.store("1:10", "+FLAGS", "(\\Flagged)"),
         lambda c: c.store("191:195", "+FLAGS", "(\\Deleted)"),
         lambda c: c.expunge())
    for n in range(21, 31):
        set_local_flag(maildir, "m%d@example.org" % n, "S")
    for n in range(41, 46):
        os.remove(find_local(maildir, "m%d@example.org" % n))
    add_local(maildir, 1000)
    sync()
    remote, rcount = server_state(port, user, password)
    local, lcount = local_state(maildir)
    expected = COUNT - 5 - 5 + 1
    assert rcount == expected and lcount == expected, (name, "second sync", rcount, lcount)
    assert set(remote) == set(local), (name, "second sync: different messages",
                                       sorted(set(remote) ^ set(local)))
    for n in range(1, 11):
        assert "F" in local["m%d@example.org" % n], (name, "server flag not synced", n, local["m%d@example.org" % n])
    for n in range(21, 31):
        assert "\\Seen" in remote["m%d@example.org" % n], (name, "local flag not synced", n)
    for n in list(range(41, 46)) + list(range(191, 196)):
        assert "m%d@example.org" % n not in remote and "m%d@example.org" % n not in local, (name, "not deleted", n)
    assert "m1000@example.org" in remote, (name, "the local message was not appended")

    # A third sync changes nothing.
    sync()
    remote2, rcount2 = server_state(port, user, password)
    local2, lcount2 = local_state(maildir)
    assert (remote2, rcount2) == (remote, rcount), (name, "third sync changed the server")
    assert (local2, lcount2) == (local, lcount), (name, "third sync changed the local side")
    print("ok   %s: first sync, both directions, deletions, append, a quiet third sync" % name)


BOTH_CHANGED = range(1, 18)   # the messages both clients change between two syncs
BOTH_ROUNDS = 3


def check_both_at_once(mb_sync, oi_sync, port, user, password, mb_dir, oi_dir):
    """mbsync and offlineimap3 sync one account at the same time, each after
    setting flags on the same messages in its own copy: every flag either
    set survives on the server and reaches both copies."""
    mb_sync()
    oi_sync()
    letters = "FSRD"   # flagged, seen, replied (answered), draft: one of each per round and client
    names = {"F": "\\Flagged", "S": "\\Seen", "R": "\\Answered", "D": "\\Draft"}
    wanted = {n: set() for n in BOTH_CHANGED}
    for rnd in range(BOTH_ROUNDS):
        mine, theirs = letters[rnd % 4], letters[(rnd + 1) % 4]
        for n in BOTH_CHANGED:
            set_local_flag(mb_dir, "m%d@example.org" % n, mine)
            set_local_flag(oi_dir, "m%d@example.org" % n, theirs)
            wanted[n] |= {mine, theirs}
        # Both at once, then each once more alone to take in what the other stored.
        with ThreadPoolExecutor(2) as pool:
            for f in [pool.submit(mb_sync), pool.submit(oi_sync)]:
                f.result()
        mb_sync()
        oi_sync()
        remote, _ = server_state(port, user, password)
        mb_local, _ = local_state(mb_dir)
        oi_local, _ = local_state(oi_dir)
        for n in BOTH_CHANGED:
            mid = "m%d@example.org" % n
            want_remote = {names[x] for x in wanted[n]}
            assert want_remote <= remote[mid], ("both at once", rnd, "server lost a flag", n, remote[mid])
            assert wanted[n] <= mb_local[mid], ("both at once", rnd, "mbsync's copy lost a flag", n, mb_local[mid])
            assert wanted[n] <= oi_local[mid], ("both at once", rnd, "offlineimap's copy lost a flag", n,
                                                oi_local[mid])
    print("ok   mbsync and offlineimap at once on one account, %d rounds: every flag either set kept "
          "on the server and in both copies" % BOTH_ROUNDS)


def main():
    build = qe.build_dir()
    for tool in ("mbsync", "offlineimap"):
        if not shutil.which(tool):
            qe.skip(tool + " is not installed (tools/deps.sh installs it)")
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, domain=DOMAIN,
                    prefix="qn-imap-sync-")
    home = tempfile.mkdtemp(prefix="qn-imap-sync-home-")
    try:
        fill(app.add_account("isync", "pw isync"))
        fill(app.add_account("oimap", "pw oimap"))
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            port = app.imap_port

            # isync: the defaults, plus what it needs to know (where, who, no TLS) and to expunge.
            mb = os.path.join(home, "mb")
            os.makedirs(mb)
            with open(os.path.join(home, ".mbsyncrc"), "w") as f:
                f.write("IMAPAccount q\nHost 127.0.0.1\nPort %d\nUser isync\nPass \"pw isync\"\nSSLType None\n"
                        "AuthMechs LOGIN\n\nIMAPStore far\nAccount q\n\nMaildirStore near\nPath %s/\n"
                        "Inbox %s/INBOX\n\nChannel c\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Both\n"
                        "Expunge Both\nSyncState *\n" % (port, mb, mb))
            only = os.environ.get("QN_SYNC_ONLY", "")
            if only in ("", "mbsync"):
                    check_round("mbsync", lambda: run(["mbsync"] + (["-D"] if os.environ.get("QN_SYNC_DEBUG") else []) + ["-a"],
                                                  home, "mbsync"),
                            port, "isync", "pw isync", os.path.join(mb, "INBOX"))

            # offlineimap3: one-shot runs with its defaults.
            oi = os.path.join(home, "oi")
            with open(os.path.join(home, ".offlineimaprc"), "w") as f:
                f.write("[general]\naccounts = q\nmetadata = %s/meta\n\n[Account q]\nlocalrepository = L\n"
                        "remoterepository = R\n\n[Repository L]\ntype = Maildir\nlocalfolders = %s\n\n"
                        "[Repository R]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\n"
                        "remoteuser = oimap\nremotepass = pw oimap\nssl = no\nstarttls = no\n"
                        "folderfilter = lambda f: f == 'INBOX'\n" % (home, oi, port))
            if only in ("", "offlineimap"):
                check_round("offlineimap", lambda: run(["offlineimap", "-o", "-u", "basic"] +
                                                       (["-d", "imap"] if os.environ.get("QN_SYNC_DEBUG") else []),
                                                       home, "offlineimap"),
                            port, "oimap", "pw oimap", os.path.join(oi, "INBOX"))
            # Both clients on one account at the same time.
            if only in ("", "both"):
                fill(app.add_account("both", "pw both"))
                both = os.path.join(home, "both")
                os.makedirs(os.path.join(both, "mb"))
                with open(os.path.join(both, ".mbsyncrc"), "w") as f:
                    f.write("IMAPAccount q\nHost 127.0.0.1\nPort %d\nUser both\nPass \"pw both\"\nSSLType None\n"
                            "AuthMechs LOGIN\n\nIMAPStore far\nAccount q\n\nMaildirStore near\nPath %s/mb/\n"
                            "Inbox %s/mb/INBOX\n\nChannel c\nFar :far:\nNear :near:\nPatterns INBOX\n"
                            "Create Both\nExpunge Both\nSyncState *\n" % (port, both, both))
                with open(os.path.join(both, ".offlineimaprc"), "w") as f:
                    f.write("[general]\naccounts = q\nmetadata = %s/meta\n\n[Account q]\nlocalrepository = L\n"
                            "remoterepository = R\n\n[Repository L]\ntype = Maildir\nlocalfolders = %s/oi\n\n"
                            "[Repository R]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\n"
                            "remoteuser = both\nremotepass = pw both\nssl = no\nstarttls = no\n"
                            "folderfilter = lambda f: f == 'INBOX'\n" % (both, both, port))
                check_both_at_once(lambda: run(["mbsync", "-a"], both, "mbsync"),
                                   lambda: run(["offlineimap", "-o", "-u", "basic"], both, "offlineimap"),
                                   port, "both", "pw both", os.path.join(both, "mb", "INBOX"),
                                   os.path.join(both, "oi", "INBOX"))
    except AssertionError as e:
        os.environ["QN_KEEP_E2E"] = "1"
        qe.fail("%r (home kept at %s)" % (e, home))
    finally:
        app.remove()
    shutil.rmtree(home, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
