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
import base64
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


def scramble(value):
    data = bytes((b + ord(KEY[i % len(KEY)])) & 0xFF for i, b in enumerate(value.encode()))
    return base64.b64encode(data).decode()


def texts_under(root, skip=("LOGS", "SMTPIN")):
    """The contents of the files below root that stay put (work directories skipped)."""
    out = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x not in skip]
        for n in names:
            try:
                out.append(qe.read(os.path.join(d, n)))
            except OSError:
                pass
    return out


def message(subject):
    return ("From: far@far.test\r\nTo: alice@%s\r\nSubject: %s\r\n\r\nHello.\r\n" % (LOCAL, subject)).encode()


class FakePop(qe.FakePeer):
    """A maildrop of (uidl, text, announced size); "big" sends 1.5 MB for a
    message announced as 100 bytes, "endless" never ends it. Deletions count
    only at QUIT, as RFC 1939 has it."""

    def __init__(self, mode):
        self.mode = mode
        self.box = [("a1", message("first")), ("b2", None), ("c3", message("third"))]
        self.connections = 0
        self.durations = []
        self.commands = []
        super().__init__(backlog=4)

    def _size(self, text):
        return 100 if text is None else len(text)

    def serve(self, conn):
        self.connections += 1
        box, deleted = list(self.box), set()
        f = conn.makefile("rb")
        start = time.monotonic()
        try:
            if self.mode == "drip":
                conn.sendall(b"+OK")
                while time.monotonic() - start < 60:
                    time.sleep(1)
                    conn.sendall(b"z")
                return
            conn.sendall(b"+OK ready\r\n")
            while True:
                line = f.readline(1024)
                if not line:
                    return
                words = line.decode("latin-1").split()
                verb = words[0].upper() if words else ""
                self.commands.append(" ".join(words))
                n = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
                if verb in ("USER", "PASS", "NOOP"):
                    conn.sendall(b"+OK\r\n")
                elif verb == "STAT":
                    conn.sendall(b"+OK %d %d\r\n" % (len(box), sum(self._size(t) for _, t in box)))
                elif verb == "UIDL":
                    conn.sendall(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (i + 1, u.encode()) for i, (u, _) in
                                                      enumerate(box)) + b".\r\n")
                elif verb == "LIST":
                    conn.sendall(b"+OK %d %d\r\n" % (n, self._size(box[n - 1][1])))
                elif verb == "RETR":
                    text = box[n - 1][1]
                    conn.sendall(b"+OK\r\n")
                    if text is not None:
                        conn.sendall(text + b".\r\n")
                        continue
                    chunk = b"y" * 1000 + b"\r\n"
                    sent = 0
                    while self.mode == "endless" or sent < 3 * 512 * 1024:
                        conn.sendall(chunk)
                        sent += len(chunk)
                    conn.sendall(b".\r\n")
                elif verb == "DELE":
                    deleted.add(box[n - 1][0])
                    conn.sendall(b"+OK\r\n")
                elif verb == "QUIT":
                    self.box = [m for m in self.box if m[0] not in deleted]
                    conn.sendall(b"+OK bye\r\n")
                    return
                else:
                    conn.sendall(b"-ERR\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            self.durations.append(time.monotonic() - start)

    def stop(self):
        self.close()


def run(build, mode):
    pop = FakePop(mode)
    app = qe.AppDir(build, {
        "Domain": {"TimerInterval": "60"},
        "Ports": {"PopOut": pop.port},
        "Timeouts": {"Connect": "10", "Protocol": str(PROTOCOL_SECONDS)},
        "Special": {"ScrambleKeyFile": "site.key"},
    }, domain=LOCAL, prefix="qn_overlong_")
    with open(app.sub("site.key"), "w") as f:
        f.write(KEY + "\n")
    app.add_account("alice", EnableRoundfetch=True)
    with open(app.sub("roundfetch.dat"), "w", newline="\r\n") as f:
        f.write("# Roundfetch Settings\nalice, 127.0.0.1, box, %s, Yes, Yes\n" % scramble(PASSWORD))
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
        def with_text(marker):
            return [t for t in texts_under(app.path) if marker in t]
        check(qe.wait_for(lambda: len(with_text(b"Subject: first")) == 1 and len(with_text(b"Subject: third")) == 1,
                          30), "%s: the first and the third were collected once each" % mode)
        check(not with_text(b"yyyyyyyyyy"), "%s: nothing of the second is kept" % mode)
        check(pop.commands.count("RETR 2") == 1 and "DELE 2" not in pop.commands,
              "%s: the second was asked for once and never deleted" % mode)
        check(pop.connections == (2 if mode == "endless" else 1),
              "%s: %d connection(s)" % (mode, pop.connections))
        # The log reaches its file on the five-second tick.
        check(qe.wait_for(lambda: "Message 2 runs past" in app.log_text() and "left on the server" in app.log_text(),
                          20), "%s: the log says why" % mode)
        check(qe.wait_for(lambda: len(with_text(NOTICE.encode())) == 1, 30),
              "%s: one notice tells about the message left" % mode)
    finally:
        srv.stop()
        pop.stop()
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()


def main():
    build = qe.build_dir()
    for mode in ("big", "endless", "drip"):
        run(build, mode)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
