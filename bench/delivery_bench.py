#!/usr/bin/env python3
"""Delivery benchmark against a running server built in <build dir>.

1. Throughput: N queue files (as the SMTP side writes them) are dropped into
   LOCALQ for one account, one SMTP message triggers the local-queue run, and
   the script times until every message is a mailbox file: messages per second.
   The goal is 1,000 a second.
2. Latency: M messages sent over SMTP one at a time; for each, the time from
   the 250 after DATA to the moment its mailbox file appears (median, p99).

Usage: delivery_bench.py <build dir> [--messages N] [--latency M]
Run it against a Release build (-DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF,
targets quillon and qn_userdb). Exits 77 while the server has no SMTP dialogue."""
import argparse
import os
import smtplib
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "delivery", "tests", "e2e"))
import delivery_common as c  # noqa: E402


THROUGHPUT_LIMIT = 180   # seconds the bulk run may take before the figure is reported as it stands
LATENCY_LIMIT = 60       # seconds one message may take to reach its mailbox


def count(d):
    try:
        return sum(1 for n in os.listdir(d) if n.lower().endswith(".msg"))
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--latency", type=int, default=200)
    args = ap.parse_args()
    build, server = c.need_server([sys.argv[0], args.build])
    smtp_port, pop_port = c.free_port(), c.free_port()
    app = c.make_app_dir(build, smtp_port, pop_port, "[Startup]\nSMTP=Yes\n")
    proc = None
    try:
        accounts = c.Accounts(app)
        bulk = accounts.add("bulk", "Bulk Reader")
        fast = accounts.add("fast", "Fast Reader")
        os.makedirs(bulk, exist_ok=True)
        os.makedirs(fast, exist_ok=True)
        proc = c.start_server(server, app)
        if not c.smtp_ready(smtp_port):
            print("SKIP: the server does not answer SMTP")
            return c.SKIP
        os.makedirs(app + "LOCALQ", exist_ok=True)
        for n in range(args.messages):
            c.queue_file(app, 500000000 + n, "bulk@" + c.DOMAIN, "bulk %d" % n)
        with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as s:
            start = time.perf_counter()
            s.sendmail("bench@remote.test", ["fast@" + c.DOMAIN], b"Subject: trigger\r\n\r\ngo\r\n")
        c.wait_for(lambda: count(bulk) >= args.messages, timeout=THROUGHPUT_LIMIT, step=0.01)
        took = time.perf_counter() - start
        done = count(bulk)
        print("throughput: %d of %d messages in %.2f s = %.0f messages/s (goal 1000/s)%s"
              % (done, args.messages, took, done / took, "" if done >= args.messages else " (time limit)"))

        latencies = []
        # One session per message: the local run follows the end of a session.
        for i in range(args.latency):
            before = count(fast)
            s = smtplib.SMTP("127.0.0.1", smtp_port, timeout=30)
            s.sendmail("bench@remote.test", ["fast@" + c.DOMAIN], ("Subject: lat %d\r\n\r\nx\r\n" % i).encode())
            t0 = time.perf_counter()   # sendmail returns on the 250 after DATA
            s.quit()
            if c.wait_for(lambda: count(fast) > before, timeout=LATENCY_LIMIT, step=0.0005):
                latencies.append((time.perf_counter() - t0) * 1000.0)
        if latencies:
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            print("250 -> mailbox file: median %.1f ms, p99 %.1f ms (%d messages)"
                  % (statistics.median(latencies), p99, len(latencies)))
    finally:
        c.cleanup(proc, app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
