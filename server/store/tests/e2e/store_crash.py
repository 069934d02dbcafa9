#!/usr/bin/env python3
"""Crash test: 20 clients send while the server is killed with SIGKILL at
random moments and started again, several times. At the end every message
that got its 250 is in each of its recipients' mailboxes exactly once, no
message is there twice, and nothing the server owns is left half done
(delivery and store records, temp files, lock companions).

Each message carries a unique Subject so it can be found again; every fifth
one goes to two recipients. Bounded: each phase has a deadline.

Usage: store_crash.py <build dir>. Fails when the build has no server program.
QN_CRASH_KILLS (default 3) and QN_CRASH_SECONDS (seconds of load per round,
default 4) tune it."""
import os
import random
import re
import signal
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

SENDERS = 20
KILLS = int(os.environ.get("QN_CRASH_KILLS", "3"))
ROUND_SECONDS = float(os.environ.get("QN_CRASH_SECONDS", "4"))
ACCOUNTS = ["ann", "ben", "cid"]
SUBJECT = re.compile(rb"\r\nSubject: crash-(\d+)-(\d+)\r\n")


class Load:
    """The senders: each sends one message per connection until stopped; a
    refused or broken connection (the server is down) is simply retried."""

    def __init__(self, port):
        self.port = port
        self.acked = {}          # (sender, seq) -> recipients, once the 250 came back
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(k,)) for k in range(SENDERS)]

    def run(self, k):
        seq = 0
        while not self.stop.is_set():
            seq += 1
            rcpts = ["%s@%s" % (ACCOUNTS[seq % len(ACCOUNTS)], qe.DEFAULT_DOMAIN)]
            if seq % 5 == 0:
                rcpts.append("%s@%s" % (ACCOUNTS[(seq + 1) % len(ACCOUNTS)], qe.DEFAULT_DOMAIN))
            try:
                with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
                    s.sendmail("load@far.test", rcpts,
                               "Subject: crash-%d-%d\r\n\r\nbody of %d-%d\r\n" % (k, seq, k, seq))
                    with self.lock:
                        self.acked[(k, seq)] = rcpts
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def delivered(app):
    """(sender, seq, account) -> copies found in the mailboxes."""
    counts = {}
    for account in ACCOUNTS:
        for path in qe.files(app.mail_dir(account)):
            try:
                m = SUBJECT.search(b"\r\n" + qe.header_of(path).encode("latin-1") + b"\r\n")
            except OSError:
                continue
            if m:
                key = (int(m.group(1)), int(m.group(2)), account)
                counts[key] = counts.get(key, 0) + 1
    return counts


def leftovers(app):
    found = []
    dirs = [app.sub(d) for d in ("LOCALQ", "REMOTEQ", "BADMSGS", "SMTPIN")] + \
        [d for a in ACCOUNTS for d in app.record_dirs(a)]
    for d in dirs:
        if not os.path.isdir(d):
            continue
        for n in os.listdir(d):
            low = n.lower()
            if low.startswith(".qn-delivery.") or low.startswith(".qn-store.") or ".tmp" in low or \
                    (low.endswith(".lck") and low not in ("poplock.lck", "imap.lck", "qlock.lck")):
                found.append(os.path.join(d, n))
            # Received messages not yet stored, or an envelope whose message is gone.
            if d == app.sub("SMTPIN") and (low.endswith(".rcv") or low.endswith(".env")) and \
                    not qe.is_spare(os.path.join(d, n)):
                found.append(os.path.join(d, n))
    return found


def cut_batch(app):
    """Records a kill left while their batched removal sync was due: store
    records whose work file and envelope are gone, delivery records whose
    queue file is gone. The start-up must settle both without a second copy."""
    inbound = app.sub("SMTPIN")
    held = {n.lower().rsplit(".", 1)[0] for n in os.listdir(inbound)} if os.path.isdir(inbound) else set()
    store = delivery = 0
    for d in [app.sub(q) for q in ("LOCALQ", "REMOTEQ")]:
        for n in os.listdir(d) if os.path.isdir(d) else []:
            if n.lower().startswith(".qn-store."):
                work = n[len(".qn-store."):].rsplit(".", 1)[0].lower()
                if work.rsplit(".", 1)[0] not in held:
                    store += 1
    local = {n.lower() for n in os.listdir(app.sub("LOCALQ"))} if os.path.isdir(app.sub("LOCALQ")) else set()
    for d in [d for a in ACCOUNTS for d in app.record_dirs(a)]:
        for n in os.listdir(d) if os.path.isdir(d) else []:
            low = n.lower()
            if low.startswith(".qn-delivery.l.") and low.endswith(".dlv") and \
                    low[len(".qn-delivery.l."):-len(".dlv")] not in local:
                delivery += 1
    return store, delivery


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "Yes", "POP": "No", "IMAP": "No"},
                            "Advanced": {"ProcLQAfterSmtp": "Yes"}}, prefix="qn_crash_e2e_")
    for a in ACCOUNTS:
        app.add_account(a)
    srv = qe.Server(build, app).start()
    load = Load(app.smtp_port)
    try:
        srv.wait_smtp()
        load.start()
        rnd = random.Random(int(os.environ.get("QN_CRASH_SEED", str(int(time.time())))))
        for kill in range(KILLS):
            time.sleep(rnd.uniform(ROUND_SECONDS / 2, ROUND_SECONDS * 1.5))
            with load.lock:
                before = len(load.acked)
            srv.kill()
            store, delivery = cut_batch(app)
            print("kill %d after %d acknowledged messages; left by cut batches: %d store records, "
                  "%d delivery records" % (kill + 1, before, store, delivery))
            time.sleep(rnd.uniform(0.1, 0.5))
            srv = qe.Server(build, app).start()
            srv.wait_smtp(180)
        time.sleep(ROUND_SECONDS)
        load.finish()
        acked = dict(load.acked)
        if len(acked) < 100:
            qe.fail("only %d messages acknowledged" % len(acked))
        want = {(k, seq, r.split("@")[0]) for (k, seq), rcpts in acked.items() for r in rcpts}

        def settled():
            counts = delivered(app)
            # The records go with the batched sync that follows the last removals.
            return want <= set(counts) and not qe.files(app.sub("LOCALQ")) and not leftovers(app)
        qe.wait_for(settled, timeout=120, step=0.5)
        counts = delivered(app)
        missing = sorted(want - set(counts))
        twice = sorted(k for k, n in counts.items() if n > 1)
        # The queue counters' hint is written through a temp file on the engine's
        # tick: one seen for a moment is no leftover, one that stays is.
        left = [] if missing or qe.wait_for(lambda: not leftovers(app), timeout=5, step=0.2) else leftovers(app)
        print("acknowledged %d messages (%d copies); delivered %d copies; missing %d; twice %d; leftovers %d"
              % (len(acked), len(want), sum(counts.values()), len(missing), len(twice), len(left)))
        if missing:
            print("missing:", missing[:20])
        if twice:
            print("delivered more than once:", twice[:20])
        if left:
            print("left behind:", left[:20])
        if missing or twice or left:
            os.environ["QN_KEEP_E2E"] = "1"
            return 1
        print("PASS")
        return 0
    finally:
        load.finish()
        srv.stop()
        app.remove()


if __name__ == "__main__":
    sys.exit(main())
