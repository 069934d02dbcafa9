#!/usr/bin/env python3
"""An account's auto-responder in the running server: a message to bob from
alice (handed over with swaks) is answered with bob's response script, and
alice reads the answer from her mailbox with poplib; a null sender, a
Mailer-Daemon sender and a "Precedence: bulk" message get no answer."""
import email
import os
import poplib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402


def swaks(port, sender, to, subject, extra=()):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", sender, "--to", to,
                        "--header", "Subject: " + subject, "--body", "Hello.", "--timeout", "20"] + list(extra),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return qe.check(r.returncode == 0, "swaks from <%s>: %s" % (sender, subject))


def pop_subjects(app, user):
    box = poplib.POP3("127.0.0.1", app.pop_port, timeout=20)
    try:
        box.user(user)
        box.pass_("secret1")
        count = len(box.list()[1])
        subjects = []
        for n in range(1, count + 1):
            msg = email.message_from_bytes(b"\r\n".join(box.retr(n)[1]))
            subjects.append(msg.get("Subject", ""))
        return subjects
    finally:
        box.quit()


def main():
    build = qe.build_dir()
    if not os.path.exists("/usr/bin/swaks"):
        qe.skip("swaks is missing")
    app = qe.AppDir(build, {"AutoResp": {"LocalResponse": "Yes"}})
    alice = app.add_account("alice")
    bob = app.add_account("bob")
    with open(app.sub("away.rsp"), "w", newline="\r\n") as f:
        f.write("# bob is away\n%SetSubject%=Away: $SUBJECT$\nBob is away; he will read \"$SUBJECT$\" later.\n")
    with open(app.sub("autoresp.dat"), "w", newline="\r\n") as f:
        f.write("[bob@%s]\nMailBackFile=%s\n" % (app.domain, app.sub("away.rsp")))
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            to = "bob@" + app.domain
            swaks(app.smtp_port, "alice@" + app.domain, to, "lunch")
            swaks(app.smtp_port, "", to, "null sender")
            swaks(app.smtp_port, "Mailer-Daemon@far.test", to, "bounce")
            swaks(app.smtp_port, "alice@" + app.domain, to, "newsletter", ["--add-header", "Precedence: bulk"])
            qe.check(qe.wait_for(lambda: len(qe.files(bob)) == 4, 30), "bob's mailbox holds the four messages")
            # The answers are RAW files: the next run turns them into mail.
            app.touch("PROCLOC.SEM")
            qe.check(qe.wait_for(lambda: qe.files(alice), 30), "an answer reaches alice's mailbox")
            app.touch("PROCLOC.SEM")
            qe.wait_for(lambda: "PROCLOC.SEM" not in os.listdir(app.path), 15)
            subjects = pop_subjects(app, "alice")
            qe.check(subjects == ["Away: lunch"], "alice reads exactly one answer with poplib: %r" % subjects)
            qe.check(not qe.files(app.sub("RAWFILES"), ".raw"), "no other answer waits in the RAW queue")
    finally:
        if not qe.FAILURES:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
