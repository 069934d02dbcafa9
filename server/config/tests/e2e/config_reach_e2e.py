#!/usr/bin/env python3
"""A supervisor of the remote configuration reaches only what an ordinary
account holds: alice is the web administrator, bob an ordinary account.

- The supervisor's download holds no password (the account list and the
  Roundfetch file carry a marker); sent back, it keeps every password; the
  supervisor still sets bob's new password, which POP3 then takes.
- Mail directories: a table of spellings and links of alice's directory
  (and of directories around it or outside the mail root) given to a new
  account is refused; alice's record left out, changed or renamed stays.
- alias.dat, formats.dat with a format file leading out of the mail
  directory, forward.dat, autoresp.dat, roundfetch.dat and webacces.dat
  aimed at alice change nothing of hers; a format file's names never lead
  out of the mail directory, even the administrator's.
- After each hostile upload alice logs on by POP3 and on the web pages,
  keeps her mail and her letters, and nothing is written outside the mail root.
- Guesses at the administrator's configuration password interleaved with
  bob's good POP3 logons from the same address are slowed as guesses alone.
- Passwords typed into the wrong field before a logon, and C1 control
  bytes, do not reach the log or a Received: field.

Usage: config_reach_e2e.py <build dir>."""
import os
import poplib
import shutil
import smtplib
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "sessions", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
from config_client import (ADMIN, OK_UPLOAD, SUPER, WEB_ADMIN, ConfigClient, embed,  # noqa: E402
                           greeted as open_greeted, site_settings)

WITHHELD = b"\\\\withheld"
ALICE_PW, BOB_PW = "alicepw1", "bobpw123"
REMOTE_PW = b"UmVtb3RlLVNlY3JldC0x"   # a scrambled remote password as the Roundfetch file keeps it
check = qe.check

# Each source address is used for a few refused POP3 logons at most, so that
# no check waits out the guessing delay of another.
_sources = iter("127.0.%d.%d" % (a, b) for a in range(1, 60) for b in range(1, 250))


class SourcedPop3(poplib.POP3):
    """poplib's client bound to a loopback source address."""

    def __init__(self, port, source):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=30)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def pop_box(app, user, password, source=None):
    """(message count, texts) of a mailbox by POP3, or None when the logon is refused."""
    try:
        box = SourcedPop3(app.pop_port, source or next(_sources))
    except OSError:
        return None
    try:
        box.user("%s@%s" % (user, app.domain))
        box.pass_(password)
        count = len(box.list()[1])
        texts = [b"\r\n".join(box.retr(n)[1]) for n in range(1, count + 1)]
        box.quit()
        return count, texts
    except poplib.error_proto:
        return None
    finally:
        box.close()


def session(app, account=SUPER, source=None):
    c = open_greeted(app.config_port, source=source)
    if not c:
        qe.fail("no remote-configuration session could be opened")
    check(c.logon(*account).startswith("+OK"), "%s logs on" % account[0])
    return c


def upload(app, package, account=SUPER):
    c = session(app, account)
    reply = c.upload(package + b"+APPLY\r\n")
    c.command("QUIT")
    c.close()
    return reply


def download(app, account=SUPER):
    c = session(app, account)
    pkg = c.download()
    c.command("QUIT")
    c.close()
    return pkg


def record_of(listed, mailbox):
    """(offset, record) of a mailbox's record in a USERLIST.DAT text."""
    for at in range(0, len(listed), 237):
        rec = listed[at:at + 237]
        if rec[45:75].strip() == mailbox.encode():
            return at, rec
    return None, None


def with_field(rec, col, width, value):
    rec = bytearray(rec)
    rec[col:col + width] = value.ljust(width)[:width]
    return bytes(rec)


def plain_password(pw):
    """A password column as an older file kept it in plain text (19th blank, 20th 'Y')."""
    return pw.encode().ljust(18) + b" Y"


def deliver(app, to, marker):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.sendmail("someone@far.test", ["%s@%s" % (to, app.domain)], "Subject: %s\r\n\r\n%s\r\n" % (marker, marker))


def read_or_empty(path):
    return qe.read(path) if os.path.exists(path) else b""


def files_under(path):
    out = []
    for root, _, names in os.walk(path):
        out += [os.path.join(root, n) for n in names]
    return out


