#!/usr/bin/env python3
"""No password reaches a reply, a log or a transcript, however a client
spells it: one table of spellings over SMTP (smtplib), POP3 (poplib), IMAP
and the remote-configuration port (raw sockets where no client library sends
such lines). While each session is open its real-time transcript is kept;
afterwards QUILLON.LOG, every other log file and server.out are searched for
every password, plain and base64. Also: QUILLON.INI is private (0600) once
the server has written the scrambled passwords into it.

Usage: credentials_e2e.py <build dir>."""
import base64
import os
import poplib
import smtplib
import socket
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, HERE)
import quillon_e2e as qe  # noqa: E402
from config_client import greeted  # noqa: E402


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Raw:
    """A line client on a raw socket: sends lines as they stand, reads what comes back."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def send(self, data):
        self.sock.sendall(data.encode("latin-1"))

    def close(self):
        self.sock.close()


def imap_exchange(port, lines, replies):
    """Sends lines (each ends as written) on an IMAP connection and reads
    `replies` answer lines; answers them."""
    c = Raw(port)
    got = [c.line()]
    c.send("".join(lines))
    for _ in range(replies):
        got.append(c.line())
    return c, got


# ---- the spellings: each opens a session, sends a password its way and
# answers (the open connection, every reply it saw, the password).

def imap_login_tabs(app):
    pw = "Tab5ecret-imap"
    c, got = imap_exchange(app.imap_port, ["a1\tLOGIN\talice\t%s\r\n" % pw], 1)
    return c, got, [pw]


def imap_nonsync_literal(app):
    pw = "L1teral-imap"
    c, got = imap_exchange(app.imap_port, ["a2 LOGIN {5+}\r\nalice {%d+}\r\n%s\r\n" % (len(pw), pw),
                                           "a3 NOOP\r\n"], 2)
    return c, got, [pw]


def imap_authenticate_login(app):
    pw = "AuthL0gin-imap"
    c, got = imap_exchange(app.imap_port, ["a4 AUTHENTICATE LOGIN\r\n%s\r\n%s\r\n" % (b64("alice"), b64(pw)),
                                           "a5 NOOP\r\n"], 4)
    return c, got, [pw, b64(pw)]


def imap_login_run_on_with_tabs(app):
    pw = "RunOn-imap"
    c, got = imap_exchange(app.imap_port, ["a6 LOGIN\talice\t%s\r\n" % pw], 1)
    # An echo would upper-case it.
    return c, got, [pw, pw.upper()]


def imap_authenticate_blank_continuation(app):
    pw = "Blank Cont1nued-imap"
    c, got = imap_exchange(app.imap_port, ["a7 AUTHENTICATE LOGIN\r\n%s\r\n%s\r\n" % (b64("alice"), pw),
                                           "a8 NOOP\r\n"], 4)
    return c, got, [pw, pw.upper()]


def imap_login_refused_literal(app):
    pw = "HugeL1teral-imap"
    c, got = imap_exchange(app.imap_port, ["a9 LOGIN alice {99999999999}\r\n%s\r\n" % pw, "a10 NOOP\r\n"], 3)
    return c, got, [pw, pw.upper()]


def pop_session(app):
    p = poplib.POP3("127.0.0.1", app.pop_port, timeout=20)
    return p, [p.getwelcome().decode("latin-1")]


def pop_command(p, got, line):
    try:
        got.append(p._shortcmd(line).decode("latin-1"))
    except poplib.error_proto as e:
        got.append(str(e))


def pop_user_with_password(app):
    pw = "UserL1ne-pop"
    p, got = pop_session(app)
    pop_command(p, got, "USER alice %s" % pw)
    return p, got, [pw]


def pop_user_password_after_control_byte(app):
    pw = "VertTab-pop"
    p, got = pop_session(app)
    pop_command(p, got, "USER alice\x0b%s" % pw)
    return p, got, [pw]


def pop_pass_glued(app):
    pw = "G1ued-pop"
    p, got = pop_session(app)
    pop_command(p, got, "USER alice")
    pop_command(p, got, "PASS%s" % pw)
    return p, got, [pw]


def pop_auth_plain_continuation(app):
    pw = "Cont1nued-pop"
    token = b64("\0alice\0" + pw)
    p, got = pop_session(app)
    pop_command(p, got, "AUTH PLAIN")
    pop_command(p, got, token)
    return p, got, [pw, token]


def pop_auth_blank_continuation(app):
    pw = "Blank Cont1nued-pop"
    p, got = pop_session(app)
    pop_command(p, got, "AUTH LOGIN")
    pop_command(p, got, b64("alice"))
    pop_command(p, got, pw)
    return p, got, [pw]


def smtp_session(app):
    s = smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20)
    got = [str(s.ehlo())]
    return s, got


def smtp_auth_plain(app):
    pw = "Pla1n-smtp"
    token = b64("\0alice\0" + pw)
    s, got = smtp_session(app)
    got.append(str(s.docmd("AUTH", "PLAIN " + token)))
    return s, got, [pw, token]


def smtp_auth_login(app, verb="AUTH", pw="L0gin-smtp", encoded=True):
    """AUTH LOGIN's name and password lines; the password goes base64 or as it is."""
    s, got = smtp_session(app)
    got.append(str(s.docmd(verb, "LOGIN")))
    got.append(str(s.docmd(b64("alice"))))
    got.append(str(s.docmd(b64(pw) if encoded else pw)))
    return s, got, [pw, b64(pw)] if encoded else [pw]


