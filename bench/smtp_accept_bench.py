#!/usr/bin/env python3
"""SMTP messages accepted per second and the latency of the 250 after DATA,
for 4 KB and 100 KB messages with 1 and 20 parallel clients, against a
server on a throw-away application directory (every 250 means the message
is durably on disk: the work file and its envelope are fsynced before it).
The local queue is left alone meanwhile (no local delivery runs).
Usage: smtp_accept_bench.py BUILD_DIR [seconds per case]."""
import os
import smtplib
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "store", "tests", "e2e"))
import store_common as c  # noqa: E402


def client(port, body, until, latencies, errors, lock):
    mine, failed = [], []
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
            s.ehlo()
            while time.time() < until:
                if s.mail("s@far.test")[0] != 250 or s.rcpt("a@d.test")[0] not in (250, 251):
                    failed.append("MAIL/RCPT refused")
                    s.rset()
                    continue
                t0 = time.perf_counter()
                code, _ = s.data(body)
                if code == 250:
                    mine.append(time.perf_counter() - t0)
                else:
                    failed.append("DATA answered %d" % code)
    except (OSError, smtplib.SMTPException) as e:
        failed.append(repr(e))
    with lock:
        latencies.extend(mine)
        errors.extend(failed)


def run(port, size, clients, seconds):
    body = "Subject: bench\r\n\r\n" + ("x" * 76 + "\r\n") * (size // 78)
    latencies, errors, lock = [], [], threading.Lock()
    until = time.time() + seconds
    threads = [threading.Thread(target=client, args=(port, body, until, latencies, errors, lock))
               for _ in range(clients)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    lat = sorted(latencies) or [0.0]
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    print("%6d KB %3d clients: %8.1f msg/s %7.2f MB/s   250 latency median %6.2f ms  p99 %6.2f ms%s" %
          (size // 1024, clients, len(latencies) / elapsed, len(latencies) * len(body) / elapsed / 1e6,
           statistics.median(lat) * 1000, p99 * 1000,
           ("   %d failures, first: %s" % (len(errors), errors[0])) if errors else ""))
    return not errors and latencies


def main():
    server = c.need_server()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    port = c.free_port()
    app = c.make_app_dir(port)
    proc = c.start_server(server, app)
    try:
        if not c.wait_port(port):
            print("the server does not answer SMTP")
            return 1
        ok = True
        for size in (4 * 1024, 100 * 1024):
            for clients in (1, 20):
                ok = bool(run(port, size, clients, seconds)) and ok
        return 0 if ok else 1
    finally:
        c.cleanup(proc, app)


if __name__ == "__main__":
    sys.exit(main())
