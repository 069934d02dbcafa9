#!/usr/bin/env python3
"""IMAP timings on a 10,000-message mailbox: the first SELECT (which numbers
every file and writes IMAP.MRK), a second SELECT, FETCH 1:* (FLAGS UID
RFC822.SIZE) and a SEARCH on flags and a header.

usage: imap_bench.py <quillon program> <libqnuser.so> [message count]
"""
import imaplib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "popimap", "tests", "e2e"))
import imap_e2e as e2e  # noqa: E402  (account set-up and server start helpers)


def timed(what, fn):
    start = time.perf_counter()
    result = fn()
    print("%-45s %8.3f s" % (what, time.perf_counter() - start))
    return result


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    program, userlib = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    work = tempfile.mkdtemp(prefix="qn-imap-bench-")
    app = work + "/app/"
    mail_dir = app + "USERS/" + e2e.DOMAIN + "/" + e2e.USER + "/"
    os.makedirs(mail_dir)
    port = e2e.free_port()
    with open(app + "QUILLON.INI", "w", newline="") as f:
        f.write("[Domain]\r\nDomainName=%s\r\nDomainIP=127.0.0.1\r\n" % e2e.DOMAIN
                + "[Ports]\r\nSmtpIn=%d\r\nPopIn=%d\r\nImapIn=%d\r\nQNconfig=%d\r\n"
                % (e2e.free_port(), e2e.free_port(), port, e2e.free_port())
                + "[Startup]\r\nSMTP=No\r\nPOP=No\r\nIMAP=Yes\r\nSaveStates=Yes\r\n"
                + "[Templates]\r\nRootMailPath=%sUSERS/$DOMAIN$/$MAILBOX$/\r\n" % app)
    env = dict(os.environ, QUILLON_HOME=app, **e2e.sanitizer_preload(userlib))
    subprocess.run([sys.executable, e2e.__file__, "--add-account", userlib, mail_dir], env=env, check=True)
    shutil.copy(userlib, app + "libqnuser.so")
    for n in range(1, count + 1):
        with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
            f.write(b"From: sender%d@example.org\r\nTo: carol@example.test\r\nSubject: note %d\r\n"
                    b"Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\n" % (n % 50, n) + b"body line\r\n" * (n % 20 + 1))
    server = subprocess.Popen([program, "--app-dir", app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, QUILLON_HOME=app))
    try:
        if not e2e.wait_for(lambda: e2e.greets(port), 15):
            raise SystemExit("the server does not answer IMAP")
        c = e2e.login(port)
        typ, data = timed("first SELECT (%d files, new IMAP.MRK)" % count, lambda: c.select("INBOX"))
        assert typ == "OK" and int(data[0]) == count, data
        c.close()
        timed("second SELECT", lambda: c.select("INBOX"))
        typ, data = timed("FETCH 1:* (FLAGS UID RFC822.SIZE)", lambda: c.fetch("1:*", "(FLAGS UID RFC822.SIZE)"))
        assert len(data) == count, len(data)
        c.store("1:100", "+FLAGS.SILENT", "(\\Seen)")
        timed("SEARCH UNSEEN", lambda: c.search(None, "UNSEEN"))
        typ, data = timed("SEARCH FROM sender7 (headers read)", lambda: c.search(None, "FROM", "sender7@"))
        assert len(data[0].split()) == count // 50, data
        c.logout()
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
