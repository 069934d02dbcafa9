#!/usr/bin/env python3
"""Ten IMAP clients on one 10,000-message mailbox at once, against this
server and against Dovecot (the shared harness's peers/dovecot-up, filled
with the same messages by fill-maildir). Each client is its own process:
LOGIN, SELECT INBOX, then for --seconds a mix of what a phone and a desktop
client send on one account, chosen by a seeded random walk that is the same
for both servers:

  25 % NOOP                                              (idle checks)
  20 % UID FETCH <uid> (FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])
  15 % UID FETCH <uid> BODY.PEEK[]                       (opening a message)
  15 % UID STORE <uid> +FLAGS / -FLAGS (\\Flagged)
  10 % UID FETCH <last 50> (UID FLAGS)                   (a quick resync)
   5 % STATUS INBOX (MESSAGES UNSEEN UIDNEXT)
   5 % UID SEARCH UNSEEN
   5 % APPEND a small message, then UID STORE \\Deleted and EXPUNGE of it

Figures: commands per second of all clients together, and the slowest
single command (with its name). Rounds alternate between the servers.

usage: imap_multi_bench.py <build directory> <bench harness folder>
          [--messages 10000] [--clients 10] [--seconds 30] [--runs 3] [--keep]
Needs root (dovecot-up). Use a build without sanitizers (e.g. RelWithDebInfo).
The peer runs under $BENCH_SCRATCH (default here /var/tmp/mailbench-imap-multi,
so that another run of the harness is left alone).
"""
import argparse
import imaplib
import multiprocessing
import os
import random
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER, PASSWORD = "bench", "benchpass"
MIX = [("NOOP", 25), ("FETCH header", 20), ("FETCH body", 15), ("STORE", 15), ("FETCH resync", 10),
       ("STATUS", 5), ("SEARCH", 5), ("APPEND+EXPUNGE", 5)]


def small_message(n, client):
    return ("From: client%d@example.org\r\nTo: bench@example.test\r\nSubject: note %d\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <c%d-%d@example.org>\r\n\r\nA short note.\r\n"
            % (client, n, client, n)).encode()


def client(host, port, user, password, seed, seconds, messages, out):
    rnd = random.Random(seed)
    names = [n for n, _ in MIX]
    weights = [w for _, w in MIX]
    c = imaplib.IMAP4(host, port, timeout=120)
    c.login(user, password)
    c.select("INBOX")
    count, slowest, slowest_name, errors, appended = 0, 0.0, "", 0, 0
    end = time.monotonic() + seconds
    started = time.monotonic()
    while time.monotonic() < end:
        name = rnd.choices(names, weights)[0]
        uid = str(rnd.randint(1, messages))
        steps = []
        if name == "NOOP":
            steps.append(lambda: c.noop())
        elif name == "FETCH header":
            steps.append(lambda: c.uid("FETCH", uid, "(FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])"))
        elif name == "FETCH body":
            steps.append(lambda: c.uid("FETCH", uid, "(BODY.PEEK[])"))
        elif name == "STORE":
            op = rnd.choice(["+FLAGS.SILENT", "-FLAGS.SILENT"])
            steps.append(lambda: c.uid("STORE", uid, op, "(\\Flagged)"))
        elif name == "FETCH resync":
            steps.append(lambda: c.uid("FETCH", "%d:*" % max(1, messages - 50), "(UID FLAGS)"))
        elif name == "STATUS":
            steps.append(lambda: c.status("INBOX", "(MESSAGES UNSEEN UIDNEXT)"))
        elif name == "SEARCH":
            steps.append(lambda: c.uid("SEARCH", None, "UNSEEN"))
        else:
            appended += 1
            note = small_message(appended, seed)
            steps.append(lambda: c.append("INBOX", None, None, note))
        for i, step in enumerate(steps):
            t = time.monotonic()
            typ, data = step()
            took = time.monotonic() - t
            count += 1
            if typ != "OK":
                errors += 1
            if took > slowest:
                slowest, slowest_name = took, name
            if name == "APPEND+EXPUNGE" and typ == "OK":
                got = re.search(rb"APPENDUID \d+ (\d+)", data[0] or b"")
                if got:
                    for extra in (lambda: c.uid("STORE", got.group(1).decode(), "+FLAGS.SILENT", "(\\Deleted)"),
                                  lambda: c.expunge()):
                        t = time.monotonic()
                        typ, _ = extra()
                        took = time.monotonic() - t
                        count += 1
                        errors += typ != "OK"
                        if took > slowest:
                            slowest, slowest_name = took, name
    elapsed = time.monotonic() - started
    c.logout()
    out.put((count, elapsed, slowest, slowest_name, errors))


