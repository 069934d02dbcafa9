#!/usr/bin/env python3
"""Control bytes a client sends never reach the log or a header: one table
of the ways a client's text is logged or written into a header (HELO, EHLO,
MAIL FROM, RCPT TO, POP3 USER, IMAP LOGIN's user name, the remote-
configuration user), each sent on a raw socket with ESC, SOH and DEL in it (HELO with NUL too). The
log file then holds no control byte but TAB, CR and LF, shows each text
cleaned, and the Received field of a message whose client greeted that way
is cleaned too. (The collection client's replies are covered by
server/collection/tests/e2e/collect_bounds_e2e.py.)

Usage: control_bytes_e2e.py <build dir>."""
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DIRTY = "x\x1b[31my\x01z\x7f"
CLEAN = "x?[31my?z?"


class Raw:
    """Sends lines as they stand; reads one reply line for each."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.replies = [self.line()]

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return ""
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def say(self, text, replies=1):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        for _ in range(replies):
            self.replies.append(self.line())
        return self.replies[-1]

    def close(self):
        self.sock.close()


def smtp_message(app, greeting):
    c = Raw(app.smtp_port)
    c.say(greeting)
    c.say("MAIL FROM:<far@far.test>")
    c.say("RCPT TO:<alice@%s>" % qe.DEFAULT_DOMAIN)
    c.say("DATA")
    c.say("Subject: %s\r\n\r\nHello.\r\n." % greeting.split()[0])
    c.say("QUIT")
    return c


def helo(app):
    # A NUL is read as a blank before any command sees it.
    return smtp_message(app, "HELO " + DIRTY + "\x00w"), "250"


def ehlo(app):
    # EHLO answers with several lines; only the first is read before MAIL.
    c = Raw(app.smtp_port)
    c.say("EHLO " + DIRTY)
    while c.buf.count(b"\r\n") < 3:
        c.buf += c.sock.recv(65536)
    c.buf = b""
    c.say("QUIT")
    return c, "250"


def mail_from(app):
    c = Raw(app.smtp_port)
    c.say("HELO client.test")
    return c, c.say("MAIL FROM:<%s@far.test>" % DIRTY)


def rcpt_to(app):
    c = Raw(app.smtp_port)
    c.say("HELO client.test")
    c.say("MAIL FROM:<far@far.test>")
    return c, c.say("RCPT TO:<%s@%s>" % (DIRTY, qe.DEFAULT_DOMAIN))


def pop_user(app):
    c = Raw(app.pop_port)
    c.say("USER " + DIRTY)
    return c, c.say("PASS wrong")


def imap_login(app):
    c = Raw(app.imap_port)
    return c, c.say('a1 LOGIN "%s" wrong' % DIRTY)


def config_user(app):
    c = qe.wait_for(lambda: _config(app), 30, 0.1)
    c.say("VERS 3.0.1")
    c.say("USER " + DIRTY)
    return c, c.say("PASS wrong")


def _config(app):
    try:
        return Raw(app.config_port)
    except OSError:
        return None


# what, the exchange, the start of the reply to the dirty text's command, what the log shows of it
WAYS = [
    ("HELO", helo, "250", "HELO " + CLEAN + " w"),
    ("EHLO", ehlo, "250", "EHLO " + CLEAN),
    ("MAIL FROM", mail_from, "501", "MAIL FROM:<" + CLEAN + "@"),
    ("RCPT TO", rcpt_to, "501", "RCPT TO:<" + CLEAN + "@"),
    # A control byte ends a user name as a blank does: what follows may be a password.
    ("POP3 USER", pop_user, "-ERR", "USER x ******"),
    ("IMAP LOGIN's user name", imap_login, "a1 NO", "IMAP logon refused for <" + CLEAN + ">"),
    ("remote-configuration USER", config_user, "", "USER x ******"),
]


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {
        "Logs": {"DetailedLog": "Yes"},
        "QNconfig": {"EnableQNconfig": "Yes", "AdminName": "admin", "AdminPassword": "Adm1n-Secret"},
        "ConfigIP": {"Section": "Present", "Ip0": "127.0.0.1"},
    })
    app.add_account("alice", "alice-pw")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            srv.wait_imap()
            for what, exchange, reply, _ in WAYS:
                c, got = exchange(app)
                c.close()
                qe.check(got.startswith(reply), "%s: answered %r" % (what, got))
            mail = qe.wait_for(lambda: qe.pop_messages(app.pop_port, "alice", "alice-pw"), 30)
            received = [l for m in (mail or []) for l in m.split("\r\n") if l.startswith("Received:")]
            qe.check(received and all(CLEAN in l for l in received), "the Received field is cleaned (%r)" % received)
            qe.check(not any(ch in m for m in (mail or []) for ch in "\x00\x1b"), "no control byte in the mail")
            # Each session's transcript reaches the log at its end.
            qe.wait_for(lambda: all(shown in app.log_text() for _, _, _, shown in WAYS), 30)
        log = app.settled_log()
        bad = sorted({"%02x" % ord(ch) for ch in log if ord(ch) < 0x20 and ch not in "\t\r\n" or ord(ch) == 0x7f})
        qe.check(not bad, "the log holds no control byte (%s)" % bad)
        for what, _, _, shown in WAYS:
            qe.check(shown in log, "%s: the log shows %r" % (what, shown))
    finally:
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
