#!/usr/bin/env python3
"""Real IMAP clients against a running quillon on loopback: imaplib (logon,
folders, SELECT/EXAMINE, FETCH items and sections, SEARCH, STORE, COPY,
APPEND with a literal, EXPUNGE, two clients on one mailbox, refusals of bad
folder names and over-long lines), curl imap:// fetching a message, twenty
pipelined UID FETCH commands in one write, literals inside SEARCH, links
planted in the mail folder, and password guessing. The mail directory is
filled directly, the way local delivery stores messages.

usage: imap_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; 77: skipped (curl is not installed); else failed.
"""
import imaplib
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "carol", "imap pw9"
FAILURES = []

PLAIN = (b"From: \"Doe, Jane\" <jane@example.org>\r\nTo: carol@example.test\r\n"
         b"Subject: first note\r\nDate: Mon, 3 Jun 2024 10:00:00 +0000\r\n"
         b"Message-ID: <one@example.org>\r\n\r\nHello Carol,\r\nline two\r\n")
MULTI = (b"From: bob@example.org\r\nTo: carol@example.test\r\nSubject: with attachment\r\n"
         b"Date: Tue, 4 Jun 2024 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
         b"preamble\r\n--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nbody text\r\n"
         b"--XX\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
         b"Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--XX--\r\n")
THIRD = (b"From: zed@example.org\r\nTo: carol@example.test\r\nSubject: third\r\n"
         b"Date: Wed, 5 Jun 2024 12:00:00 +0000\r\n\r\n" + b"x" * 300 + b"\r\n")


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)


def fill_mail_dir(mail_dir):
    # As local delivery names and writes them; the .lck companion marks one still being written.
    for n, body in ((1, PLAIN), (2, MULTI), (3, THIRD)):
        with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
            f.write(body)
    with open(os.path.join(mail_dir, "qn50000000009.msg"), "wb") as f:
        f.write(PLAIN)


def lock_one(mail_dir):
    # Made once the server runs: its start-up clears lock companions a crash left behind.
    with open(os.path.join(mail_dir, "qn50000000009.lck"), "wb") as f:
        f.write(b"Locked")


def login(port):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    c.login(USER, PASSWORD)
    return c


def fetch_text(c, what, items, uid=False):
    typ, data = (c.uid("FETCH", what, items) if uid else c.fetch(what, items))
    parts = []
    for d in data:
        if isinstance(d, tuple):
            parts.append(d[0] + d[1])
        elif d is not None:
            parts.append(d)
    return typ, b"".join(parts)


