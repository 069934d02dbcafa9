#!/usr/bin/env python3
"""APPEND of N messages (2 to 20 KB) with Python's imaplib, one after the
other on one connection, against this server and against Dovecot (the
shared harness's peers/dovecot-up). imaplib sends a literal and its line
end in two writes: a server whose socket delays small writes, or that only
acknowledges the literal late, makes each APPEND wait for the delayed ACK
(about 40 ms). Figures: seconds for all, milliseconds per APPEND (median,
99th percentile), client CPU seconds.

usage: imap_append_bench.py <build directory> <bench harness folder> [--messages 1000] [--only quillon|dovecot]
Needs root for the peer (dovecot-up). Use a build without sanitizers for
figures worth keeping; the peer runs under $BENCH_SCRATCH (default
/var/tmp/mailbench-append).
"""
import argparse
import imaplib
import os
import random
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER, PASSWORD = "bench", "benchpass"
RUN_LIMIT_S = 600


def message(n, rnd):
    size = int(2048 * (10 ** rnd.uniform(0, 1)))   # 2 to 20 KB
    head = ("From: sender%d@example.org\r\nTo: bench@example.test\r\nSubject: append %d\r\n"
            "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <a%d@example.org>\r\n\r\n" % (n, n, n))
    line = "the quick brown fox jumps over the lazy dog %d\r\n" % n
    return (head + line * max(1, (size - len(head)) // len(line))).encode()


def run(host, port, user, password, count):
    rnd = random.Random(1)
    texts = [message(n, rnd) for n in range(count)]
    c = imaplib.IMAP4(host, port, timeout=120)
    c.login(user, password)
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    took = []
    started = time.perf_counter()
    for text in texts:
        t = time.perf_counter()
        typ, data = c.append("INBOX", None, None, text)
        took.append(time.perf_counter() - t)
        if typ != "OK":
            raise SystemExit("APPEND answered %s %r" % (typ, data))
        if time.perf_counter() - started > RUN_LIMIT_S:
            break
    wall = time.perf_counter() - started
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    c.logout()
    took.sort()
    return {"count": len(took), "wall": wall, "median_ms": statistics.median(took) * 1000.0,
            "p99_ms": took[max(0, int(len(took) * 0.99) - 1)] * 1000.0,
            "cpu": cpu1.ru_utime - cpu0.ru_utime + cpu1.ru_stime - cpu0.ru_stime,
            "bytes": sum(len(t) for t in texts[:len(took)])}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--only", choices=["quillon", "dovecot"])
    args = ap.parse_args()
    os.environ.setdefault("BENCH_SCRATCH", "/var/tmp/mailbench-append")
    build, harness = os.path.abspath(args.build), os.path.abspath(args.harness)
    servers = ["quillon", "dovecot"] if not args.only else [args.only]
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, prefix="qn-append-bench-")
    app.add_account(USER, PASSWORD)
    try:
        with qe.DovecotPeer(harness, "dovecot" in servers) as peer, qe.Server(build, app) as srv:
            srv.wait_imap()
            targets = {"quillon": ("127.0.0.1", app.imap_port, USER, PASSWORD)}
            if "dovecot" in servers:
                targets["dovecot"] = peer.imap_target()
            for name in servers:
                r = run(*targets[name], args.messages)
                print("RESULT imap_append server=%s messages=%d bytes=%d wall_s=%.2f per_append_median_ms=%.2f "
                      "per_append_p99_ms=%.2f client_cpu_s=%.2f"
                      % (name, r["count"], r["bytes"], r["wall"], r["median_ms"], r["p99_ms"], r["cpu"]))
                sys.stdout.flush()
    finally:
        app.remove()


if __name__ == "__main__":
    main()