class Site:
    def __init__(self, build):
        self.app = qe.AppDir(build, site_settings())
        app = self.app
        self.alice = app.add_account("alice", ALICE_PW, HelmsiteBits=0x2 | WEB_ADMIN)
        self.bob = app.add_account("bob", BOB_PW, HelmsiteBits=0x2)
        self.outside = tempfile.mkdtemp(prefix="qn_outside_") + "/"
        # The administrator's links under the mail root: one out of it, one to alice's directory.
        os.symlink(self.outside, app.sub("USERS", "shared"))
        os.symlink(self.alice, app.sub("USERS", "alicelink"))
        with open(app.sub("roundfetch.dat"), "wb") as f:
            f.write(b"# Roundfetch Settings\r\nbob@%s, pop.far.test, bobremote, %s, No, No\r\n"
                    b"alice@%s, pop.far.test, aliceremote, %s, No, No\r\n"
                    % (app.domain.encode(), REMOTE_PW, app.domain.encode(), REMOTE_PW))
        self.web = qe.helmsite(build, app)

    def alice_untouched(self, what):
        """alice logs on by POP3 and on the web pages, keeps her mail and letters."""
        box = pop_box(self.app, "alice", ALICE_PW)
        check(box is not None and any(b"alice-mail-1" in t for t in box[1]),
              "%s: alice logs on by POP3 and keeps her mail" % what)
        rights = self.app.web_rights().get("alice@" + self.app.domain, 0)
        check(rights == self.alice_rights, "%s: alice keeps her letters (%#x, was %#x)" % (what, rights, self.alice_rights))
        check(qe.HelmsiteClient(self.web.port).logon("alice@" + self.app.domain, ALICE_PW) is not None,
              "%s: alice logs on to the web pages" % what)
        check(files_under(self.outside) == [], "%s: nothing written outside the mail root" % what)


def passwords_withheld(site):
    app = site.app
    listed = qe.read(app.sub("USERLIST.DAT"))
    pkg = download(app)
    sent = pkg.files["USERLIST.DAT"][1]
    check(len(sent) == len(listed), "the supervisor's account list has every record")
    columns = {sent[at + 195:at + 215].strip() for at in range(0, len(sent), 237)}
    check(columns == {WITHHELD}, "every password column carries the marker: %r" % columns)
    stored = {listed[at + 195:at + 215].strip() for at in range(0, len(listed), 237)}
    check(not any(p and p in pkg.text for p in stored), "no stored password anywhere in the download")
    rf = pkg.files["roundfetch.dat"][1]
    check(REMOTE_PW not in pkg.text and rf.count(WITHHELD) == 2, "the Roundfetch passwords withheld: %r" % rf)
    admin = download(app, ADMIN)
    check(admin.files["USERLIST.DAT"][1] == listed, "the administrator's download carries the list as stored")

    # Sent back as downloaded: every password kept.
    before_rf = qe.read(app.sub("roundfetch.dat"))
    reply = upload(app, embed("USERLIST.DAT", sent) + embed("roundfetch.dat", rf))
    check(reply == OK_UPLOAD, "the download sent back is applied: " + reply)
    check(qe.read(app.sub("USERLIST.DAT")) == listed, "the account list is as it was")
    check(qe.read(app.sub("roundfetch.dat")) == before_rf, "the Roundfetch file is as it was")
    check(pop_box(app, "bob", BOB_PW) is not None, "bob logs on with his password")

    # A new password for bob, typed by the supervisor.
    at, rec = record_of(sent, "bob")
    reply = upload(app, embed("USERLIST.DAT", sent[:at] + with_field(rec, 195, 20, plain_password("bobnew99")) +
                              sent[at + 237:]))
    check(reply == OK_UPLOAD, "the supervisor sets bob's password: " + reply)
    check(pop_box(app, "bob", "bobnew99") is not None, "bob logs on with his new password")
    check(pop_box(app, "bob", BOB_PW) is None, "the old one no longer works")
    # A new account with the marker has no password to keep.
    at, rec = record_of(sent, "bob")
    eve = with_field(with_field(rec, 45, 30, b"eve"), 105, 90, app.mail_dir("eve").encode())
    listed = qe.read(app.sub("USERLIST.DAT"))
    reply = upload(app, embed("USERLIST.DAT", sent + eve))
    check(reply != OK_UPLOAD and qe.read(app.sub("USERLIST.DAT")) == listed,
          "a new account with the marker for its password is refused: " + reply)
    site.alice_untouched("passwords")


