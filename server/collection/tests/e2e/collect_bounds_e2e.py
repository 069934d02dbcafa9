#!/usr/bin/env python3
"""Roundfetch from POP3 servers of the test's own that break a bound of the
collector, one server a bound:

  stat       STAT claims 2,000,000,000 messages (and UIDL would list for ever)
  lines      UIDL lists more lines than STAT's count, without end
  bytes      UIDL lists long lines up to STAT's count: far more bytes than a listing may hold
  slow_list  UIDL lists a line now and then, never ending
  size       LIST announces the second message as 2,000,000,000 bytes
  slow_retr  RETR of the second message drips a line now and then, never ending

Each time the server is cut off (or the message is left on it) with a log
line that says why, the server process's memory stays bounded, nothing
collected is lost or collected twice, and a server cut off is tried again at
the next cycle. The greeting holds control bytes: they never reach the log.

usage: collect_bounds_e2e.py <build dir>
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

LOCAL = "a.test"
KEY = "CollectKey"
PASSWORD = "popsecret1"
PROTOCOL_SECONDS = 2
# What the server may grow to, sanitizers included; an unbounded listing takes gigabytes.
MEMORY_MAX_KB = 700 * 1024
# Bounded request loops: no fake server sends for longer than this.
SEND_SECONDS = 60


def message(subject):
    return ("From: far@far.test\r\nTo: alice@%s\r\nSubject: %s\r\n\r\nHello.\r\n" % (LOCAL, subject)).encode()


class FakePop(qe.FakePop):
    """A maildrop of three messages that breaks one bound its way (mode)."""

    def __init__(self, mode):
        self.mode = mode
        super().__init__([("a1", message("first")), ("b2", message("second")), ("c3", message("third"))])

    def greet(self, conn):
        conn.sendall(b"+OK ready \x1b[31mred\x00\r\n")
        return True

    def stat(self, box):
        return {"stat": 2000000000, "lines": 3, "bytes": 90000, "slow_list": 90000}.get(self.mode, len(box)), 300

    def size(self, uidl, text):
        return 2000000000 if self.mode == "size" and uidl == "b2" else len(text)

    def uidl(self, conn, box):
        if self.mode not in ("stat", "lines", "bytes", "slow_list"):
            return super().uidl(conn, box)
        # Sent until the client goes or the bound of the loop.
        conn.sendall(b"+OK\r\n")
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < SEND_SECONDS:
            if self.mode == "slow_list":
                n += 1
                conn.sendall(b"%d u%d\r\n" % (n, n))
                time.sleep(0.2)
                continue
            width = 490 if self.mode == "bytes" else 8
            if self.mode == "bytes" and n >= 90000:
                conn.sendall(b".\r\n")
                return
            chunk = b"".join(b"%d %s\r\n" % (i, (b"u%d" % i).ljust(width, b"x")) for i in range(n + 1, n + 101))
            n += 100
            conn.sendall(chunk)

    def retr(self, conn, uidl, text):
        if self.mode != "slow_retr" or uidl != "b2":
            return super().retr(conn, uidl, text)
        conn.sendall(b"+OK\r\n")
        start = time.monotonic()
        while time.monotonic() - start < SEND_SECONDS:
            conn.sendall(b"yyyyyyyyyy\r\n")
            time.sleep(0.3)
        return False


def peak_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# mode: (the log line that says why, whether the other messages are collected)
CASES = [
    ("stat", "more than the 100000 one collection lists", False),
    ("lines", "holds more lines than the 3 messages STAT reported", False),
    ("bytes", "The UIDL listing runs past 8388608 bytes", False),
    ("slow_list", "did not end within %d seconds" % (PROTOCOL_SECONDS * 4), False),
    ("size", "is announced as 2000000000 bytes", True),
    ("slow_retr", "Message 2 arrives too slowly; it is left on the server", True),
]


def run(build, mode, why, collects):
    check = qe.check
    pop = FakePop(mode)
    app = qe.roundfetch_site(build, pop.port, PROTOCOL_SECONDS, KEY, PASSWORD, LOCAL, "qn_bounds_")
    srv = qe.Server(build, app)
    try:
        srv.start()
        srv.wait_smtp()
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: why in app.log_text(), 90), "%s: the log says why (%s)" % (mode, why))
        check(qe.wait_for(lambda: pop.durations and len(pop.durations) == pop.connections, 30),
              "%s: the connections end" % mode)
        check(srv.alive(), "%s: the server runs on" % mode)
        peak = peak_kb(srv.proc.pid)
        check(0 < peak < MEMORY_MAX_KB, "%s: the server's memory stays bounded (%d kB at most)" % (mode, peak))
        log = app.settled_log()
        check("\x1b" not in log and "\x00" not in log and "ready ?[31mred" in log,
              "%s: the greeting's control bytes never reach the log" % mode)
        if mode == "stat":
            check("UIDL" not in pop.commands, "stat: no listing asked for")
        if not collects:
            check(not any(c.startswith(("RETR", "DELE")) for c in pop.commands),
                  "%s: nothing retrieved or deleted" % mode)
            check(len(pop.box) == 3, "%s: the maildrop is whole" % mode)
            # The next cycle tries again.
            before = pop.connections
            app.touch("PROCREM.SEM")
            check(qe.wait_for(lambda: pop.connections > before, 60), "%s: the next cycle connects again" % mode)
            return
        check(qe.wait_for(lambda: [u for u, _ in pop.box] == ["b2"], 90),
              "%s: the messages around the second were deleted at a QUIT (%r)" % (mode, [u for u, _ in pop.box]))
        check(qe.wait_for(lambda: qe.stored_copies(app, b"Subject: first") == 1 and qe.stored_copies(app, b"Subject: third") == 1,
                          30), "%s: the first and the third were collected once each" % mode)
        check(qe.stored_copies(app, b"Subject: second") == 0 and qe.stored_copies(app, b"yyyyyyyyyy") == 0,
              "%s: nothing of the second is kept" % mode)
        check("DELE 2" not in pop.commands, "%s: the second is never deleted" % mode)
        if mode == "size":
            check("RETR 2" not in pop.commands and pop.connections == 1, "size: the second is never asked for")
        else:
            check(pop.commands.count("RETR 2") == 1 and pop.connections == 2,
                  "slow_retr: a second connection collects past it (%d)" % pop.connections)
    finally:
        srv.stop()
        pop.stop()
        qe.keep_if_failed(app)


def main():
    build = qe.build_dir()
    only = sys.argv[2:] if len(sys.argv) > 2 else None
    for mode, why, collects in CASES:
        if only is None or mode in only:
            run(build, mode, why, collects)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
