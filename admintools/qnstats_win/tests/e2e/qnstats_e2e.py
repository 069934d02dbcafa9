"""QNStats on an application directory the real server filled: mail sent by
SMTP to three accounts (one storing its mail enciphered), to an unknown local
user (the bad-message queue) and to a remote domain (held in the remote
queue), and the server's own log. The GUI test program then checks every
page against it, deletes a remote message and re-queues the bad one into the
local queue; afterwards the deleted file is gone and the re-queued message is
delivered by the server into the mailbox of the account added meanwhile. The
empty files the store names ahead in its inbound folder (spares) are listed
nowhere, and copying, moving or deleting one is refused: all stay.

Usage: qnstats_e2e.py <build dir>."""
import json
import os
import smtplib
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

SETTINGS = {
    "Domain": {"TimerInterval": "1", "RouteBack": "No", "SendToPostmaster": "No", "SendToBad": "Yes",
               "RefuseToRelayMail": "No"},
    "Advanced": {"ProcLQAfterSmtp": "Yes"},
    "Startup": {"SMTP": "Yes", "POP": "Yes", "IMAP": "No"},
    "Special": {"VerifyLocalAccounts": "No"},
    # Remote mail waits in its queue: no outbound session is started.
    "Sessions": {"MaxOutboundSmtp": "0"},
}
SENT = {"alice": 3, "bob": 2, "carol": 1}


def send(port, to, subject, body="Hello from the fixture.\r\n"):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        msg = "From: Sender <sender@remote.test>\r\nTo: %s\r\nSubject: %s\r\n\r\n%s" % (to, subject, body)
        s.sendmail("sender@remote.test", [to], msg)


def main():
    build = qe.build_dir()
    gui = qe.program(build, "admintools", "qnstats_win", "qnstats_win_test_qnstats_gui")
    app = qe.AppDir(build, SETTINGS)
    try:
        app.add_account("alice", full_name="Alice Able")
        app.add_account("bob", full_name="Bob Baker", EncryptMail=True)
        app.add_account("carol", full_name="Carol Clark")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            for box, n in SENT.items():
                for i in range(n):
                    send(app.smtp_port, "%s@%s" % (box, app.domain), "For %s number %d" % (box, i + 1))
            send(app.smtp_port, "far@remote.test", "Remote one")
            send(app.smtp_port, "away@remote.test", "Remote two")
            send(app.smtp_port, "nobody@%s" % app.domain, "Lost and found")
            bad = app.sub("BADMSGS")
            qe.check(qe.wait_for(lambda: len(qe.files(bad, unlocked=True)) == 1, 60), "the unknown user's message is in the bad queue")
            for box, n in SENT.items():
                qe.check(qe.wait_for(lambda: len(qe.files(app.mail_dir(box), unlocked=True)) == n, 60),
                         "%s received %d" % (box, n))
            remote = app.sub("REMOTEQ")
            qe.check(qe.wait_for(lambda: len(qe.files(remote, unlocked=True)) == 2, 60), "two messages wait in the remote queue")
            enciphered = qe.files(app.mail_dir("bob"))
            qe.check(enciphered and qe.read(enciphered[0]).startswith(b"Encrypted By Quillon"), "bob's mail is stored enciphered")
            # The store keeps empty files named ahead in its inbound folder:
            # no page lists them and no command touches them.
            inbound = app.sub("SMTPIN")
            spares = [p for p in qe.files(inbound, ".rcv") if qe.is_spare(p)]
            qe.check(len(spares) > 1, "the inbound folder holds spares (%d)" % len(spares))
            # The re-queued message finds its account this time.
            app.add_account("nobody", full_name="Nobody Known")
            expect = {"accounts": SENT, "remote": 2, "bad": 1, "smtp_sessions": sum(SENT.values()) + 3,
                      "local": sum(SENT.values()) + 1,
                      "delete": os.path.basename(qe.files(remote)[0]), "requeue": os.path.basename(qe.files(bad)[0]),
                      "spare": os.path.basename(spares[0]) if spares else ""}
            env = dict(os.environ, QN_STATS_APP=str(app), QN_STATS_EXPECT=json.dumps(expect), QT_QPA_PLATFORM="offscreen")
            r = subprocess.run([gui, "--gtest_filter=QNStatsServer.*"], env=env, timeout=480)
            qe.check(r.returncode == 0, "the GUI test on the server's directory passed")
            qe.check(not os.path.exists(os.path.join(remote, expect["delete"])), "the deleted remote message is gone")
            qe.check(len(qe.files(remote)) == 1, "the other remote message stays")
            qe.check(not qe.files(bad), "the re-queued message left the bad queue")
            qe.check(all(qe.is_spare(p) for p in spares), "every spare is still there, empty")
            qe.check(not [p for p in qe.files(app.sub("LOCALQ")) + qe.files(app.mail_dir("alice"))
                          if qe.is_empty(p)], "no empty message was made from a spare")
            # Another session makes the server run its local queue at once.
            send(app.smtp_port, "carol@%s" % app.domain, "Nudge")
            # (A welcome message may arrive beside it.)
            qe.check(qe.wait_for(lambda: any(b"Lost and found" in qe.read(p)
                                             for p in qe.files(app.mail_dir("nobody"), unlocked=True)), 60),
                     "the re-queued message was delivered to nobody@")
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
