#!/usr/bin/env python3
"""With the default schedule the remote queue goes with every mail run: a
local user's message to a foreign domain, handed to the running server by
smtplib, reaches the receiving host (aiosmtpd, found through a loopback DNS
server) after PROCNOW.SEM and, for a second message, after the next timed
mail run, with no PROCREM.SEM ever written."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402


def send(app, subject):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as c:
        c.sendmail("alice@%s" % app.domain, ["bob@far.test"],
                   "From: alice@%s\r\nTo: bob@far.test\r\nSubject: %s\r\n\r\nHello.\r\n" % (app.domain, subject))


def main():
    build = qe.build_dir()
    app, dns, sink = qe.remote_site(build, {"Domain": {"TimerInterval": "1"}})
    app.add_account("alice")
    # The site's own clients may send out: loopback is a trusted address.
    with open(app.sub("relay.dat"), "w", newline="\r\n") as f:
        f.write("%127.0.0.1\n")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            started = time.time()
            subjects = lambda: [m[2].decode("latin-1") for m in sink.messages]

            send(app, "first by process now")
            app.touch("PROCNOW.SEM")
            qe.check(qe.wait_for(lambda: any("first by process now" in s for s in subjects()), 30),
                  "PROCNOW.SEM sends the remote queue with the mail run")
            qe.check(sink.messages and sink.messages[0][0] == "alice@%s" % app.domain, "MAIL FROM is the local user")
            queue_run = app.sub("QUEUERUN.SEM")
            ran_at = os.path.getmtime(queue_run) if os.path.exists(queue_run) else 0

            send(app, "second by the timer")
            # The next timed run comes 65 s after the one PROCNOW.SEM made.
            qe.check(qe.wait_for(lambda: any("second by the timer" in s for s in subjects()), 100),
                  "a timed mail run sends the remote queue")
            qe.check(os.path.getmtime(queue_run) > ran_at, "it was a timed run that sent it")
            qe.check(time.time() - started > 30, "the second message waited for the timer")
            qe.check("PROCREM.SEM" not in app.log_text(), "no PROCREM.SEM was needed")
            qe.check(not qe.files(app.sub("REMOTEQ")), "the remote queue is empty")
    finally:
        code = qe.finish(app, sink, dns)
    return code


if __name__ == "__main__":
    sys.exit(main())
