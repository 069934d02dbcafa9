#!/usr/bin/env python3
"""Several real IMAP client processes (imaplib) on one mailbox for over
twenty seconds, as a phone, a desktop and a few tools on one account:
each selects, fetches, stores flags, appends, expunges, asks STATUS and
logs out and in again, all at once. No command may be refused or take
longer than a few seconds, every session must see the same mailbox after a
NOOP, and once all have logged out the address counts no connection: as
many connections as the per-address limit allows are all greeted.

usage: imap_multi_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; 77: skipped; else failed.
"""
import imaplib
import json
import os
import random
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "shared", "pw shared"
WORKERS = 6
ORIGINALS = 150
LOAD_SECONDS = 22
SLOWEST_ALLOWED_S = 8.0     # one command, on a busy machine with the sanitizers on
PER_ADDRESS = WORKERS + 2   # the limit: the workers, the checker and one to spare
WORKER_TIMEOUT = 240


def message(n, who="sender"):
    body = "".join("line %d of message %d\r\n" % (i, n) for i in range(1 + n % 30))
    return ("From: %s%d@example.org\r\nTo: %s@%s\r\nSubject: message %d\r\n"
            "Date: Mon, 3 Jun 2024 10:%02d:00 +0000\r\nMessage-ID: <%s%d@example.org>\r\n\r\n%s"
            % (who, n, USER, DOMAIN, n, n % 60, who, n, body)).encode()


# ---------------------------------------------------------------- one client process

def view(c):
    """{UID: flags without \\Recent} of the selected folder."""
    typ, data = c.uid("FETCH", "1:*", "(FLAGS)")
    if typ != "OK":
        raise RuntimeError("FETCH for the view: %s %r" % (typ, data))
    out = {}
    for item in data:
        line = item[0] if isinstance(item, tuple) else item
        if not line:
            continue
        m = re.search(rb"UID (\d+)", line)
        f = re.search(rb"FLAGS \(([^)]*)\)", line)
        if m:
            out[int(m.group(1))] = sorted(set((f.group(1).decode() if f else "").split()) - {"\\Recent"})
    return out


def worker(port, ident, seconds, go_file, view_file):
    rnd = random.Random(ident)
    stats = {"ops": 0, "slowest": 0.0, "slowest_command": "", "refused": [], "sessions": 0}

    def timed(what, fn, *args):
        start = time.monotonic()
        typ, data = fn(*args)
        took = time.monotonic() - start
        stats["ops"] += 1
        if took > stats["slowest"]:
            stats["slowest"], stats["slowest_command"] = took, what
        if typ != "OK" and not (what == "LOGOUT" and typ == "BYE"):
            stats["refused"].append("%s: %s %r" % (what, typ, data[:1]))
        return typ, data

    def session():
        c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        stats["sessions"] += 1
        timed("LOGIN", c.login, USER, PASSWORD)
        timed("SELECT", c.select, "INBOX")
        return c

    mine = 0
    end = time.monotonic() + seconds
    c = session()
    while time.monotonic() < end:
        action = rnd.randrange(10)
        uid = str(rnd.randint(1, ORIGINALS))
        if action == 0:
            timed("FETCH 1:* (UID FLAGS RFC822.SIZE)", c.fetch, "1:*", "(UID FLAGS RFC822.SIZE)")
        elif action == 1:
            timed("UID FETCH BODY.PEEK[]", c.uid, "FETCH", uid, "(BODY.PEEK[] ENVELOPE BODYSTRUCTURE)")
        elif action == 2:
            flag = rnd.choice(["\\Flagged", "\\Answered", "\\Seen", "\\Draft"])
            timed("UID STORE", c.uid, "STORE", uid, rnd.choice(["+FLAGS", "-FLAGS"]), "(%s)" % flag)
        elif action == 3:
            mine += 1
            typ, data = timed("APPEND", c.append, "INBOX", "(\\Seen)", None, message(mine, "w%d-" % ident))
            got = re.search(rb"APPENDUID \d+ (\d+)", data[0] or b"") if typ == "OK" else None
            if got and rnd.randrange(2):
                # Its own message only: the originals stay for the others to fetch.
                timed("UID STORE \\Deleted", c.uid, "STORE", got.group(1).decode(), "+FLAGS.SILENT", "(\\Deleted)")
                timed("EXPUNGE", c.expunge)
        elif action == 4:
            timed("STATUS", c.status, "INBOX", "(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)")
        elif action == 5:
            timed("SEARCH", c.search, None, "OR", "FLAGGED", "SUBJECT", '"message 1"')
        elif action == 6:
            timed("NOOP", c.noop)
        elif action == 7:
            timed("EXAMINE+SELECT", c.select, "INBOX", True)
            timed("SELECT", c.select, "INBOX")
        elif action == 8:
            timed("FETCH headers", c.fetch, "1:40", "(BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])")
        else:
            timed("LOGOUT", c.logout)
            c = session()
    # Everyone stops; then each session looks at the mailbox once more.
    deadline = time.monotonic() + WORKER_TIMEOUT
    open(go_file + ".%d" % ident, "w").close()
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    timed("NOOP", c.noop)
    seen = view(c)
    timed("LOGOUT", c.logout)
    with open(view_file, "w") as f:
        json.dump({"stats": stats, "view": {str(k): v for k, v in seen.items()}}, f)