def mail_directories(site):
    app = site.app
    root = app.sub("USERS")
    alice = site.alice
    spellings = [
        ("alice's directory", alice, False),
        ("without the trailing slash", alice.rstrip("/"), False),
        ("a doubled slash", alice.replace("/USERS/", "/USERS//"), False),
        ("a dot part", alice.replace("/USERS/", "/USERS/./"), False),
        ("another case", alice.replace("/alice/", "/ALICE/"), False),
        ("inside it", alice + "inbox/", False),
        ("around it", root + "/" + app.domain + "/", False),
        ("the mail root itself", root + "/", False),
        ("a parent part", alice + "../bob/", False),
        ("outside the root", "/tmp/qn-evil/", False),
        ("a link out of the root", root + "/shared/mallory/", False),
        ("a link to alice's directory", root + "/alicelink/", False),
        ("below a link to it", root + "/alicelink/x/", False),
        ("bob's directory", site.bob, False),
        ("a directory of its own", app.mail_dir("mallory"), True),
    ]
    for what, spelled, allowed in spellings:
        listed = qe.read(app.sub("USERLIST.DAT"))
        sent = download(app).files["USERLIST.DAT"][1]
        _, rec = record_of(sent, "bob")
        mallory = with_field(with_field(with_field(rec, 45, 30, b"mallory"), 105, 90, spelled.encode()),
                             195, 20, plain_password("mallory1"))
        reply = upload(app, embed("USERLIST.DAT", sent + mallory))
        if allowed:
            check(reply == OK_UPLOAD, "mail directory %s: taken (%s)" % (what, reply))
            deliver(app, "mallory", "mallory-mail")
            check(qe.wait_for(lambda: (pop_box(app, "mallory", "mallory1") or (0, []))[0] == 1, 60, 0.5),
                  "mallory reads her own mail")
        else:
            check(reply != OK_UPLOAD and qe.read(app.sub("USERLIST.DAT")) == listed,
                  "mail directory %s (%s): refused: %s" % (what, spelled, reply))
            check(pop_box(app, "mallory", "mallory1") is None, "mail directory %s: mallory cannot log on" % what)
    site.alice_untouched("mail directories")

    # alice's record left out, changed, renamed: it stays.
    listed = qe.read(app.sub("USERLIST.DAT"))
    sent = download(app).files["USERLIST.DAT"][1]
    at, rec = record_of(sent, "alice")
    hostile = [
        ("left out", sent[:at] + sent[at + 237:]),
        ("given a password", sent[:at] + with_field(rec, 195, 20, plain_password("mine")) + sent[at + 237:]),
        ("moved", sent[:at] + with_field(rec, 105, 90, app.mail_dir("alice2").encode()) + sent[at + 237:]),
        ("renamed", sent[:at] + with_field(rec, 45, 30, b"alicia") + sent[at + 237:]),
    ]
    for what, text in hostile:
        reply = upload(app, embed("USERLIST.DAT", text))
        check(reply != OK_UPLOAD, "alice's record %s: the client is told (%s)" % (what, reply))
        check(record_of(qe.read(app.sub("USERLIST.DAT")), "alice")[1] == record_of(listed, "alice")[1],
              "alice's record %s: kept as stored" % what)
        check(pop_box(app, "alice", "mine") is None, "alice's record %s: no new password" % what)
        site.alice_untouched("alice's record " + what)


