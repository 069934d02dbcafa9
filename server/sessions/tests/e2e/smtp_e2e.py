#!/usr/bin/env python3
"""Real SMTP clients (smtplib, swaks, raw sockets) against the running server
on loopback: the greeting, EHLO, the transaction replies, refusals, aliases, a
custom reply, the IP screen, a message hiding a bare LF "." LF, the replies
the standard asks for (postmaster, VRFY, unknown parameters, EHLO without a
domain, over-long lines, relaying), every byte of a message kept, and a
message reaching the mailbox while its client keeps the session open.

Usage: smtp_e2e.py <build dir>."""
import os
import shutil
import smtplib
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = qe.DEFAULT_DOMAIN
check = qe.check


def make_app(build):
    app = qe.AppDir(build, {"Special": {"MaxSmtpMessageSize": "2", "AllowVRFY": "No"},
                            "Custom-SMTP": {"7017": '" Custom no-op reply"'}})
    with open(app.sub("alias.dat"), "w", newline="") as f:
        f.write("sales@%s = joe@%s\r\npostmaster@%s = ann@%s\r\n" % (DOMAIN, DOMAIN, DOMAIN, DOMAIN))
    with open(app.sub("ipscreen.dat"), "w", newline="") as f:
        f.write("[All IPs]\r\nIPScreen0=127.0.0.2,Prevent\r\n")
    app.joe = app.add_account("joe", full_name="Joe Test")
    app.ann = app.add_account("ann", full_name="Ann Test")
    return app


def mailbox_with(mail_dir, marker, timeout=20):
    """The delivered file of mail_dir holding marker (once it is whole), or None."""
    def find():
        for p in qe.files(mail_dir, ".msg", unlocked=True):
            data = qe.read(p)
            if marker in data:
                return data
        return None
    return qe.wait_for(find, timeout)


def dialogue(port):
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
    check(s.docmd("NOOP") == (250, b"Custom no-op reply"), "custom reply text for NOOP")
    code, text = s.ehlo("client.test")
    lines = text.decode().split("\n")
    check(code == 250 and lines[0] == DOMAIN + " Hello client.test, ESMTP hello!", "EHLO first line")
    check(lines[1:] == ["EXPN", "ETRN", "SIZE"], "EHLO lines without VRFY: %r" % lines[1:])
    check(s.docmd("RSET") == (250, b"RSET?  Well, OK."), "RSET reply")
    check(s.docmd("MAIL FROM:<x@remote.test>") == (250, b"<x@remote.test>, Sender ok"), "MAIL reply")
    check(s.docmd("RCPT TO:<nobody@%s>" % DOMAIN) == (550, b"<nobody@%s>, Recipient unknown" % DOMAIN.encode()),
          "unknown local recipient refused")
    check(s.docmd("RCPT TO:<someone@elsewhere.test>") == (550, b"5.7.1 <someone@elsewhere.test>, Relaying denied"),
          "foreign recipient refused as relaying")
    check(s.docmd("RCPT TO:<sales@%s>" % DOMAIN) == (250, b"<sales@%s>, Recipient ok" % DOMAIN.encode()),
          "alias accepted")
    check(s.docmd("DATA") == (354, b"Enter mail, end with <CRLF>.<CRLF>"), "DATA reply")
    s.send(b"Subject: e2e alias\r\n\r\nalias-marker-1\r\n.\r\n")
    check(s.getreply() == (250, b"Ok, message saved"), "message saved")
    check(s.docmd("MAIL FROM:<x@remote.test> SIZE=5000") ==
          (552, b"Message size exceeds fixed maximum message size"), "SIZE over the limit refused")
    check(s.docmd("QUIT") == (221, b"See ya in cyberspace"), "QUIT reply")
    s.close()


def standard_replies(app):
    """The replies RFC 5321 asks for, as real clients meet them."""
    port = app.smtp_port
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
    check(s.docmd("EHLO") [0] == 501, "EHLO without a domain: 501")
    s.ehlo("client.test")
    check(s.verify("joe")[0] == 252, "VRFY while verification is off: 252")
    code, _ = s.docmd("MAIL FROM:<x@remote.test> BODY=8BITMIME")
    check(code == 555, "BODY=8BITMIME (not offered): 555")
    code, _ = s.docmd("MAIL FROM:<x@remote.test> SMTPUTF8")
    check(code == 555, "SMTPUTF8 (not offered): 555")
    code, _ = s.docmd("MAIL FROM:<x@remote.test> XFOO=1")
    check(code == 555, "an unknown MAIL parameter: 555")
    code, _ = s.docmd("X" * 600)
    check(code == 500, "a line over 512 octets: 500 (%d)" % code)
    check(s.noop()[0] == 250, "the session goes on after the long line")
    check(s.docmd('MAIL FROM:<"a b"@remote.test>') == (250, b'<"a b"@remote.test>, Sender ok'),
          "quoted local part kept whole")
    check(s.docmd("RCPT TO:<postmaster>")[0] == 250, "RCPT TO:<postmaster> accepted")
    check(s.docmd("RCPT TO:<Postmaster@%s>" % DOMAIN)[0] == 250, "postmaster@domain accepted")
    code, _ = s.data(b"Subject: to the postmaster\r\n\r\npostmaster-marker\r\n")
    check(code == 250, "message to the postmaster saved")
    s.quit()
    data = mailbox_with(app.ann, b"postmaster-marker")
    check(data is not None, "the postmaster's mail reaches the administrator's account (postmaster alias)")
    check(data is not None and b'"a b"@remote.test' in data, "the quoted sender is recorded whole")


