#!/usr/bin/env python3
"""Real SMTP clients (smtplib, swaks, a raw socket) against a running quillon
on loopback: the greeting, EHLO, the transaction replies, refusals, aliases,
a custom reply, the IP screen and a message hiding a bare LF "." LF."""
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

DOMAIN = "example.test"
FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pad(text, width):
    return (text + " " * width)[:width]


def write_app_dir(app, port):
    ports = {"SmtpIn": port, "PopIn": free_port(), "ImapIn": free_port(), "QNconfig": free_port()}
    with open(os.path.join(app, "QUILLON.INI"), "w") as f:
        f.write("[Domain]\r\nDomainName=%s\r\nDomainIP=127.0.0.1\r\n" % DOMAIN)
        f.write("[Ports]\r\n" + "".join("%s=%d\r\n" % kv for kv in ports.items()))
        f.write("[Special]\r\nMaxSmtpMessageSize=2\r\nAllowVRFY=No\r\n")
        f.write("[Custom-SMTP]\r\n7017=\" Custom no-op reply\"\r\n")
    with open(os.path.join(app, "alias.dat"), "w") as f:
        f.write("sales@%s = joe@%s\r\n" % (DOMAIN, DOMAIN))
    with open(os.path.join(app, "ipscreen.dat"), "w") as f:
        f.write("[All IPs]\r\nIPScreen0=127.0.0.2,Prevent\r\n")
    # Accounts joe and ann: user list lines (domain, mailbox, name, mail
    # directory, scrambled password, flags and limits).
    lines = ""
    for box, name in (("joe", "Joe Test"), ("ann", "Ann Test")):
        lines += (pad(DOMAIN, 45) + pad(box, 30) + pad(name, 30) + pad(os.path.join(app, "mail", box) + "/", 90) +
                  pad("rpTHt8DH5Q==", 20) + "NNYYYNNNNN9999999999\r\n")
    with open(os.path.join(app, "USERLIST.DAT"), "w", newline="") as f:
        f.write(lines)


def wait_for_port(port, proc, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(512)
                return True
        except OSError:
            time.sleep(0.2)
    return False


def files_containing(root, marker):
    found = []
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            try:
                with open(p, "rb") as f:
                    if marker in f.read():
                        found.append(p)
            except OSError:
                pass
    return found


def dialogue(port):
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
    code, banner = s.docmd("NOOP")  # smtplib read the greeting at connect
    check(code == 250 and banner == b"Custom no-op reply", "custom reply text for NOOP")
    code, text = s.ehlo("client.test")
    lines = text.decode().split("\n")
    check(code == 250 and lines[0] == DOMAIN + " Hello client.test, ESMTP hello!", "EHLO first line")
    check(lines[1:] == ["EXPN", "ETRN", "SIZE"], "EHLO lines without VRFY: %r" % lines[1:])
    check(s.docmd("RSET") == (250, b"RSET?  Well, OK."), "RSET reply")
    check(s.docmd("MAIL FROM:<x@remote.test>") == (250, b"<x@remote.test>, Sender ok"), "MAIL reply")
    check(s.docmd("RCPT TO:<nobody@%s>" % DOMAIN) == (550, b"<nobody@%s>, Recipient unknown" % DOMAIN.encode()),
          "unknown local recipient refused")
    check(s.docmd("RCPT TO:<someone@elsewhere.test>") == (550, b"<someone@elsewhere.test>, Recipient unknown"),
          "foreign recipient refused for relay")
    check(s.docmd("RCPT TO:<sales@%s>" % DOMAIN) == (250, b"<sales@%s>, Recipient ok" % DOMAIN.encode()),
          "alias accepted")
    check(s.docmd("DATA") == (354, b"Enter mail, end with <CRLF>.<CRLF>"), "DATA reply")
    s.send(b"Subject: e2e alias\r\n\r\nalias-marker-1\r\n.\r\n")
    check(s.getreply() == (250, b"Ok, message saved"), "message saved")
    check(s.docmd("MAIL FROM:<x@remote.test> SIZE=5000") ==
          (552, b"Message size exceeds fixed maximum message size"), "SIZE over the limit refused")
    check(s.docmd("QUIT") == (221, b"See ya in cyberspace"), "QUIT reply")
    s.close()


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


def smuggling(port, app):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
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
    time.sleep(2)
    hidden = files_containing(app, b"smuggle-hidden")
    outer = files_containing(app, b"smuggle-outer")
    check(bool(hidden) and set(hidden) <= set(outer), "smuggling: hidden text only inside the outer message")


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
    check("<** 550 <someone@elsewhere.test>, Recipient unknown" in out, "swaks: relay refused")


def main():
    quillon = sys.argv[1]
    app = tempfile.mkdtemp(prefix="qn_smtp_e2e_") + "/"
    port = free_port()
    write_app_dir(app, port)
    # The user database library finds the application directory through QUILLON_HOME.
    env = dict(os.environ, QUILLON_HOME=app)
    proc = subprocess.Popen([quillon, "--app-dir", app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    try:
        if not wait_for_port(port, proc):
            check(False, "quillon listens on its SMTP port %d" % port)
            return 1
        greeting(port)
        dialogue(port)
        screened(port)
        smuggling(port, app)
        swaks(port)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        if not FAILURES:
            shutil.rmtree(app, ignore_errors=True)
        else:
            print("app dir kept: " + app)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
