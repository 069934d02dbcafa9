"""Mailing lists end to end: swaks sends to lists of the running server,
poplib reads what each member's mailbox got.

1. A list message reaches each member once (a nested list's member too),
   with the list's subject tag, header and footer texts and list headers.
2. A digest member gets one digest holding both messages; a normal member
   of the same list gets each message.
3. A message over the list's size limit goes to the bad-message queue and
   the list's note address gets the notice; no member gets the message.
4. The Everyone list follows the accounts: rebuilt at start, after an
   account is added and after one is deleted, the administrator's header kept.
5. The disk-space watch, with the thresholds above the free space, logs,
   warns the configured address and switches the SMTP listeners off.

Usage: lists_e2e.py <build dir>. Exits 77 when swaks is missing."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

D = qe.DEFAULT_DOMAIN


check = qe.check


def swaks(port, to, subject, body="Hello list.", sender="poster@remote.test"):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", sender, "--to", to,
                        "--header", "Subject: " + subject, "--body", body, "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return check(r.returncode == 0, "swaks to %s (%s) accepted" % (to, subject))


def mailbox(app, user):
    """The messages of user's mailbox read by POP3 (without deleting them)."""
    return qe.pop_messages(app.pop_port, "%s@%s" % (user, D))


def wait_mail(app, user, count, timeout=60):
    """Polls user's mailbox (and forces mail runs) until it holds count messages."""
    def ready():
        app.touch("PROCNOW.SEM")
        got = mailbox(app, user)
        return got if len(got) >= count else None
    return qe.wait_for(ready, timeout, 1.0) or mailbox(app, user)


def write(app, name, text):
    with open(app.sub(name), "w", newline="\r\n") as f:
        f.write(text)


