"""Delivery end to end: swaks to the running server, then what lands in the
mail directories, the bad-message queue and the RAW queue, and what the POP3
reader gives back for an enciphered mailbox file.

Usage: delivery_e2e.py <build dir>. Exits 77 (skip) when the build has no
server program or swaks is missing; a server that does not answer is a failure."""
import os
import poplib
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delivery_common as c  # noqa: E402

failures = []

# A mailbox format of its own: other file names, and a line the template adds.
TAGGED_MBF = ("; msg-prefix = TG\n; msg-ext = eml\n"
              "X-Rendered-For: $RECIPIENT$ [$SUBJECT$]\n$HEADERS$\n\n$BODY$\n")
# Unknown local users are taken at RCPT and handled by the local run.
SETTINGS = ("[Startup]\nSMTP=Yes\nPOP=Yes\n[Special]\nVerifyLocalAccounts=No\n"
            "[Domain]\nRouteBack=No\nSendToPostmaster=Yes\nSendToBad=Yes\n")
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
        text = c.read(os.path.join(mail_dir, "HIWATER.MRK")).decode("latin-1")
    except OSError:
        return None
    m = re.search(r"Count\s*=\s*(\d+)", text)
    return int(m.group(1)) if m else None


def settled(d, ext=".msg"):
    """The message files of d once none is being written (no lock companion)."""
    if c.files(d, ".lck"):
        return []
    return c.files(d, ext)


def containing(d, text, ext=".msg"):
    found = []
    for p in c.files(d, ext):
        try:
            if text in c.read(p):
                found.append(p)
        except OSError:
            pass
    return found


def set_ini(app, key, value):
    path = app + "QUILLON.INI"
    text = c.read(path).decode("latin-1")
    text, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%s\r" % (key, value), text)
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))
    return n == 1


