#!/usr/bin/env python3
"""An account's auto-responder in the running server: a message to bob from
alice (handed over with swaks) is answered with bob's response script, and
alice reads the answer from her mailbox with poplib; a null sender, a
Mailer-Daemon sender and a "Precedence: bulk" message get no answer. A
message to carol adds its sender to carol's list, one to dave takes its
sender off dave's list."""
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


def read_if_there(path):
    # A mail run may take the file between the listing and the read.
    try:
        return qe.read(path)
    except FileNotFoundError:
        return b""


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
    carol = app.add_account("carol")
    dave = app.add_account("dave")
    news, old = app.sub("news@%s.grp" % app.domain), app.sub("old@%s.grp" % app.domain)
    with open(news, "w", newline="\r\n") as f:
        f.write("; CrackMessage = Y\n\n")
    with open(old, "w", newline="\r\n") as f:
        f.write("; CrackMessage = Y\n\nann@far.test\nsomeone@far.test\n")
    with open(app.sub("autoresp.dat"), "w", newline="\r\n") as f:
        f.write("[bob@%s]\nMailBackFile=%s\n" % (app.domain, app.sub("away.rsp")))
        f.write("[carol@%s]\nJoinGroup=news@%s\n" % (app.domain, app.domain))
        f.write("[dave@%s]\nRemoveFrom=old@%s\n" % (app.domain, app.domain))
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
            qe.wait_for(lambda: "PROCLOC.SEM" not in os.listdir(app.path), 60)
            swaks(app.smtp_port, "ann@far.test", "carol@" + app.domain, "let me in")
            swaks(app.smtp_port, "ann@far.test", "dave@" + app.domain, "let me out")
            qe.check(qe.wait_for(lambda: qe.files(carol) and qe.files(dave), 30), "carol and dave get their mail")
            qe.check(qe.wait_for(lambda: b"ann@far.test" in qe.read(news), 60), "carol's responder adds ann to news")
            qe.check(qe.wait_for(lambda: b"ann@far.test" not in qe.read(old), 60) and b"someone@far.test" in
                     qe.read(old), "dave's responder takes ann, and only ann, off old")
            # A loop turn's log lines reach the file at the turn's end, after what it did.
            logged = ["[ROUTER] Responder (ann@far.test) added to group (news@%s)" % app.domain,
                      "[ROUTER] Responder (ann@far.test) removed from group (old@%s)" % app.domain]
            qe.check(qe.wait_for(lambda: all(line in app.log_text() for line in logged), 10),
                     "both group actions are logged")
            subjects = pop_subjects(app, "alice")
            qe.check(subjects == ["Away: lunch"], "alice reads exactly one answer with poplib: %r" % subjects)
            # The list actions' notices to ann may still wait as RAW files; none may be an answer of bob's.
            waiting = [read_if_there(f) for f in qe.files(app.sub("RAWFILES"), ".raw")]
            qe.check(not any(b"Away:" in w for w in waiting), "no other answer waits in the RAW queue")
    finally:
        if not qe.FAILURES:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