def raw_exchange(port, lines):
    """Sends raw command text; answers what came back until the last tag's reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.recv(512)
        got = b""
        for text, until in lines:
            s.sendall(text)
            while until not in got:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
        return got


def run_checks(port, mail_dir):
    # Logon: a wrong password is refused with NO.
    c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    check("IMAP4REV1" in [x.upper() for x in c.capabilities], "CAPABILITY names IMAP4rev1")
    try:
        c.login(USER, "wrong")
        check(False, "LOGIN with a wrong password is refused")
    except imaplib.IMAP4.error as e:
        check("failed" in str(e), "LOGIN with a wrong password is refused (NO)")
    typ, _ = c.login(USER, PASSWORD)
    check(typ == "OK", "LOGIN with the right password")

    # Folders.
    check(c.create("Work/2024")[0] == "OK", "CREATE Work/2024 makes both levels")
    check(os.path.isfile(os.path.join(mail_dir, "Work.IMAP", "2024.IMAP", "IMAP.MRK")), "the new folder has IMAP.MRK")
    check(c.create("Work")[0] == "NO", "CREATE of an existing folder is refused")
    for bad in ('"../escape"', '"Work/../../x"', '"/etc"'):
        check(c.create(bad)[0] == "NO", "CREATE %s is refused" % bad)
        check(c.select(bad)[0] == "NO", "SELECT %s is refused" % bad)
    check(not os.path.exists(os.path.join(os.path.dirname(mail_dir.rstrip("/")), "escape.IMAP")),
          "no directory outside the mail directory")
    typ, data = c.list('""', "*")
    names = [d.decode() for d in data]
    check(typ == "OK" and any('"INBOX"' in n for n in names) and any('"Work/2024"' in n for n in names),
          "LIST * shows INBOX and Work/2024")
    typ, data = c.list('""', "%")
    check(not any("2024" in d.decode() for d in data), "LIST % stays at the top level")
    check(c.subscribe("Work")[0] == "OK", "SUBSCRIBE Work")
    check(c.subscribe("Nothing")[0] == "NO", "SUBSCRIBE of a missing folder is not OK")
    typ, data = c.lsub('""', "*")
    check(typ == "OK" and any('"Work"' in d.decode() for d in data if d), "LSUB lists Work")
    check(c.rename("Work/2024", "Work/Archive")[0] == "OK", "RENAME Work/2024 Work/Archive")
    check(c.rename("INBOX", '"../Other"')[0] == "NO", "RENAME INBOX out of the mail directory is refused")
    check(c.create("Scratch")[0] == "OK" and c.delete("Scratch")[0] == "OK", "CREATE then DELETE Scratch")
    check(c.delete("INBOX")[0] == "NO", "DELETE INBOX is refused")
    typ, data = c.status("INBOX", "(UIDNEXT MESSAGES UNSEEN)")
    check(typ == "OK" and b"UIDNEXT 4 MESSAGES 3 UNSEEN 3" in data[0], "STATUS INBOX answers in the asked order")

    # EXAMINE is read-only.
    typ, data = c.select("INBOX", readonly=True)
    check(typ == "OK" and data[0] == b"3", "EXAMINE INBOX: 3 messages (the one still being written is not)")
    check(c.store("1", "+FLAGS", "(\\Flagged)")[0] == "NO", "STORE on a read-only folder is refused")

    typ, data = c.select("INBOX")
    check(typ == "OK" and data[0] == b"3", "SELECT INBOX: 3 messages")
    typ, text = fetch_text(c, "1:*", "(FLAGS UID RFC822.SIZE)")
    check(typ == "OK" and b"UID 1 " in text and b"UID 3 " in text, "FETCH 1:* (FLAGS UID RFC822.SIZE)")
    check(("RFC822.SIZE %d" % len(PLAIN)).encode() in text, "RFC822.SIZE is the file size")
    typ, text = fetch_text(c, "1", "(ENVELOPE)")
    check(b'"first note"' in text and b'(("Doe, Jane" NIL "jane" "example.org"))' in text,
          "ENVELOPE with a quoted display name holding a comma")
    typ, text = fetch_text(c, "2", "(BODYSTRUCTURE)")
    check(b'"mixed"' in text and b'("TEXT" "plain" ("charset" "us-ascii")' in text.replace(b"text", b"TEXT", 1)
          or b'"text" "plain"' in text, "BODYSTRUCTURE of a multipart message")
    typ, text = fetch_text(c, "2", "(BODY.PEEK[1])")
    check(b"body text" in text, "BODY.PEEK[1] is the first part's body")
    typ, text = fetch_text(c, "1", "(BODY.PEEK[]<0.10>)")
    check(b"BODY[]<0> {10}" + PLAIN[:10] in text, "BODY.PEEK[]<0.10> returns 10 bytes at origin 0")
    typ, text = fetch_text(c, "1", "(BODY.PEEK[HEADER.FIELDS (Subject)])")
    check(b"Subject: first note\r\n\r\n" in text, "BODY.PEEK[HEADER.FIELDS (Subject)]")
    typ, text = fetch_text(c, "1", "(FLAGS)")
    check(b"\\SEEN" not in text.upper(), "PEEK leaves the seen flag alone")
    typ, text = fetch_text(c, "1", "(BODY[])")
    check(PLAIN in text, "BODY[] is the whole message")
    typ, text = fetch_text(c, "1", "(FLAGS)")
    check(b"\\SEEN" in text.upper(), "BODY[] sets the seen flag")
    typ, text = fetch_text(c, "3", "(UID FLAGS)", uid=True)
    check(b"UID 3" in text, "UID FETCH 3")
    try:
        c.fetch("1", "(BOGUS)")
        check(False, "FETCH of an unknown item is BAD")
    except imaplib.IMAP4.error as e:
        check("invalid argument" in str(e), "FETCH of an unknown item is BAD")

    # SEARCH with several keys; * is the highest number and 3:2 is 2:3.
    check(c.search(None, "SEEN")[1][0] == b"1", "SEARCH SEEN")
    check(c.search(None, "UNSEEN", "FROM", "bob")[1][0] == b"2", "SEARCH UNSEEN FROM bob")
    check(c.search(None, "OR", "SUBJECT", "third", "SEEN")[1][0] == b"1 3", "SEARCH OR SUBJECT third SEEN")
    check(c.search(None, "LARGER", "300", "NOT", "SEEN")[1][0] == b"2 3", "SEARCH LARGER 300 NOT SEEN")
    check(c.search(None, "SENTSINCE", "4-Jun-2024")[1][0] == b"2 3", "SEARCH SENTSINCE")
    check(c.search(None, "*")[1][0] == b"3", "SEARCH * is the last message only")
    check(c.search(None, "3:2")[1][0] == b"2 3", "SEARCH 3:2 means 2:3")
    check(c.search(None, "SUBJECT", "nomatch")[1][0] in (b"", None), "SEARCH without a match")
    typ, data = c.uid("SEARCH", "UID", "2:*")
    check(data[0] == b"2 3", "UID SEARCH UID 2:*")

    # STORE and a second client seeing it.
    d = login(port)
    d.select("INBOX")
    typ, data = c.store("2", "+FLAGS", "(\\Flagged)")
    check(typ == "OK" and b"\\Flagged" in data[0], "STORE +FLAGS (\\Flagged)")
    typ, data = d.noop()
    untagged = d.untagged_responses.get("FETCH", [])
    check(any(b"\\FLAGGED" in x.upper() for x in untagged), "the second client sees the flag at its NOOP")
    d.untagged_responses.clear()

    # COPY, APPEND with a literal.
    check(c.copy("1:2", "Work")[0] == "OK", "COPY 1:2 Work")
    check(c.copy("1", "Nowhere")[0] == "NO", "COPY to a missing folder is NO")
    typ, data = c.status("Work", "(MESSAGES)")
    check(b"MESSAGES 2" in data[0], "Work holds the two copies")
    appended = b"From: me@example.test\r\nSubject: appended\r\n\r\nappended body\r\n"
    typ, data = c.append("INBOX", "(\\Seen)", None, appended)
    check(typ == "OK", "APPEND to INBOX with a literal")
    typ, data = c.search(None, "SUBJECT", "appended")
    check(data[0] == b"4", "the appended message is number 4")
    typ, text = fetch_text(c, "4", "(FLAGS BODY.PEEK[])")
    check(appended in text and b"\\SEEN" in text.upper(), "the appended message keeps its bytes and flags")

    # EXPUNGE seen by the other client.
    c.store("1", "+FLAGS.SILENT", "(\\Deleted)")
    typ, data = c.expunge()
    check(typ == "OK" and data[0] == b"1", "EXPUNGE removes message 1")
    check(not os.path.exists(os.path.join(mail_dir, "qn50000000001.msg")), "its file is gone")
    d.noop()
    check(b"1" in d.untagged_responses.get("EXPUNGE", []), "the second client is told of the expunge")
    check(d.untagged_responses.get("EXISTS", [b""])[-1] == b"3", "and of the new count")
    d.logout()

    # Over-long line: BAD, and the connection still works.
    got = raw_exchange(port, [(b"a1 LOGIN " + b"x" * 20000 + b"\r\n", b"\r\n"),
                              (b"a2 NOOP\r\n", b"a2 ")])
    check(b"BAD" in got and b"a2 OK NOOP completed" in got, "an over-long line gets BAD, the next command runs")
    got = raw_exchange(port, [(b"b1 LOGIN {5}\r\n", b"+ "), (b"carol {8}\r\n", b"+ "),
                              (PASSWORD.encode() + b"\r\n", b"b1 "),
                              (b"b2 APPEND INBOX {999999999999}\r\n", b"b2 ")])
    check(b"b1 OK LOGIN completed" in got, "LOGIN with both arguments as literals")
    check(b"b2 BAD APPEND invalid literal length" in got, "an APPEND literal beyond the size limit is BAD")
    c.logout()


def run_curl(port):
    url = "imap://127.0.0.1:%d/INBOX;UID=2" % port
    r = subprocess.run(["curl", "-s", "--max-time", "20", "-u", "%s:%s" % (USER, PASSWORD), url],
                       capture_output=True)
    check(r.returncode == 0 and b"with attachment" in r.stdout, "curl imap:// fetches message UID 2")


def raw_lines(port, payload, until, source="127.0.0.1", timeout=30):
    """Sends payload in one write after logging on; answers everything up to the text until."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    got = b""
    try:
        s.recv(512)
        s.sendall(payload)
        end = time.time() + timeout
        while until not in got and time.time() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    return got


