"""Delivery end to end: swaks to the running server, then what lands in the
mail directories, the bad-message queue and the RAW queue, and what the POP3
reader gives back for an enciphered mailbox file.

Usage: delivery_e2e.py <build dir>. Exits 77 (skip) when swaks is missing; a
build without the server program, or a server that does not answer, fails."""
import os
import poplib
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

failures = []

# A mailbox format of its own: other file names, and a line the template adds.
TAGGED_MBF = ("; msg-prefix = TG\n; msg-ext = eml\n"
              "X-Rendered-For: $RECIPIENT$ [$SUBJECT$]\n$HEADERS$\n\n$BODY$\n")
# Unknown local users are taken at RCPT and handled by the local run.
SETTINGS = {
    "Domain": {"TimerInterval": "1", "RouteBack": "No", "SendToPostmaster": "Yes", "SendToBad": "Yes"},
    "Advanced": {"ProcLQAfterSmtp": "Yes"},
    "Startup": {"SMTP": "Yes", "POP": "Yes", "IMAP": "No"},
    "Special": {"VerifyLocalAccounts": "No"},
}
LOCK_BATCH = 300   # queue files of one run in which the queue lock is watched


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)
    return cond


def swaks(port, to, subject, body="Hello from swaks."):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "sender@remote.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", body, "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def send(port, to, subject, body="Hello from swaks."):
    rc, out = swaks(port, to, subject, body)
    check(rc == 0, "swaks to %s (%s) accepted" % (to, subject))
    return rc == 0


def hiwater(mail_dir):
    try:
        text = qe.read(os.path.join(mail_dir, "HIWATER.MRK")).decode("latin-1")
    except OSError:
        return None
    m = re.search(r"Count\s*=\s*(\d+)", text)
    return int(m.group(1)) if m else None


def settled(d, ext=".msg"):
    """The message files of d once none is being written (no lock companion)."""
    if qe.files(d, ".lck"):
        return []
    return qe.files(d, ext)


def containing(d, text, ext=".msg"):
    found = []
    for p in qe.files(d, ext):
        try:
            if text in qe.read(p):
                found.append(p)
        except OSError:
            pass
    return found


def queue_file(app, number, to, subject, body=b"x" * 2000):
    """A local-queue file as the SMTP side writes it, put in place by rename
    so that no run sees it half written."""
    name = "%sLOCALQ/qn50%09d.msg" % (app.path, number)
    temp = "%sLOCALQ/.bench%09d.tmp" % (app.path, number)
    with open(temp, "wb") as f:
        f.write(("X-Quillon-Deliver-To: %s\r\nX-Return-Path: bench@remote.test\r\nFrom: bench@remote.test\r\n"
                 "To: %s\r\nSubject: %s\r\n\r\n" % (to, to, subject)).encode() + body + b"\r\n")
    os.rename(temp, name)
    return name


def set_ini(app, key, value):
    path = app.path + "QUILLON.INI"
    text = qe.read(path).decode("latin-1")
    text, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%s\r" % (key, value), text)
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))
    return n == 1


