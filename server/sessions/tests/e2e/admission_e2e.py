#!/usr/bin/env python3
"""Nobody locked out by a few addresses, on every port: two or three
loopback addresses take all they can the way an attacker would, and a
client from yet another address is served within 5 s.

SMTP: sessions that each handed over a message and then idle fill the port.
IMAP: one account logged on again and again from two addresses; then idle
connections that never log on fill the port. POP3: idle connections fill
the port. Remote configuration: one client reconnecting the moment it is
closed and another guessing passwords without pause, while the
administrator logs on from a third address.
The limits are scaled down with settings so that the runs stay short.

Usage: admission_e2e.py <build dir>."""
import os
import smtplib
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, HERE)
import quillon_e2e as qe  # noqa: E402
from config_client import ConfigClient  # noqa: E402

check = qe.check
CROWD = ("127.0.0.2", "127.0.0.3", "127.0.0.5")
OTHER = "127.0.0.4"
PORT_LIMIT = 12
PENDING = 4            # [Sessions] MaxPendingPerClient
PER_ACCOUNT = 4        # [Sessions] MaxImapPerAccount
ADMIN = ("admin", "Adm1n-Secret")
SERVED_WITHIN = 5.0


def dial(port, source):
    return qe.dial(port, source, 20)


def timed_line(port, source):
    """(first line, seconds) of a new connection from source."""
    start = time.time()
    s = dial(port, source)
    line = qe.first_line(s)
    return s, line, time.time() - start


def smtp_port(app):
    """Two addresses each hold their share of sessions that handed over a
    message and idle on; a third address is greeted at once."""
    held = []
    try:
        for source in CROWD[:2]:
            for _ in range(PORT_LIMIT // 2):
                s = smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20, source_address=(source, 0))
                s.sendmail("x@remote.test", ["joe@" + app.domain], "Subject: hold\r\n\r\nhi\r\n")
                held.append(s)
        time.sleep(1)
        s, line, took = timed_line(app.smtp_port, OTHER)
        check(line.startswith(b"220") and took < SERVED_WITHIN,
              "SMTP: a third address is served while two hold the port (%r after %.1f s)" % (line, took))
        s.close()
        gone = 0
        for h in held:
            try:
                gone += h.noop()[0] != 250
            except (smtplib.SMTPException, OSError):
                gone += 1
        check(gone >= 1, "SMTP: an idle session of a crowding address gave way (%d)" % gone)
        check("the session idle longest gives way" in app.log_text(), "SMTP: the shedding is logged")
    finally:
        for h in held:
            try:
                h.close()
            except OSError:
                pass


def imap_login(port, source, user):
    s = dial(port, source)
    qe.first_line(s)
    reply = qe.exchange(s, b"a LOGIN %s secret1\r\n" % user.encode(), b"a ")
    return s, reply


def imap_port(app):
    """One account logged on many times from two addresses keeps only its
    share; connections that never log on fill the port from three
    addresses; in both cases another user from elsewhere logs on at once."""
    held = []
    try:
        for i in range(4 * PER_ACCOUNT):
            s, reply = imap_login(app.imap_port, CROWD[i % 2], "joe@" + app.domain)
            check(b"a OK" in reply, "IMAP: joe logs on (%r)" % reply[-60:])
            held.append(s)
        open_now = 0
        for s in held:
            s.settimeout(2)
            try:
                if b"a OK" in qe.exchange(s, b"a NOOP\r\n", b"a "):
                    open_now += 1
            except OSError:
                pass
        check(open_now <= PER_ACCOUNT, "IMAP: one account keeps at most %d sessions (%d)" % (PER_ACCOUNT, open_now))
        start = time.time()
        s, reply = imap_login(app.imap_port, OTHER, "ann@" + app.domain)
        took = time.time() - start
        check(b"a OK" in reply and took < SERVED_WITHIN, "IMAP: another user logs on (%.1f s)" % took)
        s.close()
        qe.close_all(held)
        held = []
        qe.wait_for(lambda: qe.greets(app.imap_port, b"* OK"), 20, 0.2)

        for source in CROWD:
            for _ in range(PENDING):
                s = dial(app.imap_port, source)
                qe.first_line(s)
                held.append(s)
        start = time.time()
        s, reply = imap_login(app.imap_port, OTHER, "ann@" + app.domain)
        took = time.time() - start
        check(b"a OK" in reply and took < SERVED_WITHIN,
              "IMAP: while three addresses fill the port before logon, another logs on (%.1f s, %r)" % (took, reply[:60]))
        s.close()
    finally:
        qe.close_all(held)


