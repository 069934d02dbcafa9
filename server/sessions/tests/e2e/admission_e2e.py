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
Then a table: three attacks (one address reconnecting, many loopback
addresses reconnecting, sessions that got an answer to their work) against
an IMAP client in the middle of its work, an SMTP client in its DATA and
the administrator on the configuration port over a 50 ms round trip; each
finishes untouched or is served within 5 s.
The limits are scaled down with settings so that the runs stay short.

Usage: admission_e2e.py <build dir>."""
import os
import smtplib
import socket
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
GRACE = 3.0            # a connection heard or answered within it never gives way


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
        time.sleep(GRACE + 1)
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
        check("that has not logged on gives way" in app.settled_log(), "SMTP: the shedding is logged")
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
    """One account logged on many times from two addresses, under three
    spellings of its name, gets its share and then a NO that says why; its
    open sessions all go on working; connections that never log on fill
    the port from three addresses; in both cases another user from
    elsewhere logs on at once."""
    held = []
    try:
        names = ["joe", "joe@" + app.domain, "joe$" + app.domain]
        refused = []
        for i in range(2 * PER_ACCOUNT):
            s, reply = imap_login(app.imap_port, CROWD[i % 2], names[i % 3])
            if i < PER_ACCOUNT:
                check(b"a OK" in reply, "IMAP: joe logs on as %s (%r)" % (names[i % 3], reply[-60:]))
                held.append(s)
            else:
                refused.append(reply)
                s.close()
        check(all(b"a NO [LIMIT]" in r and b"sessions open, the most allowed" in r for r in refused),
              "IMAP: log-ons over the account's share are refused with the reason (%r)" % refused[:1])
        open_now = 0
        for s in held[:PER_ACCOUNT]:
            s.settimeout(5)
            try:
                if b"a OK" in qe.exchange(s, b"a NOOP\r\n", b"a "):
                    open_now += 1
            except OSError:
                pass
        check(open_now == PER_ACCOUNT, "IMAP: every logged-on session of the account works on (%d)" % open_now)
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
        time.sleep(GRACE + 1)
        start = time.time()
        s, reply = imap_login(app.imap_port, OTHER, "ann@" + app.domain)
        took = time.time() - start
        check(b"a OK" in reply and took < SERVED_WITHIN,
              "IMAP: while three addresses fill the port before logon, another logs on (%.1f s, %r)" % (took, reply[:60]))
        s.close()
    finally:
        qe.close_all(held)


def imap_burst(app):
    """More clients than may wait for logon connect from one address at once
    and log on promptly: all get in. As many as the address may have sessions
    at once (PORT_LIMIT // 2, the default [Sessions] MaxImapPerClient): they
    may all overlap on a busy machine. They log on to two accounts, half each,
    so that no account's own share (PER_ACCOUNT) is passed either."""
    burst = PORT_LIMIT // 2
    assert PENDING < burst <= 2 * PER_ACCOUNT
    replies = []

    def one(user):
        try:
            s, reply = imap_login(app.imap_port, CROWD[2], user + "@" + app.domain)
            replies.append(reply)
            s.close()
        except OSError as e:
            replies.append(repr(e).encode())
    threads = [threading.Thread(target=one, args=(("ann", "joe")[i % 2],)) for i in range(burst)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    ok = sum(b"a OK" in r for r in replies)
    check(ok == burst, "IMAP: a burst of %d prompt logons from one address all get in (%d; %r)"
          % (burst, ok, [r[:50] for r in replies if b"a OK" not in r]))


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
        time.sleep(GRACE + 1)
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


# ---- the table: attacks against clients at work ----

class Attack:
    """Threads that attack one port from some addresses until stopped; each
    counts its connections."""

    def __init__(self, name, port, sources, per_source, step):
        self.name, self.port = name, port
        self.stop = threading.Event()
        self.made = 0
        self.closed = 0   # by the server: refused, timed out or closed to make room
        self.threads = [threading.Thread(target=self._run, args=(src, step)) for src in sources
                        for _ in range(per_source)]

    def _run(self, source, step):
        while not self.stop.is_set():
            try:
                s = dial(self.port, source)
            except OSError:
                time.sleep(0.01)
                continue
            self.made += 1
            try:
                step(s, source)
                s.settimeout(0.5)
                while not self.stop.is_set():   # held until the server closes it
                    try:
                        if s.recv(4096) == b"":
                            self.closed += 1
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
            finally:
                s.close()
            # Every few tens of milliseconds: hard enough, without burning the
            # test machine's processors on connections alone.
            time.sleep(0.03)

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(GRACE + 1)   # the port is full and the first connections may be pushed out
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def say_nothing(s, source):
    qe.first_line(s)


def hand_over_message(app):
    def step(s, source):
        qe.first_line(s)
        for line, until in ((b"HELO attacker\r\n", b"250"), (b"MAIL FROM:<x@remote.test>\r\n", b"250"),
                            (b"RCPT TO:<joe@%s>\r\n" % app.domain.encode(), b"250"), (b"DATA\r\n", b"354"),
                            (b"Subject: hold\r\n\r\nhi\r\n.\r\n", b"250")):
            qe.exchange(s, line, until)
    return step


def imap_logged_on(app):
    def step(s, source):
        qe.first_line(s)
        qe.exchange(s, b"a LOGIN ann@%s secret1\r\n" % app.domain.encode(), b"a ")
    return step


def config_guess(s, source):
    s.settimeout(10)
    qe.first_line(s)
    for line in (b"VERS 3.0.1", b"USER admin", b"PASS guess"):
        qe.exchange(s, line + b"\r\n", b"")


def imap_at_work(app, seconds):
    """joe, logged on before the attack, works on through it, with one pause
    longer than the grace: (ok, what went wrong)."""
    s, reply = imap_login(app.imap_port, "127.0.0.1", "joe@" + app.domain)
    if b"a OK" not in reply:
        return False, "log-on %r" % reply[-80:]
    s.settimeout(SERVED_WITHIN)
    steps = [b"SELECT INBOX", b"NOOP", b"FETCH 1:* (FLAGS)", b"APPEND INBOX {17}", b"STATUS INBOX (MESSAGES)"]
    end = time.time() + seconds
    n = 0
    try:
        while time.time() < end:
            command = steps[n % len(steps)]
            n += 1
            if command.startswith(b"APPEND"):
                cont = qe.exchange(s, b"w " + command + b"\r\n", b"+")
                reply = qe.exchange(s, b"Subject: x\r\n\r\nhi\r\n", b"w ") if b"+" in cont else cont
            else:
                reply = qe.exchange(s, b"w " + command + b"\r\n", b"w ")
            if b"w OK" not in reply or b"* BYE" in reply:
                return False, "%s: %r" % (command.decode(), reply[-120:])
            time.sleep(GRACE + 1 if n == 3 else 0.3)
        reply = qe.exchange(s, b"w LOGOUT\r\n", b"w ")
        return b"w OK" in reply, "LOGOUT %r" % reply[-80:]
    except OSError as e:
        return False, "after %d commands: %r" % (n, e)
    finally:
        s.close()


def smtp_in_data(app, seconds):
    """A relay hands over one message, then sends a second slowly, pausing
    longer than the grace after MAIL and inside its DATA."""
    try:
        c = smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=SERVED_WITHIN + 10, source_address=("127.0.0.1", 0))
        c.ehlo("relay.test")
        c.sendmail("r@relay.test", ["joe@" + app.domain], "Subject: first\r\n\r\none\r\n")
        pause = max(GRACE + 1, seconds / 3)
        code, _ = c.mail("r@relay.test")
        time.sleep(pause)
        code2, _ = c.rcpt("joe@" + app.domain)
        code3, _ = c.docmd("DATA")
        if (code, code2, code3) != (250, 250, 354):
            return False, "MAIL/RCPT/DATA %r" % ((code, code2, code3),)
        c.send(b"Subject: second\r\n\r\nfirst half\r\n")
        time.sleep(pause)
        c.send(b"second half\r\n.\r\n")
        code, text = c.getreply()
        c.quit()
        return code == 250, "end of DATA %r %r" % (code, text)
    except (smtplib.SMTPException, OSError) as e:
        return False, repr(e)


def admin_over_slow_line(app, seconds):
    """The administrator logs on again and again over a 50 ms round trip; a
    connection refused at once (no greeting) is tried again, and every
    log-on is through within 5 s of its first try."""
    end = time.time() + seconds
    slowest, tries, times = 0.0, 0, 0
    while time.time() < end:
        start = time.time()
        while True:
            tries += 1
            try:
                c = ConfigClient(app.config_port, source=OTHER, timeout=SERVED_WITHIN, rtt=0.05)
                try:
                    reply = c.logon(*ADMIN)
                    c.command("QUIT")
                finally:
                    c.close()
                if reply == "+OK <%s> authorized" % ADMIN[0]:
                    break
                return False, "log-on answered %r" % reply
            except (EOFError, OSError) as e:
                if time.time() - start > SERVED_WITHIN:
                    return False, "not served within %.0f s (%r)" % (SERVED_WITHIN, e)
                time.sleep(0.3)
        times += 1
        slowest = max(slowest, time.time() - start)
        time.sleep(0.5)
    return slowest < SERVED_WITHIN, "%d log-ons, %d tries, slowest %.2f s" % (times, tries, slowest)


def attack_table(app):
    ports = {"IMAP": app.imap_port, "SMTP": app.smtp_port, "config": app.config_port}
    victims = [("IMAP client at work", "IMAP", imap_at_work), ("SMTP client in its DATA", "SMTP", smtp_in_data),
               ("administrator, 50 ms round trip", "config", admin_over_slow_line)]
    worked = {"IMAP": imap_logged_on(app), "SMTP": hand_over_message(app), "config": config_guess}
    rows = []
    for v, (victim, port, run) in enumerate(victims):
        attacks = [("one address reconnecting", ["127.0.%d.2" % (10 + v)], 6, say_nothing),
                   ("many addresses reconnecting", ["127.0.%d.%d" % (20 + v, i) for i in range(2, 14)], 2, say_nothing),
                   ("sessions that got their work answered", ["127.0.%d.%d" % (30 + v, i) for i in range(2, 8)], 2,
                    worked[port])]
        for attack, sources, per_source, step in attacks:
            # The client is at work before the attack starts and goes on through it.
            result = []
            work = threading.Thread(target=lambda: result.append(run(app, 12)))
            work.start()
            time.sleep(0.5)
            with Attack(attack, ports[port], sources, per_source, step) as a:
                work.join(120)
            ok, detail = result[0] if result else (False, "no result")
            rows.append((victim, attack, a.made, a.closed, ok, detail))
            check(ok, "%s under %s: %s" % (victim, attack, detail))
            time.sleep(2)   # the crowd's connections go before the next row
    print("| client | attack | attacking connections | closed by the server | result |")
    print("|---|---|---|---|---|")
    for victim, attack, made, shed, ok, detail in rows:
        print("| %s | %s | %d | %d | %s: %s |" % (victim, attack, made, shed, "ok" if ok else "FAILED", detail))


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
            attack_table(app)
            check(srv.alive(), "the server runs on")
    finally:
        qe.keep_if_failed(app)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
