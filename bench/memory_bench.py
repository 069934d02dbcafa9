#!/usr/bin/env python3
"""Peak resident memory of the server for very large messages.

Three cases, each on a fresh server (its peak, VmHWM, is read from
/proc/<pid>/status once the message is in the mailbox, and its resident
memory, VmRSS, after start-up for the base):

  smtp-lines    a message of --smtp-mb MB in ordinary 78-character lines from
                an unauthenticated sender, by SMTP to a local account
  smtp-oneline  a message of --oneline-mb MB whose body is one line, by SMTP
  collected     a message of --collect-mb MB whose body is one line, collected
                by Roundfetch from a POP3 server of the bench's own

The bound the server keeps: its peak stays under --bound-mb MB above its
base, whatever the size of the message. Exit 1 when a case passes it.

usage: memory_bench.py <build dir> [--smtp-mb 300] [--oneline-mb 100]
                       [--collect-mb 250] [--bound-mb 64] [--cases ...]
Run it against a Release build (make bench, or RelWithDebInfo): sanitizers
keep freed memory aside and would measure themselves.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "a.test"
KEY = "BenchKey"
PASSWORD = "popsecret1"
LINE = b"x" * 76 + b"\r\n"
CHUNK_LINES = 8192


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mailbox_bytes(mail_dir):
    total = 0
    try:
        for n in os.listdir(mail_dir):
            if not n.startswith("."):
                total = max(total, os.path.getsize(os.path.join(mail_dir, n)))
    except OSError:
        pass
    return total


def body_chunks(megabytes, one_line):
    """The body in pieces of about 640 KB: lines, or one line without end."""
    left = megabytes * 1024 * 1024
    piece = LINE * CHUNK_LINES
    if one_line:
        piece = b"y" * len(piece)
    while left > 0:
        chunk = piece[:left]
        left -= len(chunk)
        yield chunk
    yield b"\r\n"


def smtp_send(port, megabytes, one_line):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    f = s.makefile("rb")

    def reply():
        while True:
            line = f.readline()
            if not line or line[3:4] != b"-":
                return line

    def say(text, want):
        s.sendall(text)
        r = reply()
        if not r.startswith(want):
            raise RuntimeError("%r answered %r" % (text, r))

    reply()
    say(b"EHLO bench.test\r\n", b"250")
    say(b"MAIL FROM:<far@far.test>\r\n", b"250")
    say(b"RCPT TO:<alice@%s>\r\n" % DOMAIN.encode(), b"250")
    say(b"DATA\r\n", b"354")
    s.sendall(b"From: far@far.test\r\nTo: alice@%s\r\nSubject: large\r\n\r\n" % DOMAIN.encode())
    for chunk in body_chunks(megabytes, one_line):
        s.sendall(chunk)
    say(b".\r\n", b"250")
    s.sendall(b"QUIT\r\n")
    s.close()


class BigPop(qe.FakePop):
    """A maildrop of one large message, sent in pieces."""

    def __init__(self, megabytes):
        self.megabytes = megabytes
        head = b"From: far@far.test\r\nTo: alice@%s\r\nSubject: collected\r\n\r\n" % DOMAIN.encode()
        self.head = head
        super().__init__([("big1", head)])

    def size(self, uidl, text):
        return len(self.head) + self.megabytes * 1024 * 1024 + 2

    def retr(self, conn, uidl, text):
        conn.sendall(b"+OK\r\n" + self.head)
        for chunk in body_chunks(self.megabytes, True):
            conn.sendall(chunk)
        conn.sendall(b".\r\n")
        return True


def measure(build, case, megabytes, timeout):
    pop = BigPop(megabytes) if case == "collected" else None
    if pop:
        app = qe.roundfetch_site(build, pop.port, 60, KEY, PASSWORD, DOMAIN, "qn_membench_")
    else:
        app = qe.AppDir(build, domain=DOMAIN, prefix="qn_membench_")
        app.add_account("alice")
    mail_dir = app.mail_dir("alice")
    srv = qe.Server(build, app)
    try:
        srv.start()
        srv.wait_smtp()
        time.sleep(1)
        base = status_kb(srv.proc.pid, "VmRSS")
        start = time.monotonic()
        if pop:
            app.touch("PROCREM.SEM")
        else:
            smtp_send(app.smtp_port, megabytes, case == "smtp-oneline")
        want = megabytes * 1024 * 1024
        delivered = qe.wait_for(lambda: mailbox_bytes(mail_dir) >= want, timeout, 0.2)
        seconds = time.monotonic() - start
        peak = status_kb(srv.proc.pid, "VmHWM")
        return base, peak, seconds, bool(delivered)
    finally:
        srv.stop()
        if pop:
            pop.stop()
        app.remove()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--smtp-mb", type=int, default=300)
    ap.add_argument("--oneline-mb", type=int, default=100)
    ap.add_argument("--collect-mb", type=int, default=250)
    ap.add_argument("--bound-mb", type=int, default=64)
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--cases", nargs="*", default=["smtp-lines", "smtp-oneline", "collected"])
    args = ap.parse_args()
    sizes = {"smtp-lines": args.smtp_mb, "smtp-oneline": args.oneline_mb, "collected": args.collect_mb}
    over = False
    print("| case | message | base RSS | peak RSS (VmHWM) | peak - base | within %d MB | seconds |" % args.bound_mb)
    print("|---|---:|---:|---:|---:|---|---:|")
    for case in args.cases:
        base, peak, seconds, delivered = measure(args.build, case, sizes[case], args.timeout)
        grown = (peak - base) / 1024.0
        ok = delivered and grown <= args.bound_mb
        over = over or not ok
        print("| %s | %d MB | %.1f MB | %.1f MB | %.1f MB | %s | %.1f |"
              % (case, sizes[case], base / 1024.0, peak / 1024.0, grown,
                 ("yes" if ok else "NO") if delivered else "not delivered", seconds))
        sys.stdout.flush()
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