def config_session(app):
    """A greeted session; the port serves one at a time, so it waits for the one before to go."""
    c = greeted(app.config_port)
    if not c:
        qe.fail("no remote-configuration session could be opened")
    return c, [c.greeting, c.command("VERS 3.0.1")]


def config_pass_leading_blank(app):
    pw = "B1ank-config"
    c, got = config_session(app)
    got.append(c.command(" PASS %s" % pw))
    return c, got, [pw]


def config_user_password_after_control_byte(app):
    pw = "Escaped-config"
    c, got = config_session(app)
    got.append(c.command("USER admin\x1b%s" % pw))
    return c, got, [pw]


def config_user_with_password(app):
    pw = "UserW0rd-config"
    c, got = config_session(app)
    got.append(c.command("USER admin %s" % pw))
    return c, got, [pw]


SPELLINGS = [
    ("IMAP LOGIN with tabs", imap_login_tabs),
    ("IMAP LOGIN with non-synchronizing literals", imap_nonsync_literal),
    ("IMAP AUTHENTICATE LOGIN's lines", imap_authenticate_login),
    ("IMAP LOGIN run on with tabs after the tag's blank", imap_login_run_on_with_tabs),
    ("IMAP AUTHENTICATE LOGIN's continuation with a blank", imap_authenticate_blank_continuation),
    ("IMAP LOGIN whose literal is refused, the password sent all the same", imap_login_refused_literal),
    ("POP3 USER with a password behind the name", pop_user_with_password),
    ("POP3 USER with a password behind a vertical tab", pop_user_password_after_control_byte),
    ("POP3 PASS glued to its password", pop_pass_glued),
    ("POP3 AUTH PLAIN continuation", pop_auth_plain_continuation),
    ("POP3 AUTH LOGIN's continuation with a blank", pop_auth_blank_continuation),
    ("SMTP AUTH PLAIN with its initial response", smtp_auth_plain),
    ("SMTP AUTH LOGIN's lines", smtp_auth_login),
    ("SMTP AUTH LOGIN after a leading blank",
     lambda app: smtp_auth_login(app, verb=" AUTH", pw="LeadBlank-smtp")),
    ("SMTP AUTH LOGIN's continuation with a blank",
     lambda app: smtp_auth_login(app, pw="Blank Cont1nued-smtp", encoded=False)),
    ("remote configuration PASS after a blank", config_pass_leading_blank),
    ("remote configuration USER with a password behind the name", config_user_with_password),
    ("remote configuration USER with a password behind an escape byte", config_user_password_after_control_byte),
]


def transcripts(app):
    """The text of every real-time transcript there is now."""
    texts = []
    for root, _, names in os.walk(app.path):
        for name in names:
            if name.upper().startswith("RT") and name.upper().endswith(".LOG"):
                try:
                    texts.append(qe.read(os.path.join(root, name)).decode("latin-1"))
                except OSError:
                    pass
    return texts


def logs(app):
    """Every log file, the server's output among them: (name, text)."""
    out = []
    for root, _, names in os.walk(app.path):
        for name in names:
            if name.lower().endswith((".log", ".out")):
                path = os.path.join(root, name)
                out.append((os.path.relpath(path, app.path), qe.read(path).decode("latin-1")))
    return out


def close(conn):
    try:
        conn.close()
    except OSError:
        pass


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {
        "Logs": {"LogSessionsInRealTime": "Yes", "DetailedLog": "Yes"},
        "QNconfig": {"EnableQNconfig": "Yes", "AdminName": "admin", "EncryptAdminName": "Yes",
                     "AdminPassword": "Adm1n-Secret", "EncryptAdminPassword": "Yes"},
        "ConfigIP": {"Section": "Present", "Ip0": "127.0.0.1"},
    })
    os.chmod(app.sub("QUILLON.INI"), 0o644)
    app.add_account("alice", "alice-real-pw")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            srv.wait_imap()
            secrets, seen = [], []
            for what, spell in SPELLINGS:
                conn, replies, words = spell(app)
                # The real-time transcript goes when the session ends: read it now.
                seen.extend(transcripts(app))
                close(conn)
                secrets.extend(words)
                for reply in replies:
                    qe.check(not any(w in reply for w in words), "%s: no password in the reply %r" % (what, reply))
            # Each session's transcript reaches the log at its end.
            qe.wait_for(lambda: "USER admin" in app.log_text() and "AUTH LOGIN" in app.log_text()
                        and "LOGIN\talice" in app.log_text(), 30)
            qe.check("USER alice ******" in app.log_text(), "the user name stays in the log")
            mode = stat.S_IMODE(os.stat(app.sub("QUILLON.INI")).st_mode)
            qe.check(mode == 0o600, "QUILLON.INI is 0600 once the server wrote it (%o)" % mode)
        texts = logs(app) + [("a real-time transcript", t) for t in seen]
        qe.check(any(name.upper().endswith("QUILLON.LOG") for name, _ in texts), "QUILLON.LOG searched")
        # A session a failed logon ends may take its transcript away before it is read.
        qe.check(len(seen) >= len(SPELLINGS) // 2, "real-time transcripts searched (%d)" % len(seen))
        for name, text in texts:
            leaked = [w for w in secrets if w in text]
            qe.check(not leaked, "%s holds no password %s" % (name, leaked))
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
