#!/usr/bin/env python3
"""The whole road of one message with real clients: the server started on
free loopback ports in a scratch application directory, a message sent with
smtplib to a local account, local delivery into the account's mail directory,
then read back with poplib (byte for byte against the stored file), with
curl pop3:// and with fetchmail, and a second client refused while the
mailbox is locked. Then what a hostile client or a hostile mail folder may
try: TOP without a count, UIDL -0, a message file linked to another file, a
marker file linked elsewhere, and password guessing.

usage: pop3_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; 77: skipped (curl or fetchmail is not installed); else failed.
"""
import os
import poplib
import shutil
import smtplib
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "alice", "s3cret pw"
ADDRESS = USER + "@" + DOMAIN


def message_files(mail_dir):
    return [os.path.basename(p) for p in qe.files(mail_dir, ".msg", unlocked=True)]


def main():
    build = qe.build_dir()
    for tool in ("curl", "fetchmail"):
        if not shutil.which(tool):
            qe.skip(tool + " is not installed (tools/deps.sh installs it)")
    app = qe.AppDir(build, {"Startup": {"IMAP": "No"}, "Special": {"POPLogonDelimiter": "$"}}, domain=DOMAIN,
                    prefix="qn-pop3-e2e-")
    mail_dir = app.add_account(USER, PASSWORD)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            run_road(app.path, mail_dir, app.pop_port, app.smtp_port)
            run_hostile(app.path, mail_dir, app.pop_port)
    finally:
        app.remove()
    print("PASS: the whole road of one message, and the hostile cases")


def run_road(work, mail_dir, pop_port, smtp_port):
    body = ("From: Sender <sender@remote.test>\r\nTo: %s\r\nSubject: the road\r\n\r\n" % ADDRESS
            + "first line\r\n.a line that begins with a dot\r\n.\r\nlast line\r\n")
    with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as s:
        s.sendmail("sender@remote.test", [ADDRESS], body)
    # Delivered means the file is there and its lock companion (upper-case
    # ".LCK" beside a lower-case name) is gone: the server skips a locked file.
    if not qe.wait_for(lambda: len(message_files(mail_dir)) == 1, 60):
        qe.fail("the message was accepted but not delivered into " + mail_dir)
    stored_name = message_files(mail_dir)[0]
    with open(os.path.join(mail_dir, stored_name), "rb") as f:
        stored = f.read()
    assert b"first line\r\n.a line that begins with a dot\r\n.\r\nlast line\r\n" in stored, stored
    stored_lines = stored.split(b"\r\n")
    if stored_lines[-1] == b"":
        stored_lines.pop()

    # poplib: the main dialogue, byte for byte.
    pop = poplib.POP3("127.0.0.1", pop_port, timeout=30)
    assert pop.getwelcome().startswith(b"+OK " + DOMAIN.encode() + b" POP service ready"), pop.getwelcome()
    pop.user(USER)
    pop.pass_(PASSWORD)
    assert pop.stat() == (1, len(stored)), (pop.stat(), len(stored))
    resp, listing, _ = pop.list()
    assert listing == [b"1 %d" % len(stored)], listing
    resp, uidls, _ = pop.uidl()
    assert len(uidls) == 1 and uidls[0].startswith(b"1 " + stored_name.upper().replace(".", ":").encode()), uidls
    resp, lines, octets = pop.retr(1)
    assert lines == stored_lines, (lines, stored_lines)
    resp, top, _ = pop.top(1, 1)
    header_end = stored_lines.index(b"")
    assert top == stored_lines[:header_end + 2], top

    # A second client while the mailbox is locked.
    other = poplib.POP3("127.0.0.1", pop_port, timeout=30)
    other.user(USER)
    try:
        other.pass_(PASSWORD)
        raise AssertionError("a second session opened a locked mailbox")
    except poplib.error_proto as e:
        assert b"maildrop already locked" in e.args[0], e
    pop.quit()
    assert message_files(mail_dir) == [stored_name]

    # curl reads message 1 (the logon delimiter keeps the '@' out of the URL).
    got = subprocess.run(["curl", "-s", "--max-time", "30", "pop3://127.0.0.1:%d/1" % pop_port,
                          "-u", "%s$%s:%s" % (USER, DOMAIN, PASSWORD)], capture_output=True, check=True).stdout
    assert got == stored, (got, stored)

    # fetchmail, keeping the message, into a file.
    out = work + "/fetched.txt"
    rc = work + "/fetchmailrc"
    with open(rc, "w") as f:
        f.write('poll 127.0.0.1 protocol pop3 port %d auth password\n' % pop_port
                + '  user "%s" password "%s" is "%s" here\n' % (ADDRESS, PASSWORD, USER)
                + '  keep fetchall sslproto "" mda "/bin/sh -c \'cat >> %s\'"\n' % out)
    os.chmod(rc, 0o600)
    subprocess.run(["fetchmail", "-f", rc, "--idfile", work + "/fetchids", "--pidfile", work + "/fetch.pid",
                    "--invisible", "--nosyslog"], check=True, timeout=60,
                   env=dict(os.environ, HOME=work, FETCHMAILHOME=work))
    with open(out, "rb") as f:
        fetched = f.read()
    plain = stored.replace(b"\r\n", b"\n")
    assert fetched.endswith(plain) or plain in fetched, (fetched, plain)

    # DELE and QUIT remove the file.
    pop = poplib.POP3("127.0.0.1", pop_port, timeout=30)
    pop.user(USER)
    pop.pass_(PASSWORD)
    pop.dele(1)
    pop.quit()
    assert message_files(mail_dir) == [], os.listdir(mail_dir)


