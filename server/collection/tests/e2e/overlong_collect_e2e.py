#!/usr/bin/env python3
"""Roundfetch from a POP3 server of the test's own whose second message runs
past the size its LIST gave: once far past it and then ending, once never
ending. Either way that message stays on the server with a log line and one
notice, the messages before and after it are collected exactly once, and
their deletions are committed by a QUIT (when the message never ends, over a
second connection). A server whose greeting drips a byte a second is left
after the reply time-out.

usage: overlong_collect_e2e.py <build dir>
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

LOCAL = "a.test"
KEY = "CollectKey"
PASSWORD = "popsecret1"
NOTICE = "Collected mailbox holds a message that cannot be collected"
# The reply time-out of the test's settings ([Timeouts] Protocol, seconds).
PROTOCOL_SECONDS = 4


def message(subject):
    return ("From: far@far.test\r\nTo: alice@%s\r\nSubject: %s\r\n\r\nHello.\r\n" % (LOCAL, subject)).encode()


class FakePop(qe.FakePop):
    """A maildrop whose second message is announced as 100 bytes: "big" sends
    1.5 MB for it, "endless" never ends it, "drip" never finishes its greeting."""

    def __init__(self, mode):
        self.mode = mode
        super().__init__([("a1", message("first")), ("b2", None), ("c3", message("third"))])

    def greet(self, conn):
        if self.mode != "drip":
            return super().greet(conn)
        conn.sendall(b"+OK")
        start = time.monotonic()
        while time.monotonic() - start < 60:
            time.sleep(1)
            conn.sendall(b"z")
        return False

    def size(self, uidl, text):
        return 100 if text is None else len(text)

    def retr(self, conn, uidl, text):
        if text is not None:
            return super().retr(conn, uidl, text)
        conn.sendall(b"+OK\r\n")
        chunk = b"y" * 1000 + b"\r\n"
        sent = 0
        while self.mode == "endless" or sent < 3 * 512 * 1024:
            conn.sendall(chunk)
            sent += len(chunk)
        conn.sendall(b".\r\n")
        return True


def run(build, mode):
    pop = FakePop(mode)
    app = qe.roundfetch_site(build, pop.port, PROTOCOL_SECONDS, KEY, PASSWORD, LOCAL, "qn_overlong_")
    srv = qe.Server(build, app)
    try:
        srv.start()
        srv.wait_smtp()
        app.touch("PROCREM.SEM")
        check = qe.check
        if mode == "drip":
            check(qe.wait_for(lambda: pop.durations, 40), "drip: the session ends")
            # The reply time-out, plus the five-second tick that notices it and room for a busy machine.
            check(pop.durations and pop.durations[0] < PROTOCOL_SECONDS + 15,
                  "drip: within its bound (%r s)" % [round(d, 1) for d in pop.durations])
            check(qe.wait_for(lambda: "did not end within %d seconds" % PROTOCOL_SECONDS in app.log_text(), 20),
                  "drip: the log says why")
            check(pop.connections == 1, "drip: no second connection")
            return
        check(qe.wait_for(lambda: [u for u, _ in pop.box] == ["b2"], 90),
              "%s: the messages around it were deleted at a QUIT (%r)" % (mode, [u for u, _ in pop.box]))
        check(qe.wait_for(lambda: qe.stored_copies(app, b"Subject: first") == 1 and
                          qe.stored_copies(app, b"Subject: third") == 1, 30),
              "%s: the first and the third were collected once each" % mode)
        check(qe.stored_copies(app, b"yyyyyyyyyy") == 0, "%s: nothing of the second is kept" % mode)
        check(pop.commands.count("RETR 2") == 1 and "DELE 2" not in pop.commands,
              "%s: the second was asked for once and never deleted" % mode)
        check(pop.connections == (2 if mode == "endless" else 1),
              "%s: %d connection(s)" % (mode, pop.connections))
        # The log reaches its file on the five-second tick.
        check(qe.wait_for(lambda: "Message 2 runs past" in app.log_text() and "left on the server" in app.log_text(),
                          20), "%s: the log says why" % mode)
        check(qe.wait_for(lambda: qe.stored_copies(app, NOTICE.encode()) == 1, 30),
              "%s: one notice tells about the message left" % mode)
    finally:
        srv.stop()
        pop.stop()
        qe.keep_if_failed(app)


def main():
    build = qe.build_dir()
    for mode in ("big", "endless", "drip"):
        run(build, mode)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
