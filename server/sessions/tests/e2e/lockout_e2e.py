#!/usr/bin/env python3
"""Nobody locked out by connections that never log on: two client addresses
holding all the idle connections they can get leave room for a third on
SMTP, POP3 and IMAP at the default settings; such connections are cut off
after [Timeouts] Logon while logged-on ones stay; the remote-configuration
port is freed the same way, and its wrong passwords are answered ever more
slowly.

Usage: lockout_e2e.py <build dir>."""
import imaplib
import os
import poplib
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, HERE)
import quillon_e2e as qe  # noqa: E402
from config_client import greeted  # noqa: E402

check = qe.check
CROWD = ("127.0.0.2", "127.0.0.3")   # the two addresses that hold idle connections
OTHER = "127.0.0.4"
PER_ADDRESS = 60                     # more than half the old global limit of 100
ADMIN = ("admin", "Adm1n-Secret")


def dial(port, source, timeout=20):
    return qe.dial(port, source, timeout)


first_line = qe.first_line


def crowd(app):
    """Each protocol: both crowd addresses open PER_ADDRESS idle connections;
    a third address is still greeted."""
    for name, port, greeting in (("SMTP", app.smtp_port, b"220"), ("POP3", app.pop_port, b"+OK"),
                                 ("IMAP", app.imap_port, b"* OK")):
        held, served = [], {}
        try:
            for source in CROWD:
                for _ in range(PER_ADDRESS):
                    s = dial(port, source)
                    held.append(s)
                    if first_line(s).startswith(greeting):
                        served[source] = served.get(source, 0) + 1
            other = dial(port, OTHER)
            line = first_line(other)
            other.close()
            check(line.startswith(greeting), "%s: a third address is served while two hold idle connections (%r)"
                  % (name, line))
            check(all(0 < served.get(a, 0) <= 20 for a in CROWD),
                  "%s: each crowding address gets only a few connections that have not logged on (%s)"
                  % (name, served))
        finally:
            for s in held:
                s.close()
        # The sessions of the crowd are gone before the next protocol is tried.
        qe.wait_for(lambda: qe.greets(port, greeting), 20, 0.2)


def bounded_in_time(app):
    """[Timeouts] Logon 5: idle connections that never log on are closed,
    logged-on ones stay."""
    idle = {name: dial(port, "127.0.0.1") for name, port in
            (("SMTP", app.smtp_port), ("POP3", app.pop_port), ("IMAP", app.imap_port))}
    for s in idle.values():
        first_line(s)
    imap = imaplib.IMAP4("127.0.0.1", app.imap_port, timeout=30)
    imap.login("joe@" + app.domain, "secret1")
    pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
    pop.user("joe@" + app.domain)
    pop.pass_("secret1")
    smtp = smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30)
    smtp.sendmail("ann@remote.test", ["joe@" + app.domain], "Subject: hi\r\n\r\nhello\r\n")
    for name, s in idle.items():
        check(qe.closed_within(s, 40), "%s: a connection that never logs on is closed in time" % name)
        s.close()
    time.sleep(2)   # the logged-on sessions have now been idle well past the bound
    check(imap.noop()[0] == "OK", "IMAP: a logged-on session stays")
    check(pop.noop().startswith(b"+OK"), "POP3: a logged-on session stays")
    check(smtp.noop()[0] == 250, "SMTP: a session that handed over a message stays")
    imap.logout()
    pop.quit()
    smtp.quit()


def open_config(app, timeout=60):
    return greeted(app.config_port, timeout, 0.2)


def config_port(app):
    """A remote-configuration session is freed by a client that never logs
    on; a wrong password is answered at once, and its address then waits
    ever longer before it may connect again."""
    c = open_config(app)
    check(c is not None, "a remote-configuration session opens")
    if not c:
        return
    check(qe.closed_within(c.sock, 40), "a configuration session that never logs on is closed in time")
    c.close()
    waits = []
    c = open_config(app)
    for _ in range(3):
        if not c:
            break
        start = time.time()
        reply = c.logon(ADMIN[0], "wrong-guess")
        check(time.time() - start < 5, "a wrong password is answered at once")
        check(reply == "-ERR access denied", "a wrong password is refused (%r)" % reply)
        c.close()
        refused = time.time()
        c = open_config(app)
        waits.append(time.time() - refused)
    check(len(waits) == 3 and waits[0] >= 0.9 and waits[1] >= 1.9 and waits[2] >= 3.9,
          "after each wrong password the address waits longer (%s s)" % ", ".join("%.1f" % w for w in waits))
    if c:
        c.close()
    c = open_config(app)
    check(c is not None and c.logon(*ADMIN) == "+OK <admin> authorized", "the right password still logs on")
    if c:
        time.sleep(11)   # past the bound before logon: a logged-on session stays
        check(c.command("SIZE 10").startswith("+OK"), "a logged-on configuration session stays")
        c.command("QUIT")
        c.close()


def main():
    build = qe.build_dir()
    app = qe.AppDir(build)
    app.add_account("joe")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_mail_ports()
            crowd(app)
    finally:
        qe.keep_if_failed(app)

    app = qe.AppDir(build, {
        "Timeouts": {"Logon": "5"},
        "QNconfig": {"EnableQNconfig": "Yes", "AdminName": ADMIN[0], "EncryptAdminName": "Yes",
                     "AdminPassword": ADMIN[1], "EncryptAdminPassword": "Yes"},
        "ConfigIP": {"Section": "Present", "Ip0": "127.0.0.1"},
    })
    app.add_account("joe")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_mail_ports()
            bounded_in_time(app)
            config_port(app)
            log = app.settled_log()
            check("wrong-guess" not in log, "no password in the log")
    finally:
        qe.keep_if_failed(app)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