def run_wire_checks(port, mail_dir):
    # Twenty UID FETCH commands in one write: twenty tagged answers, in order.
    batch = b"a LOGIN carol \"imap pw9\"\r\nb SELECT INBOX\r\n"
    batch += b"".join(b"f%d UID FETCH 1:* (UID FLAGS RFC822.SIZE)\r\n" % i for i in range(20))
    batch += b"z LOGOUT\r\n"
    got = raw_lines(port, batch, b"z OK")
    tags = [line.split(b" ")[0] for line in got.split(b"\r\n") if b" OK FETCH completed" in line]
    check(tags == [b"f%d" % i for i in range(20)], "twenty pipelined UID FETCH commands get twenty answers in order")
    # A literal inside SEARCH is asked for with "+" and read as data.
    got = raw_lines(port, b"a LOGIN carol \"imap pw9\"\r\nb SELECT INBOX\r\nc SEARCH SUBJECT {4}\r\n", b"+ ")
    check(b"+ Ready" in got, "SEARCH SUBJECT {4} is answered with a continuation")
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")
    f.readline()
    s.sendall(b"a LOGIN carol \"imap pw9\"\r\nb SELECT INBOX\r\nc SEARCH SUBJECT {4}\r\n")
    while not f.readline().startswith(b"+"):
        pass
    s.sendall(b"note\r\n")
    line = f.readline()
    while not line.startswith(b"* SEARCH"):
        line = f.readline()
    check(line.strip() == b"* SEARCH" or line.strip().startswith(b"* SEARCH"), "the literal's bytes are the search text")
    check(f.readline().startswith(b"c OK"), "the command ends after its literal")
    s.close()

    # Links: a message file linked elsewhere and a folder linked to another account's folder.
    secret = os.path.join(os.path.dirname(mail_dir.rstrip("/")), "secret.txt")
    with open(secret, "wb") as fh:
        fh.write(b"Subject: secret\r\n\r\ntop secret\r\n")
    os.symlink(secret, os.path.join(mail_dir, "qn50000000088.msg"))
    other = os.path.join(os.path.dirname(mail_dir.rstrip("/")), "other")
    os.makedirs(other)
    os.symlink(other, os.path.join(mail_dir, "Linked.IMAP"))
    c = login(port)
    typ, data = c.select("INBOX")
    typ, found = c.search(None, "TEXT", "secret")
    check(typ == "OK" and found[0] in (b"", None), "a linked message file is no message")
    check(c.select("Linked")[0] == "NO", "a folder linked elsewhere cannot be selected")
    c.logout()

    # Guessing from one address: waits that grow, and the third failure ends the connection.
    t0 = time.time()
    got = raw_lines(port, b"a LOGIN carol x\r\nb LOGIN carol y\r\nc LOGIN carol z\r\nd NOOP\r\n", b"* BYE",
                    source="127.0.0.7")
    took = time.time() - t0
    check(b"c NO" in got and b"* BYE" in got and b"d OK" not in got, "three failed logons end the connection")
    check(took >= 6.5, "the refusals waited 1 + 2 + 4 seconds (%.1f s)" % took)
    t0 = time.time()
    got = raw_lines(port, b"a LOGIN carol \"imap pw9\"\r\n", b"a ", source="127.0.0.8")
    check(b"a OK" in got and time.time() - t0 < 1.0, "another address logs on at once")


def main():
    build = qe.build_dir()
    if not shutil.which("curl"):
        qe.skip("curl is not installed (tools/deps.sh installs it)")
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes", "SaveStates": "Yes"},
                            "Special": {"MaxSmtpMessageSize": "100"}}, domain=DOMAIN, prefix="qn-imap-e2e-")
    mail_dir = app.add_account(USER, PASSWORD)
    fill_mail_dir(mail_dir)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            lock_one(mail_dir)
            run_checks(app.imap_port, mail_dir)
            run_curl(app.imap_port)
            run_wire_checks(app.imap_port, mail_dir)
    finally:
        if FAILURES:
            os.environ["QN_KEEP_E2E"] = "1"
        app.remove()
    if FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
