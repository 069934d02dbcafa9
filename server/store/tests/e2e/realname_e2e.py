#!/usr/bin/env python3
"""Real-name matching on mail a local account sends out: with Sweepbox and its
real-name match on, the copy the remote host receives names the sender by the
account's full name in From and Reply-To; with the match off, the sender's own
header lines go out as they were. The message is handed to the running server
by smtplib and sent on to a loopback receiving host (aiosmtpd) found through a
loopback DNS server."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

FULL_NAME = "Alice Example"

# (RealNameMatch, subject, From/Reply-To lines the receiving host must see)
CASES = [
    ("No", "match off", ["From: alice@{d}", "Reply-To: alice@{d}"]),
    ("Yes", "match on", ['From: "%s" <alice@{d}>' % FULL_NAME, 'Reply-To: "%s" <alice@{d}>' % FULL_NAME]),
]


def main():
    build = qe.build_dir()
    app, dns, sink = qe.remote_site(build)
    app.add_account("alice", full_name=FULL_NAME)
    with open(app.sub("relay.dat"), "w", newline="\r\n") as f:
        f.write("%127.0.0.1\n")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            for match, subject, want in CASES:
                qe.write_ini(app.sub("SWEEPBOX.INI"), {"Sweepbox": {"UseSweepbox": "Yes", "RealNameMatch": match}})
                with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as c:
                    c.sendmail("alice@%s" % app.domain, ["bob@far.test"],
                               "From: alice@{d}\r\nReply-To: alice@{d}\r\nTo: bob@far.test\r\nSubject: {s}\r\n\r\n"
                               "Hello.\r\n".format(d=app.domain, s=subject))
                app.touch("PROCNOW.SEM")

                def received():
                    return [m[2].decode("latin-1") for m in sink.messages if subject in m[2].decode("latin-1")]
                qe.check(qe.wait_for(lambda: received(), 60), "%s: the remote host received the message" % subject)
                text = received()[0] if received() else ""
                head = text.replace("\r\n", "\n").split("\n\n", 1)[0].split("\n")
                for line in want:
                    line = line.format(d=app.domain)
                    qe.check(line in head, "%s: the copy has '%s' (header: %s)" % (subject, line, head))
    finally:
        code = qe.finish(app, sink, dns)
    return code


if __name__ == "__main__":
    sys.exit(main())
