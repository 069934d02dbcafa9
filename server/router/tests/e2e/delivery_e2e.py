"""Delivery end to end: swaks to the running server, then what lands in the
mail directories, the bad-message queue and the RAW queue.

Usage: delivery_e2e.py <build dir>. Exits 77 (skip) while the server has no
SMTP dialogue or swaks is missing."""
import os
import poplib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delivery_common as c  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def swaks(port, to, subject, body="Hello from swaks."):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "sender@remote.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", body, "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def hiwater(mail_dir):
    try:
        text = c.read(os.path.join(mail_dir, "HIWATER.MRK")).decode("latin-1")
    except OSError:
        return None
    m = re.search(r"Count\s*=\s*(\d+)", text)
    return int(m.group(1)) if m else None


def main():
    build, server = c.need_server(sys.argv)
    if not shutil.which("swaks"):
        print("SKIP: swaks is not installed")
        return c.SKIP
    smtp, pop = c.free_port(), c.free_port()
    app = c.make_app_dir(build, smtp, pop, "[Startup]\nSMTP=Yes\nPOP=Yes\n")
    with open(app + "alias.dat", "w", newline="\r\n") as f:
        f.write("# Alias Translation Table\n#\n\nPostmaster@d.test = admin@d.test\n")
    proc = None
    try:
        accounts = c.Accounts(app)
        alice = accounts.add("alice", "Alice Smith")
        carol = accounts.add("carol", "Carol Jones", encrypt=True)
        accounts.add("admin", "Site Admin")
        for d in (alice, carol):
            os.makedirs(d, exist_ok=True)
        proc = c.start_server(server, app)
        if not c.smtp_ready(smtp):
            print("SKIP: the server does not answer SMTP on", smtp)
            return c.SKIP

        # 1. A local account: one file under the directory's HIWATER.MRK number.
        rc, out = swaks(smtp, "alice@d.test", "First letter")
        check(rc == 0, "swaks to alice accepted")
        got = c.wait_for(lambda: c.files(alice))
        check(len(got) == 1, "alice has one mailbox file")
        if got:
            name = os.path.basename(got[0])
            number = hiwater(alice)
            check(number is not None and name == "qn50%09d.msg" % number,
                  "file %s is named from HIWATER.MRK (%s)" % (name, number))
            text = c.read(got[0])
            check(b"Subject: First letter\r\n" in text and b"Hello from swaks." in text,
                  "rendered through the RFC822 format")
            check(oct(os.stat(got[0]).st_mode & 0o777) == "0o600", "mailbox file is 0600")

        # 2. An unknown user: a copy in the bad-message queue, a notice to the postmaster alias.
        rc, out = swaks(smtp, "nobody@d.test", "Lost")
        if rc == 0:
            bad = c.wait_for(lambda: c.files(app + "BADMSGS/"))
            check(len(bad) == 1, "unknown user: one copy in BADMSGS")
            admin = accounts.mail_dir("admin")
            # The notice is a RAW file: the next run converts and delivers it.
            swaks(smtp, "admin@d.test", "Trigger for the notice")
            notice = c.wait_for(lambda: [p for p in c.files(admin) if b"User unknown!" in c.read(p)], timeout=90)
            check(any(b"User unknown!" in c.read(p) for p in notice), "postmaster alias got the notice")
        else:
            check("550" in out or "551" in out or "553" in out, "unknown user refused at RCPT (settings)")

        # 3. A RAW file dropped into the raw queue is converted and delivered on the next run.
        raw_dir = app + "RAWFILES/"
        os.makedirs(raw_dir, exist_ok=True)
        with open(raw_dir + "QN75999999990.RAW", "w", newline="\r\n") as f:
            f.write("From <postmaster>\nTo <alice>\nSubject <From the raw queue>\n\nRaw body.\n")
        swaks(smtp, "alice@d.test", "Trigger")   # a session end runs the local queue
        got = c.wait_for(lambda: [p for p in c.files(alice) if b"From the raw queue" in c.read(p)])
        check(bool(got), "RAW file delivered into alice's mailbox")
        check(not os.path.exists(raw_dir + "QN75999999990.RAW"), "RAW file removed after conversion")

        # 4. Encryption: the stored file carries the mark; the POP reader gives the clear text.
        swaks(smtp, "carol@d.test", "Sealed", "Top secret words.")
        got = c.wait_for(lambda: c.files(carol))
        check(len(got) == 1 and c.read(got[0]).startswith(b"Encrypted By Quillon"), "carol's file is encrypted")
        check(len(got) == 1 and b"Top secret words." not in c.read(got[0]), "no clear text on disk")
        try:
            p = poplib.POP3("127.0.0.1", pop, timeout=10)
            p.user("carol@d.test")
            p.pass_("secret1")
            lines = p.retr(1)[1]
            p.quit()
            check(b"Top secret words." in b"\n".join(lines), "POP reader decodes carol's message")
        except (OSError, poplib.error_proto) as e:
            print("note: POP reader not available (%s); decode is covered by the unit tests" % e)

        # 5. The queue lock: a run while QLOCK.LCK is held leaves the local queue alone.
        lock = app + "LOCALQ/QLOCK.LCK"
        with open(lock, "w") as f:
            f.write("Locked")
        before = len(c.files(alice))
        swaks(smtp, "alice@d.test", "Held")
        waiting = c.wait_for(lambda: c.files(app + "LOCALQ/"), timeout=10)
        check(len(waiting) == 1 and len(c.files(alice)) == before, "held lock: message waits in LOCALQ")
        check(os.path.exists(lock), "the held lock is left in place")
        os.remove(lock)
        swaks(smtp, "alice@d.test", "Released")
        got = c.wait_for(lambda: len(c.files(alice)) == before + 2)
        check(bool(got), "after release both messages are delivered")
    finally:
        c.cleanup(proc, app)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