def side_files(site):
    app = site.app
    d = app.domain.encode()
    # Diverting her mail by an alias.
    reply = upload(app, embed("alias.dat", b"alice@%s=bob@%s\r\n" % (d, d)))
    check(reply != OK_UPLOAD and b"alice@" not in read_or_empty(app.sub("alias.dat")),
          "an alias taking alice's mail is refused: " + reply)
    reply = upload(app, embed("alias.dat", b"*@%s=bob@%s\r\n" % (d, d)))
    check(reply != OK_UPLOAD, "a wildcard alias taking alice's mail is refused: " + reply)
    # A format leading out of her mail directory.
    reply = upload(app, embed("EVIL.MBF", b";msg-prefix=../\r\n$BODY$\r\n") +
                   embed("formats.dat", b"[MailboxFormat]\r\nalice@%s=EVIL\r\n" % d))
    check(reply != OK_UPLOAD and not os.path.exists(app.sub("EVIL.MBF")), "a format file leading out refused: " + reply)
    check(b"alice" not in read_or_empty(app.sub("formats.dat")), "alice's format unchanged")
    # Forwarding, responders and remote collection in her name.
    upload(app, embed("forward.dat", b"[alice@%s]\r\nAddress=bob@%s\r\n" % (d, d)) +
           embed("autoresp.dat", b"[alice@%s]\r\nMessage=away\r\n" % d) +
           embed("roundfetch.dat", b"alice@%s, pop.far.test, x, y, Yes, Yes\r\n" % d))
    check(b"alice" not in read_or_empty(app.sub("forward.dat")), "no forwarding set for alice")
    check(b"alice" not in read_or_empty(app.sub("autoresp.dat")), "no responder set for alice")
    rf = qe.read(app.sub("roundfetch.dat"))
    check(b"aliceremote, %s" % REMOTE_PW in rf and b"alice@%s, pop.far.test, x" % d not in rf,
          "alice's Roundfetch entry stays as stored: %r" % rf)
    deliver(app, "alice", "alice-mail-2")
    check(qe.wait_for(lambda: any(b"alice-mail-2" in t for t in (pop_box(app, "alice", ALICE_PW) or (0, []))[1]),
                      60, 0.5), "mail to alice still reaches alice")
    check(not any(b"alice-mail-2" in t for t in (pop_box(app, "bob", "bobnew99") or (0, []))[1]),
          "and not bob")
    site.alice_untouched("side files")

    # Any writer: a format's names never lead out of the mail directory.
    reply = upload(app, embed("OUT.MBF", b";msg-prefix=../\r\n;msg-ext=MSG\r\n$BODY$\r\n") +
                   embed("formats.dat", b"[MailboxFormat]\r\nbob@%s=OUT\r\n" % d), ADMIN)
    check(reply == OK_UPLOAD, "the administrator's format file is taken: " + reply)
    before = set(os.listdir(app.sub("USERS", app.domain)))
    deliver(app, "bob", "bob-out-format")
    check(qe.wait_for(lambda: any(b"bob-out-format" in t for t in (pop_box(app, "bob", "bobnew99") or (0, []))[1]),
                      60, 0.5), "bob's mail delivered with the format")
    check(set(os.listdir(app.sub("USERS", app.domain))) == before, "nothing written beside bob's mail directory")


def web_access(site):
    app = site.app
    d = app.domain.encode()
    for what, text in [
        ("letters taken", b"[alice@%s]\r\nAccess=NNYNNNNNNNNNNNNN\r\n" % d),
        ("no Access key", b"[alice@%s]\r\nOther=1\r\n" % d),
        ("section left out, defaults changed", b"[_Default_]\r\nAccess=NNNNNNNNNNNNNNNN\r\n"),
        ("spelled in capitals", b"[ALICE@%s]\r\nAccess=NNNNNNNNNNNNNNNN\r\n" % d.upper()),
    ]:
        upload(app, embed("webacces.dat", text))
        site.alice_untouched("webacces.dat " + what)
    page = qe.HelmsiteClient(site.web.port)
    check(page.logon("alice@" + app.domain, ALICE_PW) and "You don't have access" not in page.call("GET")[1],
          "alice opens the web pages as before")


def guessing_delay(site):
    """Three guesses alone wait 1, 2 and 4 s; with bob's good logons between them, the same."""
    app = site.app

    def barred_for():
        start = time.monotonic()
        while time.monotonic() - start < 40:
            c = ConfigClient(app.config_port)
            try:
                c.greet()
                c.close()
                return time.monotonic() - start
            except (EOFError, OSError):
                c.close()
            time.sleep(0.2)
        return 40

    def guess():
        c = greeted(app)
        reply = c.logon(ADMIN[0], "guess-%d" % time.monotonic_ns())
        c.close()
        return reply

    waits = []
    for n in range(3):
        check(guess() == "-ERR access denied", "guess %d refused" % (n + 1))
        check(pop_box(app, "bob", "bobnew99", source="127.0.0.1") is not None, "bob logs on between the guesses")
        waits.append(barred_for())
    expected = [1, 2, 4]
    # Measured from bob's logon after each guess, so a little short of the bar.
    check(all(e - 0.7 <= w <= e + 5 for w, e in zip(waits, expected)),
          "guesses interleaved with bob's logons are slowed as alone: %r (expected %r)" % (waits, expected))
    # The next good logon of the administrator clears her count.
    c = session(app, ADMIN)
    c.command("QUIT")
    c.close()