def every_byte_kept(app):
    """A body ending in empty lines arrives with them; the message reaches the
    mailbox while the client still holds its session open."""
    c = socket.create_connection(("127.0.0.1", app.smtp_port), timeout=10)
    f = c.makefile("rb")
    f.readline()
    c.sendall(b"HELO client.test\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@%s>\r\nDATA\r\n" % DOMAIN.encode())
    for _ in range(4):
        f.readline()
    c.sendall(b"Subject: blank lines\r\n\r\nbytes-marker\r\nlast line\r\n\r\n\r\n.\r\n")
    check(f.readline().startswith(b"250"), "message with trailing empty lines saved")
    # No further command: the message must not wait for one.
    data = mailbox_with(app.joe, b"bytes-marker", timeout=20)
    check(data is not None, "delivered while the client keeps its session open")
    check(data is not None and data.endswith(b"bytes-marker\r\nlast line\r\n\r\n\r\n"),
          "trailing empty lines kept: %r" % (data[-40:] if data else None))
    c.sendall(b"QUIT\r\n")
    f.readline()
    c.close()


def greeting(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        line = c.makefile("rb").readline().decode()
    check(line.startswith("220 %s ESMTP service ready [" % DOMAIN) and line.endswith("\r\n"), "greeting: %r" % line)


def screened(port):
    c = socket.socket()
    c.settimeout(10)
    try:
        c.bind(("127.0.0.2", 0))
        c.connect(("127.0.0.1", port))
        data = c.recv(512)
        check(data == b"", "IP screen: closed without a greeting (%r)" % data)
    except OSError as e:
        check(isinstance(e, ConnectionResetError), "IP screen: refused (%s)" % e)
    finally:
        c.close()


def smuggling(app):
    c = socket.create_connection(("127.0.0.1", app.smtp_port), timeout=10)
    f = c.makefile("rb")
    f.readline()
    c.sendall(b"HELO client.test\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@%s>\r\nDATA\r\n" % DOMAIN.encode())
    replies = [f.readline() for _ in range(4)]
    check(replies[-1].startswith(b"354"), "smuggling: DATA accepted")
    c.sendall(b"Subject: outer\r\n\r\nsmuggle-outer\n.\nMAIL FROM:<evil@remote.test>\r\n"
              b"RCPT TO:<ann@%s>\r\nDATA\r\nsmuggle-hidden\r\n.\r\nQUIT\r\n" % DOMAIN.encode())
    r1, r2 = f.readline(), f.readline()
    check(r1 == b"250 Ok, message saved\r\n" and r2.startswith(b"221"), "smuggling: one message, then QUIT (%r %r)"
          % (r1, r2))
    c.close()
    outer = mailbox_with(app.joe, b"smuggle-outer")
    check(outer is not None and b"smuggle-hidden" in outer, "smuggling: hidden text inside the outer message")
    check(mailbox_with(app.ann, b"smuggle-hidden", timeout=2) is None, "smuggling: no second message")


def swaks(port):
    if not shutil.which("swaks"):
        check(False, "swaks is installed")
        return
    out = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "x@remote.test",
                          "--to", "ann@" + DOMAIN, "--helo", "client.test", "--body", "swaks-marker"],
                         capture_output=True, text=True, timeout=60).stdout
    check("<-  250 Ok, message saved" in out, "swaks: message saved")
    check("<-  221 See ya in cyberspace" in out, "swaks: QUIT")
    out = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "x@remote.test",
                          "--to", "someone@elsewhere.test", "--quit-after", "RCPT"],
                         capture_output=True, text=True, timeout=60).stdout
    check("<** 550 5.7.1 <someone@elsewhere.test>, Relaying denied" in out, "swaks: relay refused")


def main():
    build = qe.build_dir()
    app = make_app(build)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            greeting(app.smtp_port)
            dialogue(app.smtp_port)
            standard_replies(app)
            every_byte_kept(app)
            screened(app.smtp_port)
            smuggling(app)
            swaks(app.smtp_port)
    finally:
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