def lists_run(build):
    app = qe.AppDir(build, {"Domain": {"TimerInterval": "1"}, "Advanced": {"ProcLQAfterSmtp": "Yes"},
                            "Special": {"VerifyLocalAccounts": "No"}})
    try:
        for user in ("alice", "bob", "carol", "dave", "erin", "admin"):
            app.add_account(user)
        write(app, "alias.dat", "# aliases\nPostmaster@%s = admin@%s\n" % (D, D))
        write(app, "team.head", "# a comment line of the header file\n-- $LISTNAME$ header --\n")
        write(app, "team.foot", "-- posted by $POSTER$ to the list --\n")
        write(app, "team@%s.grp" % D,
              "; CrackMessage = Y\n; ListNameInSubject = Y\n; UseHeader = team.head\n; UseFooter = team.foot\n"
              "; Notifications-To = admin@%s\n\nalice@%s\nbob@%s Bob Brown\nsub@%s\n" % (D, D, D, D))
        write(app, "sub@%s.grp" % D, "; CrackMessage = Y\n\ncarol@%s\n" % D)
        write(app, "dig@%s.grp" % D, "; CrackMessage = Y\n; EnableDigest = Y\n; MaxMessageCount = 2\n\n"
                                     "!dave@%s\nerin@%s\n" % (D, D))
        write(app, "small@%s.grp" % D, "; CrackMessage = Y\n; MaxMessageSize = 1\n; MsgTooBigNote = Y\n"
                                       "; SendNotesTo = admin@%s\n\nalice@%s\n" % (D, D))
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            log = app.settled_log()
            check('[INIT] Building "EVERYONE" mailing lists for all domains' in log, "start-up line of the EVERYONE lists")
            everyone = app.sub("Everyone@%s.grp" % D)
            check(os.path.exists(everyone), "Everyone list written at start")

            # 1. The list message, once per member, decorated.
            swaks(app.smtp_port, "team@" + D, "Plans for Monday")
            for user in ("alice", "bob", "carol"):
                got = wait_mail(app, user, 1)
                check(len(got) == 1, "%s got the team message once (%d)" % (user, len(got)))
                if not got:
                    continue
                m = got[0]
                if user == "carol":
                    # A member of the nested list gets the copy in that list's own form.
                    check("X-QNMailing-List: sub@%s" % D in m and "Plans for Monday" in m, "carol: through sub")
                    continue
                check("Subject: [team] Plans for Monday" in m, "%s: subject tag" % user)
                check("-- team@%s header --" % D in m and "a comment line" not in m, "%s: header text" % user)
                check("-- posted by" in m and "to the list --" in m, "%s: footer text" % user)
                check("X-QNMailing-List: team@%s" % D in m and "Precedence: bulk" in m, "%s: list headers" % user)
            check(len(mailbox(app, "dave")) == 0, "dave is no member of team")

            # 2. Digests.
            swaks(app.smtp_port, "dig@" + D, "Digest topic one", "First digest body.")
            swaks(app.smtp_port, "dig@" + D, "Digest topic two", "Second digest body.")
            got = wait_mail(app, "dave", 1)
            check(len(got) == 1, "dave got one digest (%d)" % len(got))
            if got:
                m = got[0]
                check("Digest topic one" in m and "Digest topic two" in m, "the digest lists both topics")
                check("First digest body." in m and "Second digest body." in m, "the digest holds both messages")
                check("Special Issue" in m and "Topics This Issue:" in m, "a special issue at the message limit")
            got = wait_mail(app, "erin", 2)
            check(len(got) == 2, "erin, a normal member, got both messages (%d)" % len(got))

            # 3. Too big for the list.
            swaks(app.smtp_port, "small@" + D, "Too large", "x" * 3000)
            got = wait_mail(app, "admin", 1)
            notes = [m for m in got if "Message too big for mailing list" in m]
            check(len(notes) == 1, "the list's note address got the too-big notice")
            if notes:
                check("[SMALL@%s] mailing list" % D.upper() in notes[0] and "(1000 bytes)" in notes[0],
                      "the notice names the list and its limit")
            bad = qe.files(app.sub("BADMSGS"), ".msg")
            check(any(b"Too large" in qe.read(p) for p in bad), "the message went to the bad-message queue")
            check(not any("Too large" in m for m in mailbox(app, "alice")), "no member got the large message")

            # 4. Everyone list follows the accounts; the header survives.
            text = qe.read(everyone).decode("latin-1")
            check("alice@%s (Alice)" % D in text and "Quillon@" not in text, "Everyone list members at start")
            with open(everyone, "w", newline="") as f:
                f.write(text.replace("; Private = Y", "; Private = N\r\n; MaxMessageSize = 77"))
            app.add_account("frank")
            qe.wait_for(lambda: "frank@" in qe.read(everyone).decode("latin-1"), 30, 0.5)
            text = qe.read(everyone).decode("latin-1")
            check("frank@%s (Frank)" % D in text, "a new account joins the Everyone list")
            check("; Private = N\r\n; MaxMessageSize = 77" in text, "the administrator's header is kept")
            app.delete_account("frank")
            qe.wait_for(lambda: "frank@" not in qe.read(everyone).decode("latin-1"), 30, 0.5)
            text = qe.read(everyone).decode("latin-1")
            check("frank@" not in text and "alice@" in text, "a deleted account leaves the Everyone list")
            check("; MaxMessageSize = 77" in text, "the header is still kept")
    finally:
        app.remove()


def disk_run(build):
    app = qe.AppDir(build, {"Domain": {"TimerInterval": "1"},
                            "Disk": {"CheckForLowDisk": "Yes", "LowDiskThreshold": "999999999",
                                     "AutoShutdownThreshold": "999999999", "LowDiskAutoShutdown": "Yes",
                                     "SendWarningTo": "admin@" + D}})
    try:
        app.add_account("admin")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            # The watch runs on the minute tick.
            logged = qe.wait_for(lambda: "falls below automatic service shutdown threshold" in app.log_text(), 150, 1.0)
            log = app.settled_log()
            check(logged, "the shutdown threshold is logged")
            check("falls below warning threhold" in log, "the warning threshold is logged")
            check("[ROUTER] Sending warning message to: admin@" + D in log, "the warning is sent")
            check("[ROUTER] Switching off SMTP server" in log, "the SMTP switch-off is logged")
            closed = qe.wait_for(lambda: not qe.greets(app.smtp_port, b"220", 1.0), 20, 0.5)
            check(closed, "the SMTP listener is closed")
            got = wait_mail(app, "admin", 2, 90)
            subjects = " ".join(m for m in got)
            check("Disk Space Below Safe Threshold!" in subjects, "the warning reached the administrator")
            check("Disk space below auto service shutdown threshold!" in subjects,
                  "the shutdown notice reached the administrator")
            check(qe.greets(app.pop_port, b"+OK"), "POP3 keeps running")
    finally:
        app.remove()


def main():
    build = qe.build_dir()
    qe.server_program(build)
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    lists_run(build)
    disk_run(build)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
