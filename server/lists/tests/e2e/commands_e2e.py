"""Mailed commands end to end: swaks and smtplib send command mail to the
system account of the running server, poplib reads the answers.

Subscribe with confirmation (request mailed, reply confirmed, member added),
help, a catalog file fetched, a catalog request for "../QUILLON.INI"
refused, a switch to digest, unsubscribe, a status request refused with
a wrong password and answered with the right one, and one message of
thousands of commands answered once without stalling other clients.

Usage: commands_e2e.py <build dir>. Exits 77 when swaks is missing."""
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

D = qe.DEFAULT_DOMAIN
SYSTEM = "Quillon@" + D
ALICE = "alice@" + D


check = qe.check


def command(port, subject, body, sender=ALICE):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", sender, "--to", SYSTEM,
                        "--header", "Subject: " + subject, "--body", body, "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return check(r.returncode == 0, "command mail accepted (%s)" % body.splitlines()[0])


def take_mail(app, user="alice"):
    """Reads and deletes every message of the mailbox."""
    return qe.pop_messages(app.pop_port, "%s@%s" % (user, D), delete=True)


def subject_of(m):
    found = re.search(r"(?m)^Subject: (.*)$", m)
    return found.group(1).strip() if found else ""


def answers(app, count, timeout=90):
    """Forces mail runs until alice has at least count new messages; answers them all."""
    got = []

    def ready():
        app.touch("PROCNOW.SEM")
        got.extend(take_mail(app))
        return len(got) >= count
    qe.wait_for(ready, timeout, 2.0)
    return got


def by_subject(got, text):
    return [m for m in got if text in subject_of(m)]


def greeting_seconds(port):
    start = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        data = b""
        while b"\n" not in data:
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
    return time.time() - start if data.startswith(b"220") else 999.0


def mail_bomb(app):
    """One message of thousands of commands: one answer, and SMTP clients
    are greeted at once while it is worked through."""
    body = "Help\r\n" * 3000
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=60) as s:
        s.sendmail(ALICE, [SYSTEM], "From: %s\r\nTo: %s\r\nSubject: many\r\n\r\n%s" % (ALICE, SYSTEM, body))
    got, slowest, first = [], 0.0, None
    end = time.time() + 120
    while time.time() < end:
        app.touch("PROCNOW.SEM")
        slowest = max(slowest, greeting_seconds(app.smtp_port))
        got.extend(take_mail(app))
        if got and first is None:
            first = time.time()
        if first is not None and time.time() - first > 10:   # anything more would have come by now
            break
        time.sleep(0.5)
    check(len(got) == 1, "one answer to a message of 3,000 commands (%d)" % len(got))
    check(got and "commands were not run" in got[0], "the commands past the bound are answered as not run")
    check(slowest < 8, "no greeting waits while the commands run (slowest %.1f s)" % slowest)


def main():
    build = qe.build_dir()
    qe.server_program(build)
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    app = qe.AppDir(build, {"Domain": {"TimerInterval": "1"},
                            "QNconfig": {"AdminName": "siteadmin", "EncryptAdminName": "Yes",
                                         "AdminPassword": "Right-Pass", "EncryptAdminPassword": "Yes"}})
    try:
        app.add_account("alice")
        os.makedirs(app.sub("docs"), exist_ok=True)
        with open(app.sub("docs", "readme.txt"), "w") as f:
            f.write("The catalog's readme file.\n")
        with open(app.sub("PUBLIC.CAT"), "w", newline="\r\n") as f:
            f.write("Public\nreadme, docs/readme.txt\n")
        with open(app.sub("team@%s.grp" % D), "w", newline="\r\n") as f:
            f.write("; CrackMessage = Y\n; Subscribe = Y\n; AuthSubscribe = Y\n; Unsubscribe = Y\n"
                    "; EnableDigest = Y\n\nbob@%s\n" % D)
        team = app.sub("team@%s.grp" % D)
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()

            command(app.smtp_port, "commands", "Subscribe team\nHelp\nGet readme\nGet ../QUILLON.INI\n")
            got = answers(app, 3)
            check(len(got) == 3, "three answers: the confirmation, the file, one with the rest (%d)" % len(got))
            confirm = [m for m in got if subject_of(m).startswith("AUTH-SUB ")]
            check(len(confirm) == 1 and "An attempt was made to subscribe the email address " + ALICE in confirm[0],
                  "the subscription asks for confirmation")
            check(ALICE not in qe.read(team).decode("latin-1"), "not a member before confirming")
            rest = by_subject(got, "Answers to your commands")
            check(len(rest) == 1 and "HELP command recognized" in rest[0], "help answered with the listing")
            files = by_subject(got, "Requested file: readme.txt")
            check(len(files) == 1 and "The catalog's readme file." in files[0], "catalog file fetched")
            listing = [m for m in rest if "----- Catalog listing -----" in m]
            check(len(listing) == 1 and "../QUILLON.INI magic name isn't part of this catalog" in listing[0],
                  "the request for ../QUILLON.INI is answered with the listing")
            check(not any("[Domain]" in m or "DomainName" in m for m in got), "QUILLON.INI was not sent")

            if confirm:
                msg = EmailMessage()
                msg["From"] = ALICE
                msg["To"] = SYSTEM
                msg["Subject"] = "Re: " + subject_of(confirm[0])
                msg.set_content("Yes, please.\n")
                with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20) as s:
                    s.send_message(msg)
                got = answers(app, 1)
                check(any("Subscription information" in subject_of(m) for m in got), "subscription confirmed")
                check("\r\n" + ALICE in qe.read(team).decode("latin-1"), "alice is a member after confirming")

            command(app.smtp_port, "mode", "Digest team\n")
            got = answers(app, 1)
            check(len(by_subject(got, "Digest mode")) == 1, "digest switch answered")
            check("!" + ALICE in qe.read(team).decode("latin-1"), "alice gets digests")

            command(app.smtp_port, "leave", "Unsubscribe team\n")
            got = answers(app, 1)
            check(len(by_subject(got, "Unsubscription information")) == 1, "unsubscribe answered")
            check(ALICE not in qe.read(team).decode("latin-1"), "alice left the list")

            command(app.smtp_port, "siteadmin,right-pass", "Status\n")
            command(app.smtp_port, "siteadmin, Right-Pass", "Status\n")
            got = answers(app, 1)
            got += answers(app, 99, 15)   # anything else that might still come
            reports = by_subject(got, "Status report")
            check(len(reports) == 1, "one status report, for the right password (%d)" % len(reports))
            if reports:
                check("Status report for %s as of" % D in reports[0], "the report's head")
                check("Last Successful SMTP Session : " in reports[0] and
                      "Last Successful SMTP Session : N/A" not in reports[0],
                      "the report gives the last successful SMTP session's time")
            log = app.settled_log()
            check("ight-pass" not in log.lower() and "siteadmin" not in log.lower(),
                  "the logon and password are not logged")
            check("got no answer" in log, "the refused status request is logged")

            mail_bomb(app)
    finally:
        app.remove()
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