# ---------------------------------------------------------------- the test

def greeted_all(port, count):
    """Opens count connections at once: the greeting of each."""
    socks, greetings = [], []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            socks.append(s)
        for s in socks:
            data = b""
            while b"\r\n" not in data and len(data) < 4096:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
            greetings.append(data.split(b"\r\n")[0].decode("latin-1"))
    finally:
        for s in socks:
            try:
                s.sendall(b"z LOGOUT\r\n")
            except OSError:
                pass
            s.close()
    return greetings


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        port, ident, seconds, go_file, view_file = sys.argv[2:7]
        worker(int(port), int(ident), float(seconds), go_file, view_file)
        return 0
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"},
                            "Sessions": {"MaxImapPerClient": PER_ADDRESS}}, domain=DOMAIN)
    try:
        mail_dir = app.add_account(USER, PASSWORD)
        for n in range(1, ORIGINALS + 1):
            with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
                f.write(message(n))
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            port = app.imap_port
            # Numbered once, before the clients come.
            c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
            c.login(USER, PASSWORD)
            qe.check(c.select("INBOX")[1][0] == str(ORIGINALS).encode(), "INBOX holds the messages")
            c.logout()
            go_file = app.sub("go")
            procs = []
            for ident in range(WORKERS):
                procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", str(port),
                                               str(ident), str(LOAD_SECONDS), go_file, app.sub("view.%d" % ident)]))
            started = time.monotonic()
            qe.wait_for(lambda: all(os.path.exists(go_file + ".%d" % i) for i in range(WORKERS))
                        or any(p.poll() not in (None, 0) for p in procs), WORKER_TIMEOUT, 0.1)
            qe.check(time.monotonic() - started >= 20, "the clients worked at once for at least 20 seconds")
            open(go_file, "w").close()
            for p in procs:
                try:
                    p.wait(WORKER_TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                qe.check(p.returncode == 0, "client process %d ended well" % p.pid)
            results = []
            for ident in range(WORKERS):
                try:
                    with open(app.sub("view.%d" % ident)) as f:
                        results.append(json.load(f))
                except (OSError, ValueError):
                    qe.fail("client %d left no result" % ident)
            if results:
                ops = sum(r["stats"]["ops"] for r in results)
                sessions = sum(r["stats"]["sessions"] for r in results)
                slowest = max(results, key=lambda r: r["stats"]["slowest"])["stats"]
                print("%d commands in %d sessions; slowest %.2f s (%s)"
                      % (ops, sessions, slowest["slowest"], slowest["slowest_command"]))
                refused = [x for r in results for x in r["stats"]["refused"]]
                qe.check(not refused, "no command refused: %s" % refused[:5])
                qe.check(slowest["slowest"] < SLOWEST_ALLOWED_S,
                         "no command took %.0f s or more (slowest %.2f s: %s)"
                         % (SLOWEST_ALLOWED_S, slowest["slowest"], slowest["slowest_command"]))
                qe.check(sessions > WORKERS * 3, "the clients logged out and in again (%d sessions)" % sessions)
                views = [r["view"] for r in results]
                qe.check(all(v == views[0] for v in views), "every session sees the same mailbox after a NOOP")
                c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
                c.login(USER, PASSWORD)
                c.select("INBOX")
                fresh = {str(k): v for k, v in view(c).items()}
                c.logout()
                qe.check(fresh == views[0], "a new session sees that mailbox too")
                qe.check(all(str(u) in fresh for u in range(1, ORIGINALS + 1)), "no original message was lost")
            # Every connection above is gone: the whole per-address allowance is free
            # (asked again while the server may still be closing the last ones).
            greetings = []

            def all_greeted():
                greetings[:] = greeted_all(port, PER_ADDRESS)
                return all(g.startswith("* OK") for g in greetings)
            qe.wait_for(all_greeted, 30, 0.5)
            qe.check(all(g.startswith("* OK") for g in greetings),
                     "after the logouts the address counts no connection: %s" % greetings)
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