def main():
    build, server = c.need_server(sys.argv)
    if not shutil.which("swaks"):
        print("SKIP: swaks is not installed")
        return c.SKIP
    smtp, pop = c.free_port(), c.free_port()
    app = c.make_app_dir(build, smtp, pop, SETTINGS)
    with open(app + "alias.dat", "w", newline="\r\n") as f:
        f.write("# Alias Translation Table\n#\n\nPostmaster@d.test = admin@d.test\n")
    with open(app + "TAGGED.MBF", "w", newline="\r\n") as f:
        f.write(TAGGED_MBF)
    proc = None
    try:
        accounts = c.Accounts(app)
        alice = accounts.add("alice", "Alice Smith")
        bob = accounts.add("bob", "Bob Brown", mail_format="TAGGED")
        carol = accounts.add("carol", "Carol Jones", encrypt=True)
        dave = accounts.add("dave", "Dave Bulk")
        admin = accounts.add("admin", "Site Admin")
        for d in (alice, bob, carol, dave, admin):
            os.makedirs(d, exist_ok=True)
        proc = c.start_server(server, app)
        if not c.smtp_ready(smtp):
            check(False, "the server answers SMTP on %d" % smtp)
            return 1

        # 1. A local account: one file under the directory's HIWATER.MRK number,
        #    rendered through the account's mailbox format.
        send(smtp, "alice@d.test", "First letter")
        got = c.wait_for(lambda: settled(alice))
        check(len(got) == 1, "alice has one mailbox file")
        if got:
            name = os.path.basename(got[0])
            number = hiwater(alice)
            check(number is not None and name == "qn50%09d.msg" % number,
                  "file %s is named from HIWATER.MRK (%s)" % (name, number))
            text = c.read(got[0])
            head, _, body = text.partition(b"\r\n\r\n")
            check(b"\r\nSubject: First letter\r\n" in head + b"\r\n" and body.startswith(b"Hello from swaks."),
                  "rendered through the RFC822 format (headers, empty line, body)")
            check(oct(os.stat(got[0]).st_mode & 0o777) == "0o600", "mailbox file is 0600")
        send(smtp, "bob@d.test", "Formatted")
        got = c.wait_for(lambda: settled(bob, ".eml"))
        check(len(got) == 1 and not c.files(bob), "bob's format names the file with its own extension")
        if got:
            name = os.path.basename(got[0])
            number = hiwater(bob)
            check(number is not None and name == "tg50%09d.eml" % number,
                  "file %s carries the format's prefix and the HIWATER.MRK number (%s)" % (name, number))
            text = c.read(got[0])
            check(text.startswith(b"X-Rendered-For: bob@d.test [Formatted]\r\n") and b"Subject: Formatted" in text
                  and b"Hello from swaks." in text, "rendered through bob's TAGGED template")

        # 2. An unknown user, with the settings above: a copy in the bad-message
        #    queue and a notice to the postmaster alias; nothing stays queued.
        if send(smtp, "nobody@d.test", "Lost", "Nobody reads this."):
            bad = c.wait_for(lambda: c.files(app + "BADMSGS/"))
            check(len(bad) == 1, "unknown user: one copy in BADMSGS")
            check(len(bad) == 1 and b"Nobody reads this." in c.read(bad[0]) and b"nobody@d.test" in c.read(bad[0]),
                  "the BADMSGS copy is the message for nobody@d.test")
            check(c.wait_for(lambda: not c.files(app + "LOCALQ/"), timeout=10), "nothing for nobody left in LOCALQ")
            # The notice is a RAW file: the next run converts and delivers it.
            send(smtp, "admin@d.test", "Trigger for the notice")
            notice = c.wait_for(lambda: containing(admin, b"User unknown!"), timeout=90)
            check(len(notice) == 1, "postmaster alias (admin) got the notice")
            check(bool(notice) and b"nobody@d.test" in c.read(notice[0]), "the notice names nobody@d.test")
            check(not c.files(app + "RAWFILES/", ".raw"), "the notice's RAW file was converted")

        # 3. A RAW file dropped into the raw queue is converted and delivered on the next run.
        raw_dir = app + "RAWFILES/"
        os.makedirs(raw_dir, exist_ok=True)
        with open(raw_dir + "QN75999999990.RAW", "w", newline="\r\n") as f:
            f.write("From <postmaster>\nTo <alice>\nSubject <From the raw queue>\n\nRaw body.\n")
        send(smtp, "alice@d.test", "Trigger")   # a session end runs the local queue
        got = c.wait_for(lambda: containing(alice, b"From the raw queue"))
        check(len(got) == 1, "RAW file delivered into alice's mailbox")
        check(bool(got) and b"Raw body." in c.read(got[0]) and b"postmaster@d.test" in c.read(got[0]),
              "the delivered RAW message has its sender and body")
        check(not os.path.exists(raw_dir + "QN75999999990.RAW"), "RAW file removed after conversion")

        # 4. Encryption: the stored file carries the mark; the POP reader gives the clear text.
        send(smtp, "carol@d.test", "Sealed", "Top secret words.")
        got = c.wait_for(lambda: settled(carol))
        check(len(got) == 1 and c.read(got[0]).startswith(b"Encrypted By Quillon\n"), "carol's file is encrypted")
        check(len(got) == 1 and b"Top secret words." not in c.read(got[0]) and b"Sealed" not in c.read(got[0]),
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
        lock = app + "LOCALQ/QLOCK.LCK"
        for n in range(LOCK_BATCH):
            c.queue_file(app, 600000000 + n, "dave@d.test", "bulk %d" % n, b"x" * 200)
        seen = False
        swaks(smtp, "dave@d.test", "Start the batch")
        end = time.time() + 120
        while time.time() < end and len(c.files(dave)) < LOCK_BATCH + 1:
            seen = seen or os.path.exists(lock)
        check(c.wait_for(lambda: len(settled(dave)) == LOCK_BATCH + 1, timeout=10), "the batch is delivered to dave")
        check(seen, "the run held QLOCK.LCK while it delivered")
        check(c.wait_for(lambda: not os.path.exists(lock), timeout=5), "the run removed its lock at the end")

        # ...and a run while the lock is held leaves the local queue alone.
        with open(lock, "w") as f:
            f.write("Held by the test")
        before = len(c.files(alice))
        with open(raw_dir + "QN75999999991.RAW", "w", newline="\r\n") as f:
            f.write("From <postmaster>\nTo <alice>\nSubject <Raw while held>\n\nHeld body.\n")
        send(smtp, "alice@d.test", "Held")
        # The RAW queue is converted in the same run, before the local queue:
        # once the file is gone a run has passed over the held lock.
        ran = c.wait_for(lambda: not os.path.exists(raw_dir + "QN75999999991.RAW"))
        check(ran, "a run converted the RAW queue while the lock was held")
        c.wait_for(lambda: len(c.files(app + "LOCALQ/")) == 2, timeout=10)
        time.sleep(1.0)   # the run the store asks for after its commit has passed too
        check(len(c.files(app + "LOCALQ/")) == 2 and len(c.files(alice)) == before,
              "held lock: both messages wait in LOCALQ")
        check(os.path.exists(lock) and c.read(lock) == b"Held by the test", "the held lock is left in place")
        os.remove(lock)
        send(smtp, "alice@d.test", "Released")
        got = c.wait_for(lambda: len(settled(alice)) == before + 3)
        check(bool(got), "after release the waiting messages and the new one are delivered")
        check(c.wait_for(lambda: not c.files(app + "LOCALQ/"), timeout=10), "LOCALQ is empty after release")

        # 6. The other setting: unknown users refused at RCPT, nothing kept.
        c.cleanup(proc, None)
        proc = None
        bad_before = len(c.files(app + "BADMSGS/"))
        check(set_ini(app, "VerifyLocalAccounts", "Yes"), "VerifyLocalAccounts switched on")
        proc = c.start_server(server, app)
        if check(c.smtp_ready(smtp), "the server answers SMTP again"):
            rc, out = swaks(smtp, "nobody@d.test", "Refused")
            check(rc != 0 and "550" in out, "unknown user refused at RCPT with VerifyLocalAccounts")
            send(smtp, "alice@d.test", "After the refusal")
            c.wait_for(lambda: containing(alice, b"After the refusal"))
            check(len(c.files(app + "BADMSGS/")) == bad_before, "a refused recipient leaves nothing in BADMSGS")
    finally:
        c.cleanup(proc, app)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
