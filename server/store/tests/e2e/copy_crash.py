#!/usr/bin/env python3
"""Crash test: the server is killed with SIGKILL as soon as a message's
mailbox copy appears, while its source (the received file, the local queue
file) and the copy's record still wait for the shared directory syncs that
let them go. After each restart the start-up repair must know the copy:
every message is in the mailbox exactly once and nothing is left behind.

Usage: copy_crash.py <build dir>. QN_COPY_KILLS (default 8) tunes it."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as qe  # noqa: E402
import store_crash as sc  # noqa: E402

KILLS = int(os.environ.get("QN_COPY_KILLS", "8"))
ACCOUNT = sc.ACCOUNTS[0]


def copies(app):
    return [n for n in os.listdir(app.mail_dir(ACCOUNT)) if n.lower().endswith(".msg")]


def pending(app):
    """What still waits to be let go: received files, local queue files, copy records."""
    found = []
    for sub, test in (("SMTPIN", lambda n: n.endswith((".rcv", ".env", ".tmp"))),
                      ("LOCALQ", lambda n: n.endswith(".msg") or n.startswith(".qn-store."))):
        d = app.sub(sub)
        names = os.listdir(d) if os.path.isdir(d) else []
        found += [n for n in names if test(n.lower()) and not qe.is_spare(os.path.join(d, n))]
    for d in app.record_dirs(ACCOUNT):
        found += [n for n in (os.listdir(d) if os.path.isdir(d) else []) if n.lower().startswith(".qn-delivery.")]
    return found


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "Yes", "POP": "No", "IMAP": "No"},
                            "Advanced": {"ProcLQAfterSmtp": "Yes"}}, prefix="qn_copy_crash_")
    app.add_account(ACCOUNT)
    rcpt = "%s@%s" % (ACCOUNT, qe.DEFAULT_DOMAIN)
    srv = None
    hits = 0
    try:
        for seq in range(KILLS):
            srv = qe.Server(build, app).start()
            srv.wait_smtp(180)
            # The earlier kills' messages are settled first, each once.
            qe.wait_for(lambda: len(copies(app)) == seq and not pending(app), timeout=60, step=0.05)
            with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
                s.sendmail("load@far.test", [rcpt], "Subject: crash-0-%d\r\n\r\nbody of 0-%d\r\n" % (seq, seq))
            end = time.time() + 30
            while len(copies(app)) <= seq and time.time() < end:
                time.sleep(0.0005)
            srv.kill()
            left = pending(app)
            print("kill %d: copy there %s; still waiting: %s" % (seq + 1, len(copies(app)) > seq, left))
            if left and len(copies(app)) > seq:
                hits += 1
        # Received files a power cut could leave, besides the spares the kills left: named
        # ahead and never filled, or filled in part (shorter than recorded, or other bytes than
        # checked). None was answered: the start-up removes them and delivers none.
        inbound = app.sub("SMTPIN")
        kept_spares = [n for n in os.listdir(inbound) if qe.is_spare(os.path.join(inbound, n))]
        envelope = "QN-Sealed-Message 1\r\nSender=load@far.test\r\nRcpt=%s\r\nSession=1\r\n" % rcpt
        cut_text = "Subject: cut\r\n\r\nbody of a cut one\r\n"
        planted = {
            "qn50000009001.rcv": "",
            "qn50000009002.rcv": envelope + "Length=%d\r\nCheck=0123456789abcdef\r\n\r\n%s" % (
                len(cut_text) + 40, cut_text),
            "qn50000009003.rcv": envelope + "Length=%d\r\nCheck=0123456789abcdef\r\n\r\n%s" % (
                len(cut_text), cut_text),
        }
        for name, text in planted.items():
            with open(os.path.join(inbound, name), "w", newline="") as f:
                f.write(text)
        srv = qe.Server(build, app).start()
        srv.wait_smtp(180)
        def received_files():
            return [n for n in os.listdir(inbound) if n.lower().endswith(".rcv")]
        qe.wait_for(lambda: not received_files(), timeout=30, step=0.05)
        left_in = received_files()
        qe.check(not left_in, "the start-up removed unfinished received files (%d spares from the kills): %s" % (
            len(kept_spares), left_in))
        want = {(0, seq, ACCOUNT) for seq in range(KILLS)}
        qe.wait_for(lambda: want <= set(sc.delivered(app)) and not pending(app) and not sc.leftovers(app),
                    timeout=60, step=0.1)
        counts = sc.delivered(app)
        qe.check(set(counts) == want, "every message is in the mailbox (%d of %d)" % (len(counts), len(want)))
        qe.check(all(n == 1 for n in counts.values()),
                 "none twice: %s" % sorted(k for k, n in counts.items() if n > 1))
        qe.check(len(copies(app)) == KILLS, "no copy of an unfinished file: %d copies" % len(copies(app)))
        qe.check(not sc.leftovers(app) and not pending(app), "nothing left behind: %s" % (sc.leftovers(app) +
                                                                                        pending(app)))
        qe.check(hits > 0, "%d of %d kills came while the copy's source still waited" % (hits, KILLS))
        if qe.FAILURES:
            os.environ["QN_KEEP_E2E"] = "1"
        return qe.exit_code()
    finally:
        if srv:
            srv.stop()
        app.remove()


if __name__ == "__main__":
    sys.exit(main())
