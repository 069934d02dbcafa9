#!/usr/bin/env python3
"""Programs around delivery, started by the running server: a local
pre-process program rewrites every queued message before local delivery, the
account's program records each stored message (its path passed to it), and a
pre-process program that never ends is stopped at its limit while another
SMTP client is answered at once. Mail goes in with swaks."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402


def swaks(port, to, subject, timeout=30):
    start = time.time()
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "ann@far.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", "Hello.", "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    return r.returncode == 0, time.time() - start



def mailbox_texts(mail_dir):
    return [qe.read(p).decode("latin-1") for p in qe.files(mail_dir)]


def rewriting_and_recording(build):
    app = qe.AppDir(build)
    pre = app.script("pre.sh", 'for f in "$(dirname "$0")"/LOCALQ/*.msg "$(dirname "$0")"/LOCALQ/*.MSG; do\n'
                                '  [ -f "$f" ] || continue\n'
                                '  { printf "X-Pre-Processed: yes\\r\\n"; cat "$f"; } > "$f.new" && mv "$f.new" "$f"\n'
                                'done')
    record = app.script("record.sh", 'echo "$1" >> "$(dirname "$0")/recorded.txt"')
    bob = app.add_account("bob")
    with open(app.sub("QUILLON.INI"), "a", newline="\r\n") as f:
        f.write("[Prepost]\nLocalProcess=%s\nLocalWait=20\n" % pre)
    with open(app.sub("autoresp.dat"), "w", newline="\r\n") as f:
        f.write("[bob@%s]\nRunProcess=%s\nPassMessage=Yes\n" % (app.domain, record))
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            ok, _ = swaks(app.smtp_port, "bob@" + app.domain, "rewrite me")
            qe.check(ok, "swaks hands the message over")
            qe.check(qe.wait_for(lambda: mailbox_texts(bob), 30), "the message reaches bob's mailbox")
            texts = mailbox_texts(bob)
            # Below the Return-Path line that final delivery puts first.
            qe.check(texts and texts[0].split("\r\n", 1)[-1].startswith("X-Pre-Processed: yes"),
                  "the pre-process program rewrote it before delivery")
            log = app.settled_log()
            qe.check("[PREPOST] Prepost process in progress" in log and
                  "[PREPOST] Resuming normal server operations" in log, "start and end of the program are logged")
            recorded = app.sub("recorded.txt")
            # The file appears when the shell opens it, a moment before its line is written.
            qe.check(qe.wait_for(lambda: os.path.exists(recorded) and qe.read(recorded).strip(), 20),
                     "the account's program ran")
            if os.path.exists(recorded):
                paths = qe.read(recorded).decode().split()
                qe.check(paths and os.path.realpath(paths[0]) in [os.path.realpath(p) for p in qe.files(bob)],
                      "it was given the stored message's path")
    finally:
        if not qe.FAILURES:
            app.remove()


def never_ending(build):
    app = qe.AppDir(build)
    forever = app.script("forever.sh", 'echo $$ > "$(dirname "$0")/forever.pid"\nexec sleep 600')
    bob = app.add_account("bob")
    with open(app.sub("QUILLON.INI"), "a", newline="\r\n") as f:
        f.write("[Prepost]\nLocalProcess=%s\nLocalWait=15\nLocalForceTerminate=Yes\n" % forever)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            ok, _ = swaks(app.smtp_port, "bob@" + app.domain, "first")
            qe.check(ok, "the first message is taken")
            pid_file = app.sub("forever.pid")
            # The shell makes the file before it writes the number into it.
            qe.check(qe.wait_for(lambda: os.path.exists(pid_file) and qe.read(pid_file).strip(), 20),
                     "the program that never ends started")
            started = time.time()
            ok, took = swaks(app.smtp_port, "bob@" + app.domain, "second")
            qe.check(ok and took < 8, "another SMTP client is answered while it runs (%.1f s)" % took)
            qe.check(not mailbox_texts(bob), "delivery waits for the program")
            qe.check(qe.wait_for(lambda: "[PREPOST] Quillon forcing process to terminate" in app.log_text(), 30),
                  "the program is stopped at its limit")
            qe.check(time.time() - started < 40, "within its limit")
            pid = int(qe.read(pid_file).decode().strip() or 0)
            qe.check(pid > 0 and qe.wait_for(lambda: not os.path.exists("/proc/%d" % pid), 60), "the program is gone")
            qe.check(qe.wait_for(lambda: len(mailbox_texts(bob)) == 2, 30), "both messages are delivered after it")
    finally:
        if not qe.FAILURES:
            app.remove()


def main():
    build = qe.build_dir()
    if not os.path.exists("/usr/bin/swaks"):
        qe.skip("swaks is missing")
    rewriting_and_recording(build)
    never_ending(build)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