def pop_from(source, port):
    """A POP3 client whose connection comes from another loopback address."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    f = s.makefile("rb")
    f.readline()
    return s, f


def say(s, f, line):
    s.sendall(line.encode() + b"\r\n")
    return f.readline()


def run_hostile(work, mail_dir, pop_port):
    # A message file linked to a file outside the mail directory is no message.
    secret = os.path.join(work, "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"Subject: secret\r\n\r\ntop secret\r\n")
    os.symlink(secret, os.path.join(mail_dir, "qn50000000077.msg"))
    with open(os.path.join(mail_dir, "qn50000000001.msg"), "wb") as f:
        f.write(b"Subject: plain\r\n\r\nbody\r\n")
    # A marker linked elsewhere: the server replaces the link, never writes through it.
    hiwater = [n for n in os.listdir(mail_dir) if n.upper() == "HIWATER.MRK"]
    for n in hiwater:
        os.remove(os.path.join(mail_dir, n))
    os.symlink(secret, os.path.join(mail_dir, "HIWATER.MRK"))
    pop = poplib.POP3("127.0.0.1", pop_port, timeout=30)
    pop.user(USER)
    pop.pass_(PASSWORD)
    count, _ = pop.stat()
    assert count == 1, pop.list()
    resp, lines, _ = pop.retr(1)
    assert b"top secret" not in b"\n".join(lines), lines
    for bad in ("TOP 1", "UIDL -0", "UIDL x"):
        try:
            r = pop._shortcmd(bad)
            raise AssertionError("%s answered %r" % (bad, r))
        except poplib.error_proto as e:
            assert e.args[0].startswith(b"-ERR"), e
    pop.quit()
    assert qe.read(secret) == b"Subject: secret\r\n\r\ntop secret\r\n", "the linked file was written"
    assert not os.path.islink(os.path.join(mail_dir, "HIWATER.MRK")), "the marker is still a link"

    # Guessing: each refusal waits, longer with each failure from the address.
    waits = []
    for _ in range(2):
        s, f = pop_from("127.0.0.9", pop_port)
        say(s, f, "USER " + USER)
        t0 = time.time()
        answer = say(s, f, "PASS wrong")
        waits.append(time.time() - t0)
        assert answer.startswith(b"-ERR"), answer
        assert f.readline() == b"", "a refused logon ends the connection"
        s.close()
    assert waits[0] >= 0.9 and waits[1] >= 1.9, waits
    # Another address is not slowed, and the right password still works.
    s, f = pop_from("127.0.0.10", pop_port)
    say(s, f, "USER " + USER)
    t0 = time.time()
    assert say(s, f, "PASS " + PASSWORD).startswith(b"+OK")
    assert time.time() - t0 < 1.0
    say(s, f, "QUIT")
    s.close()


if __name__ == "__main__":
    main()
