#!/usr/bin/env python3
"""A suppressed sender at local delivery: the server accepts the message
(RefuseDuringSMTP is off), local delivery moves it to the bad-message queue
and, when the domain's InformSuppressedAddresses is on, the sender hears of
the rejection from the domain's postmaster; with the option off the sender
hears nothing. The messages are handed to the running server by smtplib; the
refusal goes to a loopback receiving host (aiosmtpd) found through a loopback
DNS server."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

SPAMMER = "spam@far.test"

# (InformSuppressedAddresses, subject, whether the sender hears of it, the log line)
CASES = [
    ("No", "told nothing", False, "[ROUTER] %s will NOT be informed of message rejection." % SPAMMER),
    ("Yes", "told of it", True, "[ROUTER] %s will be informed of message rejection." % SPAMMER),
]


def main():
    build = qe.build_dir()
    app, dns, sink = qe.remote_site(build)
    app.add_account("alice")

    def domain_file(inform):
        with open(app.sub("domains.dat"), "w", newline="") as f:
            f.write("[%s]\r\nSuppress0=%s\r\nRefuseDuringSMTP=No\r\nInformSuppressedAddresses=%s\r\n"
                    % (app.domain, SPAMMER, inform))
    domain_file("No")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            for inform, subject, told, line in CASES:
                domain_file(inform)
                with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as c:
                    c.sendmail(SPAMMER, ["alice@%s" % app.domain],
                               "From: %s\r\nTo: alice@%s\r\nSubject: %s\r\n\r\nBuy now.\r\n"
                               % (SPAMMER, app.domain, subject))
                qe.check(qe.wait_for(lambda: line in app.log_text(), 60), "%s: the log says '%s'" % (subject, line))
                bad = app.sub("BADMSGS")
                qe.check(qe.wait_for(lambda: any(("Subject: " + subject).encode() in qe.read(p)
                                                 for p in qe.files(bad) if os.path.exists(p)), 30),
                         "%s: the message is in the bad-message queue" % subject)
                if told:
                    app.touch("PROCNOW.SEM")
                    qe.check(qe.wait_for(lambda: any(SPAMMER in m[1] for m in sink.messages), 60),
                             "%s: the sender receives the refusal" % subject)
                    sent = [m for m in sink.messages if SPAMMER in m[1]]
                    qe.check(bool(sent) and sent[0][0].lower() == ("postmaster@%s" % app.domain).lower(),
                             "%s: the refusal comes from the domain's postmaster (%s)"
                             % (subject, sent[0][0] if sent else None))
                else:
                    app.touch("PROCNOW.SEM")
                    time.sleep(3)
                    qe.check(not sink.messages, "%s: nothing goes to the sender" % subject)
            qe.check(not qe.files(app.mail_dir("alice")), "alice received none of the suppressed messages")
    finally:
        code = qe.finish(app, sink, dns)
    return code


if __name__ == "__main__":
    sys.exit(main())