def main():
    build = qe.build_dir()
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    app = qe.AppDir(build, SETTINGS, prefix="qn_delivery_e2e_")
    smtp, pop = app.smtp_port, app.pop_port
    with open(app.path + "alias.dat", "w", newline="\r\n") as f:
        f.write("# Alias Translation Table\n#\n\nPostmaster@d.test = admin@d.test\n")
    with open(app.path + "TAGGED.MBF", "w", newline="\r\n") as f:
        f.write(TAGGED_MBF)
    srv = None
    try:
        alice = app.add_account("alice", full_name="Alice Smith")
        bob = app.add_account("bob", full_name="Bob Brown", mail_format="TAGGED")
        carol = app.add_account("carol", full_name="Carol Jones", EncryptMail=True)
        dave = app.add_account("dave", full_name="Dave Bulk")
        admin = app.add_account("admin", full_name="Site Admin")
        srv = qe.Server(build, app).start()
        srv.wait_smtp()

        # 1. A local account: one file under the directory's HIWATER.MRK number,
        #    rendered through the account's mailbox format, the envelope sender first.
        send(smtp, "alice@d.test", "First letter")
        got = qe.wait_for(lambda: settled(alice))
        check(len(got) == 1, "alice has one mailbox file")
        if got:
            name = os.path.basename(got[0])
            # The counter is written as a hint on the engine's five-second tick.
            number = qe.wait_for(lambda: name == "qn50%09d.msg" % (hiwater(alice) or -1) and hiwater(alice),
                                 timeout=15)
            check(bool(number), "file %s is named from HIWATER.MRK (%s)" % (name, hiwater(alice)))
            text = qe.read(got[0])
            head, _, body = text.partition(b"\r\n\r\n")
            check(head.startswith(b"Return-Path: <sender@remote.test>\r\n"), "the copy begins with Return-Path")
            check(b"\r\nSubject: First letter\r\n" in head + b"\r\n" and body.startswith(b"Hello from swaks."),
                  "rendered through the RFC822 format (headers, empty line, body)")
            check(oct(os.stat(got[0]).st_mode & 0o777) == "0o600", "mailbox file is 0600")
        send(smtp, "bob@d.test", "Formatted")
        got = qe.wait_for(lambda: settled(bob, ".eml"))
        check(len(got) == 1 and not qe.files(bob), "bob's format names the file with its own extension")
        if got:
            name = os.path.basename(got[0])
            number = qe.wait_for(lambda: name == "tg50%09d.eml" % (hiwater(bob) or -1) and hiwater(bob), timeout=60)
            check(bool(number), "file %s carries the format's prefix and the HIWATER.MRK number (%s)"
                  % (name, hiwater(bob)))
            text = qe.read(got[0])
            check(text.startswith(b"Return-Path: <sender@remote.test>\r\nX-Rendered-For: bob@d.test [Formatted]\r\n")
                  and b"Subject: Formatted" in text and b"Hello from swaks." in text,
                  "rendered through bob's TAGGED template")

        # 2. An unknown user, with the settings above: a copy in the bad-message
        #    queue and a notice to the postmaster alias; nothing stays queued.
        if send(smtp, "nobody@d.test", "Lost", "Nobody reads this."):
            bad = qe.wait_for(lambda: qe.files(app.path + "BADMSGS/"))
            check(len(bad) == 1, "unknown user: one copy in BADMSGS")
            check(len(bad) == 1 and b"Nobody reads this." in qe.read(bad[0]) and b"nobody@d.test" in qe.read(bad[0]),
                  "the BADMSGS copy is the message for nobody@d.test")
            check(qe.wait_for(lambda: not qe.files(app.path + "LOCALQ/"), timeout=60),
                  "nothing for nobody left in LOCALQ")
            # The notice is a RAW file: the next run converts and delivers it.
            send(smtp, "admin@d.test", "Trigger for the notice")
            notice = qe.wait_for(lambda: containing(admin, b"User unknown!"), timeout=90)
            check(len(notice) == 1, "postmaster alias (admin) got the notice")
            check(bool(notice) and b"nobody@d.test" in qe.read(notice[0]), "the notice names nobody@d.test")
            check(not qe.files(app.path + "RAWFILES/", ".raw"), "the notice's RAW file was converted")

        # 3. A RAW file dropped into the raw queue is converted and delivered on the next run.
        raw_dir = app.path + "RAWFILES/"
        os.makedirs(raw_dir, exist_ok=True)
        with open(raw_dir + "QN75999999990.RAW", "w", newline="\r\n") as f:
            f.write("From <postmaster>\nTo <alice>\nSubject <From the raw queue>\n\nRaw body.\n")
        send(smtp, "alice@d.test", "Trigger")   # a session end runs the local queue
        got = qe.wait_for(lambda: containing(alice, b"From the raw queue"))
        check(len(got) == 1, "RAW file delivered into alice's mailbox")
        check(bool(got) and b"Raw body." in qe.read(got[0]) and b"postmaster@d.test" in qe.read(got[0]),
              "the delivered RAW message has its sender and body")
        check(not os.path.exists(raw_dir + "QN75999999990.RAW"), "RAW file removed after conversion")

        # 4. Encryption: the stored file carries the mark; the POP reader gives the clear text.
        send(smtp, "carol@d.test", "Sealed", "Top secret words.")
        got = qe.wait_for(lambda: settled(carol))
        check(len(got) == 1 and qe.read(got[0]).startswith(b"Encrypted By Quillon\n"), "carol's file is encrypted")
        check(len(got) == 1 and b"Top secret words." not in qe.read(got[0]) and b"Sealed" not in qe.read(got[0]),
              "no clear text on disk")
        try:
            p = poplib.POP3("127.0.0.1", pop, timeout=10)
            p.user("carol@d.test")
            p.pass_("secret1")
            count = p.stat()[0]
            lines = p.retr(1)[1]
            p.quit()
            text = b"\n".join(lines)
            check(count == 1, "POP lists carol's one message")
            check(b"Subject: Sealed" in text and b"Top secret words." in text and b"Encrypted By" not in text,
                  "POP reader decodes carol's message")
        except (OSError, poplib.error_proto) as e:
            check(False, "POP reader decodes carol's message (%s)" % e)

        # 5. The queue lock. A run holds QLOCK.LCK while it works through the queue...
        lock = app.path + "LOCALQ/QLOCK.LCK"
        for n in range(LOCK_BATCH):
            queue_file(app, 600000000 + n, "dave@d.test", "bulk %d" % n, b"x" * 200)
        seen = False
        swaks(smtp, "dave@d.test", "Start the batch")
        end = time.time() + 120
        while time.time() < end and len(qe.files(dave)) < LOCK_BATCH + 1:
            seen = seen or os.path.exists(lock)
        check(qe.wait_for(lambda: len(settled(dave)) == LOCK_BATCH + 1, timeout=60), "the batch is delivered to dave")
        check(seen, "the run held QLOCK.LCK while it delivered")
        check(qe.wait_for(lambda: not os.path.exists(lock), timeout=60), "the run removed its lock at the end")

        # ...and a run while the lock is held leaves the local queue alone.
        with open(lock, "w") as f:
            f.write("Held by the test")
        before = len(qe.files(alice))
        with open(raw_dir + "QN75999999991.RAW", "w", newline="\r\n") as f:
            f.write("From <postmaster>\nTo <alice>\nSubject <Raw while held>\n\nHeld body.\n")
        send(smtp, "alice@d.test", "Held")
        # The RAW queue is converted in the same run, before the local queue:
        # once the file is gone a run has passed over the held lock.
        ran = qe.wait_for(lambda: not os.path.exists(raw_dir + "QN75999999991.RAW"))
        check(ran, "a run converted the RAW queue while the lock was held")
        qe.wait_for(lambda: len(qe.files(app.path + "LOCALQ/")) == 2, timeout=60)
        time.sleep(1.0)   # the run the store asks for after its commit has passed too
        check(len(qe.files(app.path + "LOCALQ/")) == 2 and len(qe.files(alice)) == before,
              "held lock: both messages wait in LOCALQ")
        check(os.path.exists(lock) and qe.read(lock) == b"Held by the test", "the held lock is left in place")
        os.remove(lock)
        send(smtp, "alice@d.test", "Released")
        got = qe.wait_for(lambda: len(settled(alice)) == before + 3)
        check(bool(got), "after release the waiting messages and the new one are delivered")
        check(qe.wait_for(lambda: not qe.files(app.path + "LOCALQ/"), timeout=60), "LOCALQ is empty after release")

        # 6. The other setting: unknown users refused at RCPT, nothing kept.
        srv.stop()
        bad_before = len(qe.files(app.path + "BADMSGS/"))
        check(set_ini(app, "VerifyLocalAccounts", "Yes"), "VerifyLocalAccounts switched on")
        srv = qe.Server(build, app).start()
        srv.wait_smtp()
        rc, out = swaks(smtp, "nobody@d.test", "Refused")
        check(rc != 0 and "550" in out, "unknown user refused at RCPT with VerifyLocalAccounts")
        send(smtp, "alice@d.test", "After the refusal")
        qe.wait_for(lambda: containing(alice, b"After the refusal"))
        check(len(qe.files(app.path + "BADMSGS/")) == bad_before, "a refused recipient leaves nothing in BADMSGS")
    finally:
        if srv:
            srv.stop()
        app.remove()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