def imap_burst(app):
    """Twice as many clients as may wait for logon connect from one address
    at once and log on promptly: all get in."""
    replies = []

    def one():
        try:
            s, reply = imap_login(app.imap_port, CROWD[2], "ann@" + app.domain)
            replies.append(reply)
            s.close()
        except OSError as e:
            replies.append(repr(e).encode())
    threads = [threading.Thread(target=one) for _ in range(2 * PENDING)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    ok = sum(b"a OK" in r for r in replies)
    check(ok == 2 * PENDING, "IMAP: a burst of %d prompt logons from one address all get in (%d; %r)"
          % (2 * PENDING, ok, [r[:50] for r in replies if b"a OK" not in r]))


def pop_port(app):
    """Idle connections that never log on fill the port from three
    addresses; a client from elsewhere is greeted and logs on at once."""
    held = []
    try:
        for source in CROWD:
            for _ in range(PENDING):
                s = dial(app.pop_port, source)
                qe.first_line(s)
                held.append(s)
        start = time.time()
        s = dial(app.pop_port, OTHER)
        greeting = qe.first_line(s)
        qe.exchange(s, b"USER ann@%s\r\n" % app.domain.encode(), b"+OK")
        reply = qe.exchange(s, b"PASS secret1\r\n", b"")
        took = time.time() - start
        check(greeting.startswith(b"+OK") and reply.startswith(b"+OK") and took < SERVED_WITHIN,
              "POP3: another address logs on while three fill the port (%.1f s, %r)" % (took, reply[:60]))
        s.close()
    finally:
        qe.close_all(held)


def config_port(app):
    """A client reconnecting the moment it is closed, and another guessing
    passwords without pause, never keep the administrator out."""
    stop = time.time() + 40
    done = threading.Event()

    def reconnect():
        while not done.is_set() and time.time() < stop:
            try:
                c = ConfigClient(app.config_port, source=CROWD[0], timeout=30)
                try:
                    c.greet()
                    c.line()   # holds the connection until the server closes it
                except (EOFError, OSError):
                    pass
                c.close()
            except OSError:
                time.sleep(0.01)

    def guess():
        n = 0
        while not done.is_set() and time.time() < stop:
            try:
                c = ConfigClient(app.config_port, source=CROWD[1], timeout=10)
                try:
                    c.logon(ADMIN[0], "guess-%d" % n)
                except (EOFError, OSError):
                    pass
                c.close()
                n += 1
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=reconnect), threading.Thread(target=guess)]
    for t in threads:
        t.start()
    try:
        time.sleep(2)   # both are at it
        ok, slowest = 0, 0.0
        for _ in range(5):
            start = time.time()
            try:
                c = ConfigClient(app.config_port, source=OTHER, timeout=10)
                reply = c.logon(*ADMIN)
                if reply == "+OK <%s> authorized" % ADMIN[0]:
                    ok += 1
                c.command("QUIT")
                c.close()
            except (EOFError, OSError):
                pass
            slowest = max(slowest, time.time() - start)
            time.sleep(0.5)
        check(ok == 5 and slowest < SERVED_WITHIN,
              "configuration: the administrator logs on %d of 5 times (slowest %.1f s)" % (ok, slowest))
    finally:
        done.set()
        for t in threads:
            t.join(60)


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {
        "Sessions": {"MaxInboundSmtp": str(PORT_LIMIT), "MaxInboundPop": str(PORT_LIMIT),
                     "MaxInboundImap": str(PORT_LIMIT), "MaxPendingPerClient": str(PENDING),
                     "MaxImapPerAccount": str(PER_ACCOUNT)},
        "Timeouts": {"Logon": "5"},
        "QNconfig": {"EnableQNconfig": "Yes", "AdminName": ADMIN[0], "EncryptAdminName": "Yes",
                     "AdminPassword": ADMIN[1], "EncryptAdminPassword": "Yes"},
    })
    app.add_account("joe")
    app.add_account("ann")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_mail_ports()
            smtp_port(app)
            imap_port(app)
            imap_burst(app)
            pop_port(app)
            config_port(app)
            check(srv.alive(), "the server runs on")
    finally:
        qe.keep_if_failed(app)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
