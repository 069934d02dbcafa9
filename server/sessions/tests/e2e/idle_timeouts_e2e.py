#!/usr/bin/env python3
"""Inbound sessions that go quiet are closed by their protocol's inactivity
limit, not half a minute after their last command: [Timeouts] Tcp (minutes)
for SMTP and POP3, [Timeouts] IMAP for IMAP; [Timeouts] Protocol (the wait
for an outbound peer's greeting) and the bound before logon, when not set,
play no part. With Tcp 1, IMAP 3 and Protocol 5 each case below runs at the
same time on its own connection:

- SMTP quiet after EHLO, after MAIL, and in the middle of a message's text:
  still served after 40 s; quiet after its last command, closed about a
  minute later.
- POP3 quiet after USER (before logon) and after logon: the same.
- IMAP logged on and quiet for 70 s: still served (its own, longer limit).

Usage: idle_timeouts_e2e.py <build dir>."""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

QUIET = 40           # past the former half-minute bound
TCP_MINUTES = 1
LIMIT = TCP_MINUTES * 60
# The countdown ticks every 5 s; a loaded machine answers late.
CLOSED_BY = LIMIT + 30


def line_client(port):
    s = qe.dial(port, timeout=30)
    qe.first_line(s)
    return s


def say(s, text, until):
    return qe.exchange(s, text.encode() + b"\r\n", until)


def quiet_then(s, text, until, what):
    """Stays quiet QUIET seconds, then sends text: answered (not closed).
    Then quiet again: closed within the limit (not before most of it)."""
    time.sleep(QUIET)
    try:
        reply = say(s, text, until)
    except OSError as e:
        reply = repr(e).encode()
    qe.check(reply.startswith(until), "%s: still served after %d quiet seconds (%r)" % (what, QUIET, reply[:60]))
    start = time.time()
    closed = qe.closed_within(s, CLOSED_BY)
    took = time.time() - start
    qe.check(closed and took >= LIMIT - 15,
             "%s: closed %.0f s after its last command (limit %d s)" % (what, took, LIMIT))
    s.close()


def smtp_after_ehlo(app):
    s = line_client(app.smtp_port)
    say(s, "EHLO client.test", b"250 ")
    quiet_then(s, "NOOP", b"250", "SMTP after EHLO")


def smtp_after_mail(app):
    s = line_client(app.smtp_port)
    say(s, "EHLO client.test", b"250 ")
    say(s, "MAIL FROM:<ann@remote.test>", b"250")
    quiet_then(s, "RCPT TO:<alice@%s>" % app.domain, b"250", "SMTP after MAIL")


def smtp_in_data(app):
    s = line_client(app.smtp_port)
    say(s, "EHLO client.test", b"250 ")
    say(s, "MAIL FROM:<ann@remote.test>", b"250")
    say(s, "RCPT TO:<alice@%s>" % app.domain, b"250")
    say(s, "DATA", b"354")
    s.sendall(b"Subject: slow\r\n\r\nfirst half\r\n")
    quiet_then(s, "second half\r\n.", b"250", "SMTP in a message's text")


def pop_before_logon(app):
    s = line_client(app.pop_port)
    say(s, "USER bob", b"+OK")   # (alice's mailbox is another case's)
    quiet_then(s, "PASS secret1", b"+OK", "POP3 after USER")


def pop_logged_on(app):
    s = line_client(app.pop_port)
    say(s, "USER alice", b"+OK")
    say(s, "PASS secret1", b"+OK")
    quiet_then(s, "STAT", b"+OK", "POP3 logged on")


def imap_logged_on(app):
    s = line_client(app.imap_port)
    say(s, "a1 LOGIN alice secret1", b"a1 ")
    time.sleep(LIMIT + 10)
    try:
        reply = say(s, "a2 NOOP", b"a2 ")
    except OSError as e:
        reply = repr(e).encode()
    qe.check(b"a2 OK" in reply, "IMAP: quiet past [Timeouts] Tcp, kept by its own limit (%r)" % reply[-40:])
    s.close()


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Timeouts": {"Tcp": str(TCP_MINUTES), "IMAP": "3", "Protocol": "5"}})
    app.add_account("alice")
    app.add_account("bob")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_mail_ports()
            cases = (smtp_after_ehlo, smtp_after_mail, smtp_in_data, pop_before_logon, pop_logged_on,
                     imap_logged_on)
            threads = [threading.Thread(target=case, args=(app,)) for case in cases]
            for t in threads:
                t.start()
            for t in threads:
                t.join(QUIET + CLOSED_BY + 60)
            qe.check(srv.alive(), "the server runs on")
    finally:
        qe.keep_if_failed(app)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    socket.setdefaulttimeout(120)
    sys.exit(main())
