#!/usr/bin/env python3
"""Full file system: the server's queues, inbound directory, log and mail
directory live on a small tmpfs that the test mounts (root only; otherwise it
skips with a message). The disk fills after the 250 (the queue file does not
fit), before a mailbox copy, with nothing left, and under many clients at
once. Checked: while full, MAIL FROM is answered 452; nothing in the mailbox
or the queues is cut short or empty; once space is freed the server, without
a restart, stores and delivers every message that got its 250, each once.

Usage: full_disk.py <build dir>."""
import os
import shutil
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

FS_SIZE = "8m"
SENDERS = 10
MESSAGE_LINES = 4000            # about 300 KB per message
THRESHOLD_THOUSANDS = "100"     # [Disk] LowDiskThreshold: 100 KB
check = qe.check


def body(ident):
    line = "%s padding line to make the message large enough to fill a disk\r\n" % ident
    return "first line of %s\r\n" % ident + line * MESSAGE_LINES + "last line of %s\r\n" % ident


def message(ident):
    return "Subject: %s\r\n\r\n%s" % (ident, body(ident))


def whole(path):
    """The id of a message file whose body is complete, or None (cut, empty, foreign)."""
    try:
        data = qe.read(path).decode("latin-1")
    except OSError:
        return "gone"
    head, sep, text = data.partition("\r\n\r\n")
    for line in head.split("\r\n"):
        if line.startswith("Subject: full-"):
            ident = line[len("Subject: "):]
            return ident if sep and text == body(ident) else None
    return None


def burst(port, start, count, results):
    def one(ident):
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
                s.sendmail("load@far.test", ["full@" + qe.DEFAULT_DOMAIN], message(ident))
                results[ident] = 250
        except smtplib.SMTPResponseException as e:
            results[ident] = e.smtp_code
        except smtplib.SMTPRecipientsRefused as e:
            results[ident] = list(e.recipients.values())[0][0]
        except smtplib.SMTPSenderRefused as e:
            results[ident] = e.smtp_code
        except (OSError, smtplib.SMTPException):
            results[ident] = 0
    threads = [threading.Thread(target=one, args=("full-%03d" % n,)) for n in range(start, start + count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)


def mail_code(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.ehlo()
        return s.mail("probe@far.test")[0]


def main():
    build = qe.build_dir()
    mnt = qe.mount_small_fs(FS_SIZE, prefix="qn_full_fs_")
    srv = app = None
    try:
        dirs = {"Raw": "RAWFILES/", "LogFiles": "LOGS/", "RemoteQ": "REMOTEQ/", "RetryQ": "REMOTEQ/RETRY/",
                "LocalQ": "LOCALQ/", "LanDomainQ": "LOCALQ/LNDOMAIN/", "BadMessages": "BADMSGS/",
                "SmtpInbound": "SMTPIN/"}
        app = qe.AppDir(build, {
            "Directories": {k: os.path.join(mnt, v) for k, v in dirs.items()},
            "Templates": {"RootMailPath": mnt + "/USERS/$DOMAIN$/$MAILBOX$/"},
            "Disk": {"LowDiskThreshold": THRESHOLD_THOUSANDS},
            # The local queue runs only when the test asks (PROCLOC.SEM, PROCNOW.SEM).
            "Advanced": {"ProcLQAfterSmtp": "No"},
            "Domain": {"TimerInterval": "600"},
            "Startup": {"SMTP": "Yes", "POP": "No", "IMAP": "No"},
        }, prefix="qn_full_disk_")
        mail_dir = os.path.join(mnt, "USERS", qe.DEFAULT_DOMAIN, "full") + "/"
        app.add_account("full", MailDir=mail_dir)
        srv = qe.Server(build, app).start()
        srv.wait_smtp()

        filler = os.path.join(mnt, "filler")
        localq, inbound = os.path.join(mnt, "LOCALQ"), os.path.join(mnt, "SMTPIN")
        acked = set()

        def send(ident):
            results = {}
            burst(app.smtp_port, int(ident[5:]), 1, results)
            if results.get(ident) == 250:
                acked.add(ident)
            return results.get(ident)

        def everything_whole(where):
            for d in (mail_dir, localq):
                for p in qe.files(d):
                    check(whole(p) is not None, "%s: whole copy %s" % (where, os.path.basename(p)))
            check(not [p for p in qe.files(mail_dir) if qe.is_empty(p)], "%s: no empty file" % where)

        # 1. Room for the work file only: the 250 is given, the queue file cannot
        #    be written; the message waits, acknowledged, in the inbound directory.
        qe.fill_fs(filler, 450 * 1024)
        check(send("full-001") == 250, "the message that still fits is acknowledged")
        check(qe.wait_for(lambda: qe.files(inbound, ".env"), timeout=20), "it waits in the inbound directory")
        check(not qe.files(localq), "no queue file was cut short")
        everything_whole("queue full")

        # 2. Nothing free: MAIL FROM is refused for now.
        qe.fill_fs(filler, 0)
        check(qe.wait_for(lambda: mail_code(app.smtp_port) == 452, timeout=30), "a full disk answers MAIL with 452")

        # 3. Room again: the running server stores it (no restart).
        os.remove(filler)
        app.touch("PROCNOW.SEM")

        def where(ident):
            return ([p for p in qe.files(localq) if whole(p) == ident],
                    [p for p in qe.files(mail_dir) if whole(p) == ident])
        check(qe.wait_for(lambda: not qe.files(inbound, ".env") and any(where("full-001")), timeout=30),
              "stored from the inbound directory without a restart")

        # 4. A mailbox copy that does not fit: the queue file stays, nothing half written.
        check(send("full-002") == 250, "a second message is acknowledged")
        check(qe.wait_for(lambda: where("full-002")[0], timeout=20), "it is queued")
        qe.fill_fs(filler, 100 * 1024)
        app.touch("PROCLOC.SEM")
        qe.wait_for(lambda: not os.path.exists(app.sub("PROCLOC.SEM")), timeout=20)
        time.sleep(1)
        queued, boxed = where("full-002")
        check(len(queued) == 1 and not boxed, "a mailbox copy that does not fit leaves the queue file")
        everything_whole("mailbox full")

        # 5. Many clients at once against a nearly full disk.
        os.remove(filler)
        qe.fill_fs(filler, 2600 * 1024)
        results = {}
        burst(app.smtp_port, 10, SENDERS, results)
        acked |= {i for i, code in results.items() if code == 250}
        print("burst: %s" % sorted(results.items()))
        everything_whole("burst")

        # 6. Room again: every acknowledged message is delivered, each once.
        os.remove(filler)
        app.touch("PROCNOW.SEM")

        def delivered():
            return [whole(p) for p in qe.files(mail_dir)]
        done = qe.wait_for(lambda: acked <= set(delivered()) and not qe.files(localq)
                           and not qe.files(inbound, ".env"), timeout=150, step=0.5)
        got = delivered()
        check(bool(done), "every acknowledged message (%d) is delivered once the disk has room" % len(acked))
        check(all(got.count(i) == 1 for i in acked), "each exactly once")
        check(None not in got, "no cut copy in the mailbox")
        check(srv.alive(), "the server kept running")
        check(send("full-100") == 250, "new mail is taken again")
    finally:
        if srv:
            srv.stop()
        if app:
            if qe.FAILURES:
                os.environ["QN_KEEP_E2E"] = "1"
                keep = app.path + "fullfs-copy"
                shutil.copytree(mnt, keep, ignore=shutil.ignore_patterns("filler"), dirs_exist_ok=True)
            app.remove()
        qe.unmount_small_fs(mnt)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
