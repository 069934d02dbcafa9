#!/usr/bin/env python3
"""POP3 benchmark: RETR throughput over a 10,000-message mailbox (messages
per second and MB/s) and STAT / LIST latency on that mailbox.

The server runs on a free loopback port in a scratch application directory;
the mailbox is filled directly with message files as local delivery stores
them (qn50000000001.msg ...).

usage: pop3_bench.py <quillon program> <libqnuser.so> [messages] [message bytes]
"""
import os
import poplib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "popimap", "tests", "e2e"))
import pop3_e2e as road  # noqa: E402  (account creation and the server's settings)


def fill_mailbox(mail_dir, count, size):
    body_line = b"x" * 70 + b"\r\n"
    for i in range(1, count + 1):
        head = b"From: bench@remote.test\r\nTo: %s\r\nSubject: message %d\r\n\r\n" % (road.ADDRESS.encode(), i)
        body = body_line * max(1, (size - len(head)) // len(body_line))
        with open(os.path.join(mail_dir, "qn50%09d.msg" % i), "wb") as f:
            f.write(head + body)


def logon(port):
    pop = poplib.POP3("127.0.0.1", port, timeout=120)
    pop.user(road.USER)
    pop.pass_(road.PASSWORD)
    return pop


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    program, userlib = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    work = tempfile.mkdtemp(prefix="qn-pop3-bench-")
    app = work + "/app/"
    mail_dir = app + "USERS/" + road.DOMAIN + "/" + road.USER + "/"
    os.makedirs(mail_dir)
    port = road.free_port()
    with open(app + "QUILLON.INI", "w", newline="") as f:
        f.write("[Domain]\r\nDomainName=%s\r\nDomainIP=127.0.0.1\r\n" % road.DOMAIN
                + "[Ports]\r\nPopIn=%d\r\nSmtpIn=%d\r\nImapIn=%d\r\nQNconfig=%d\r\n"
                % (port, road.free_port(), road.free_port(), road.free_port())
                + "[Startup]\r\nPOP=Yes\r\nSMTP=No\r\nIMAP=No\r\n"
                + "[Templates]\r\nRootMailPath=%sUSERS/$DOMAIN$/$MAILBOX$/\r\n" % app)
    road.create_account(userlib, app, mail_dir)
    fill_mailbox(mail_dir, count, size)
    log = open(work + "/server.log", "w")
    server = subprocess.Popen([program, "--app-dir", app], stdout=log, stderr=subprocess.STDOUT,
                              env=dict(os.environ, QUILLON_HOME=app))
    try:
        if not road.wait_for(lambda: road.greets(port, b"+OK"), 15):
            print("pop3_bench: the server does not answer POP3 on port %d" % port)
            return 1
        t0 = time.perf_counter()
        pop = logon(port)
        logon_s = time.perf_counter() - t0

        stat_ms, list_ms = [], []
        for _ in range(20):
            t = time.perf_counter()
            pop.stat()
            stat_ms.append((time.perf_counter() - t) * 1000)
            t = time.perf_counter()
            pop.list()
            list_ms.append((time.perf_counter() - t) * 1000)

        total_bytes = 0
        t = time.perf_counter()
        for n in range(1, count + 1):
            _, lines, octets = pop.retr(n)
            total_bytes += octets
        retr_s = time.perf_counter() - t
        pop.quit()

        print("POP3 mailbox: %d messages of %d bytes" % (count, size))
        print("  logon (lists the mail directory): %.1f ms" % (logon_s * 1000))
        print("  STAT latency: median %.3f ms, max %.3f ms" % (statistics.median(stat_ms), max(stat_ms)))
        print("  LIST latency: median %.1f ms, max %.1f ms" % (statistics.median(list_ms), max(list_ms)))
        print("  RETR: %.0f messages/s, %.2f MB/s (%d messages in %.2f s)"
              % (count / retr_s, total_bytes / retr_s / 1e6, count, retr_s))
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