def load(host, port, user, password, clients, seconds, messages):
    """Commands per second of all clients, the slowest command in ms and its name, errors."""
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(host, port, user, password, 1000 + i, seconds, messages, out))
             for i in range(clients)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 600) for _ in procs]
    for p in procs:
        p.join(60)
    total = sum(r[0] for r in results)
    rate = total / max(r[1] for r in results)
    worst = max(results, key=lambda r: r[2])
    return rate, worst[2] * 1000.0, worst[3], sum(r[4] for r in results)


def warm(host, port, user, password):
    c = imaplib.IMAP4(host, port, timeout=600)
    c.login(user, password)
    c.select("INBOX")
    c.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])")
    c.logout()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the application directory")
    args = ap.parse_args()
    os.environ.setdefault("BENCH_SCRATCH", "/var/tmp/mailbench-imap-multi")
    build, harness = os.path.abspath(args.build), os.path.abspath(args.harness)
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"},
                            "Sessions": {"MaxImapPerClient": args.clients + 5}}, prefix="qn-multi-bench-")
    qe.fill_flat_mailbox(harness, app.add_account(USER, PASSWORD), args.messages, quiet=True)
    subprocess.run([os.path.join(harness, "peers", "dovecot-up"), "--fill", str(args.messages)], check=True,
                   stdout=subprocess.DEVNULL)
    rows = {"quillon": [], "dovecot": []}
    try:
        peer = qe.peer_env()
        targets = {"quillon": ("127.0.0.1", app.imap_port, USER, PASSWORD),
                   "dovecot": (peer["IMAP_HOST"], int(peer["IMAP_PORT"]), peer["MAIL_USER"], peer["MAIL_PASS"])}
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            for name, t in targets.items():
                warm(*t)
            for r in range(args.runs):
                for name in (["quillon", "dovecot"] if r % 2 == 0 else ["dovecot", "quillon"]):
                    rate, slowest, what, errors = load(*targets[name], args.clients, args.seconds, args.messages)
                    rows[name].append((rate, slowest))
                    print("RESULT imap_multi_%s round=%d cmds_per_s=%.0f slowest_ms=%.1f slowest=%s errors=%d"
                          % (name, r + 1, rate, slowest, what.replace(" ", "_"), errors))
                    sys.stdout.flush()
    finally:
        subprocess.run([os.path.join(harness, "peers", "dovecot-down")], stdout=subprocess.DEVNULL)
        if not args.keep:
            app.remove()
    ours, theirs = rows["quillon"], rows["dovecot"]
    ratios = [o[0] / t[0] for o, t in zip(ours, theirs)]
    slow_ratios = [t[1] / o[1] for o, t in zip(ours, theirs)]
    print("| figure | ours (median) | Dovecot (median) | ratio (median of rounds) |")
    print("|---|---:|---:|---:|")
    print("| %d clients, commands/s | %.0f | %.0f | %.2fx |" % (
        args.clients, statistics.median(o[0] for o in ours), statistics.median(t[0] for t in theirs),
        statistics.median(ratios)))
    print("| slowest command | %.1f ms | %.1f ms | %.2fx |" % (
        statistics.median(o[1] for o in ours), statistics.median(t[1] for t in theirs), statistics.median(slow_ratios)))


if __name__ == "__main__":
    main()
