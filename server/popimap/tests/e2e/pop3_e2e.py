#!/usr/bin/env python3
"""The whole road of one message with real clients: the server started on
free loopback ports in a scratch application directory, a message sent with
smtplib to a local account, local delivery into the account's mail directory,
then read back with poplib (byte for byte against the stored file), with
curl pop3:// and with fetchmail, and a second client refused while the
mailbox is locked.

usage: pop3_e2e.py <quillon program> <libqnuser.so>
Exit 0: passed; 77: skipped (curl or fetchmail is not installed); else failed.
"""
import ctypes
import os
import poplib
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
DOMAIN = "example.test"
USER, PASSWORD = "alice", "s3cret pw"
ADDRESS = USER + "@" + DOMAIN

# Field offsets of the 1108-byte packed account record.
REC_SIZE = 1108
FIELDS = {"Mailbox": (77, 31), "Domain": (108, 46), "FullName": (154, 31), "MailDir": (185, 91),
          "Password": (276, 21)}
ALLOW_ACCESS = 299


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def add_account(lib_path, app_dir, mail_dir):
    os.environ["QUILLON_HOME"] = app_dir
    lib = ctypes.CDLL(lib_path)
    rec = ctypes.create_string_buffer(REC_SIZE)
    lib.QN_InitUserInfo(rec)
    values = {"Mailbox": USER, "Domain": DOMAIN, "FullName": "Alice Archer", "MailDir": mail_dir,
              "Password": PASSWORD}
    for name, (off, width) in FIELDS.items():
        data = values[name].encode()[:width - 1]
        ctypes.memmove(ctypes.addressof(rec) + off, data + b"\0" * (width - len(data)), width)
    rec[ALLOW_ACCESS] = b"\x01"
    lib.QN_AddUser.restype = ctypes.c_int
    err = lib.QN_AddUser(rec, 0)
    if err != 0:
        raise SystemExit("could not add the test account: %d" % err)


def sanitizer_preload(lib_path):
    """A library built with AddressSanitizer loads into Python only with its runtime preloaded."""
    try:
        deps = subprocess.run(["ldd", lib_path], capture_output=True, text=True).stdout
    except OSError:
        return {}
    for line in deps.splitlines():
        if "libasan" in line and "=>" in line:
            return {"LD_PRELOAD": line.split("=>")[1].split()[0], "ASAN_OPTIONS": "detect_leaks=0"}
    return {}


def create_account(lib_path, app_dir, mail_dir):
    env = dict(os.environ, QUILLON_HOME=app_dir, **sanitizer_preload(lib_path))
    subprocess.run([sys.executable, __file__, "--add-account", lib_path, app_dir, mail_dir], env=env, check=True)


def greets(port, prefix, timeout=1.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            return s.recv(512).startswith(prefix)
    except OSError:
        return False


def wait_for(check, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return True
        time.sleep(0.2)
    return False


def message_files(mail_dir):
    return sorted(n for n in os.listdir(mail_dir)
                  if n.lower().endswith(".msg") and not os.path.exists(
                      os.path.join(mail_dir, n[:-4] + ".lck")))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--add-account":
        add_account(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    program, userlib = sys.argv[1], sys.argv[2]
    for path in (program, userlib):
        if not os.path.isfile(path):
            fail("missing " + path)
    for tool in ("curl", "fetchmail"):
        if not shutil.which(tool):
            skip(tool + " is not installed (tools/deps.sh installs it)")
    work = tempfile.mkdtemp(prefix="qn-pop3-e2e-")
    app = work + "/app/"
    mail_dir = app + "USERS/" + DOMAIN + "/" + USER + "/"
    os.makedirs(mail_dir)
    smtp_port, pop_port, imap_port = free_port(), free_port(), free_port()
    with open(app + "QUILLON.INI", "w", newline="") as f:
        f.write("[Domain]\r\nDomainName=%s\r\nDomainIP=127.0.0.1\r\n" % DOMAIN
                + "[Ports]\r\nSmtpIn=%d\r\nPopIn=%d\r\nImapIn=%d\r\nQNconfig=%d\r\n"
                % (smtp_port, pop_port, imap_port, free_port())
                + "[Startup]\r\nSMTP=Yes\r\nPOP=Yes\r\nIMAP=No\r\n"
                + "[Templates]\r\nRootMailPath=%sUSERS/$DOMAIN$/$MAILBOX$/\r\n" % app
                + "[Special]\r\nPOPLogonDelimiter=$\r\n")
    create_account(userlib, app, mail_dir)

    log = open(work + "/server.log", "w")
    server = subprocess.Popen([program, "--app-dir", app], stdout=log, stderr=subprocess.STDOUT,
                              env=dict(os.environ, QUILLON_HOME=app))
    try:
        if not wait_for(lambda: greets(smtp_port, b"220"), 15):
            fail("the server does not answer SMTP on port %d" % smtp_port)
        if not wait_for(lambda: greets(pop_port, b"+OK"), 5):
            fail("the server does not answer POP3 on port %d" % pop_port)
        run_road(work, mail_dir, pop_port, smtp_port)
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()
        with open(work + "/server.log", "rb") as f:
            out = f.read().decode("latin-1")
        if os.environ.get("QN_KEEP_E2E") is None:
            shutil.rmtree(work, ignore_errors=True)
    # A sanitizer report of the server fails the road whatever else passed.
    if "Sanitizer" in out or "runtime error:" in out:
        print(out[-4000:])
        fail("the server reported a sanitizer error")
    print("PASS: the whole road of one message")


def run_road(work, mail_dir, pop_port, smtp_port):
    body = ("From: Sender <sender@remote.test>\r\nTo: %s\r\nSubject: the road\r\n\r\n" % ADDRESS
            + "first line\r\n.a line that begins with a dot\r\n.\r\nlast line\r\n")
    with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as s:
        s.sendmail("sender@remote.test", [ADDRESS], body)
    if not wait_for(lambda: len(message_files(mail_dir)) == 1, 60):
        fail("the message was accepted but not delivered into " + mail_dir)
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


if __name__ == "__main__":
    main()