def greeted(app):
    """A greeted configuration session (once the one before has gone)."""
    c = open_greeted(app.config_port)
    if not c:
        qe.fail("no remote-configuration session could be opened")
    return c


def wrong_fields(site):
    """Passwords typed into the wrong field and C1 bytes stay out of the log and headers."""
    app = site.app
    secrets = ["popsecret11", "imaptag22", "imapsel33", "cfguser44", "cfgvers55"]
    with qe.dial(app.pop_port, next(_sources), 20) as s:
        qe.exchange(s, b"", b"+OK")
        qe.exchange(s, b"PAS %s\r\n" % secrets[0].encode(), b"")
        qe.exchange(s, b"QUIT\r\n", b"+OK")
    with qe.dial(app.imap_port, next(_sources), 20) as s:
        qe.exchange(s, b"", b"* OK")
        qe.exchange(s, b"a1 LOGIN bob wrong\r\n", b"a1 ")
        qe.exchange(s, b"%s\r\n" % secrets[1].encode(), b"")
        qe.exchange(s, b"a2 SELECT %s\r\n" % secrets[2].encode(), b"a2 ")
        qe.exchange(s, b"a3 LOGOUT\r\n", b"a3 ")
    c = greeted(app)
    c.command("VERS 3.0.1")
    c.command("USER admin:%s" % secrets[3])
    c.command("QUIT")
    c.close()
    c = greeted(app)
    c.command("VERS %s" % secrets[4])
    c.close()
    with qe.dial(app.smtp_port, "127.0.0.1", 20) as s:
        qe.exchange(s, b"", b"220")
        qe.exchange(s, b"HELO c1\x9b[31mhost\xc2\x9b[0m\r\n", b"250")
        qe.exchange(s, b"MAIL FROM:<someone@far.test>\r\n", b"250")
        qe.exchange(s, b"RCPT TO:<alice@%s>\r\n" % app.domain.encode(), b"250")
        qe.exchange(s, b"DATA\r\n", b"354")
        qe.exchange(s, b"Subject: c1-test\r\n\r\nc1-test\r\n.\r\n", b"250")
        qe.exchange(s, b"QUIT\r\n", b"221")
    texts = qe.wait_for(lambda: [t for t in (pop_box(app, "alice", ALICE_PW) or (0, []))[1] if b"c1-test" in t], 60, 0.5)
    check(texts and b"Received:" in texts[0] and b"\x9b" not in texts[0].split(b"\r\n\r\n")[0],
          "no C1 byte in the Received: field")
    check(qe.wait_for(lambda: all(w in app.log_text() for w in ("PAS", "SELE", "USER admi", "VERS")), 30, 0.2),
          "the commands' verbs are logged")
    log = app.log_text().encode("latin-1")
    leaked = [w for w in secrets if w.encode() in log]
    check(leaked == [], "no password typed into the wrong field is logged: %r" % leaked)
    check(b"\x9b" not in log, "no C1 byte in the log")


def main():
    build = qe.build_dir()
    site = Site(build)
    app = site.app
    try:
        with qe.Server(build, app) as srv, site.web.start():
            srv.wait_smtp()
            srv.wait_pop()
            srv.wait_imap()
            site.alice_rights = app.web_rights().get("alice@" + app.domain, 0)
            check(site.alice_rights & WEB_ADMIN, "alice is the web administrator")
            deliver(app, "alice", "alice-mail-1")
            check(qe.wait_for(lambda: (pop_box(app, "alice", ALICE_PW) or (0, []))[0] == 1, 60, 0.5),
                  "alice's first mail delivered")
            passwords_withheld(site)
            guessing_delay(site)
            mail_directories(site)
            side_files(site)
            web_access(site)
            wrong_fields(site)
    finally:
        site.web.remove()
        shutil.rmtree(site.outside, ignore_errors=True)
        app.remove()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
