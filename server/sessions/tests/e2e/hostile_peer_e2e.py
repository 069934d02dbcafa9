#!/usr/bin/env python3
"""A hostile receiving host, reached through a test DNS server: it answers
the outbound session with an endless multi-line greeting, one endless line,
and a greeting that drips a byte a second. Each session must end within its
bound having read and logged little, the message must stay queued (unlocked)
for a later run, the server must go on serving local clients, and once the
host behaves the message is delivered.

Usage: hostile_peer_e2e.py <build dir>. Exit 77 (skip) without python3-dnslib
(Debian's, for /usr/bin/python3)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = qe.DEFAULT_DOMAIN
check = qe.check
# The reply time-out of the test's settings ([Timeouts] Protocol, seconds).
PROTOCOL_SECONDS = 4
CLOSED_LINE = "SMTP session abnormally terminated"


class HostileHost(qe.FakePeer):
    """An SMTP host on loopback whose behaviour is switched by the test:
    "lines" (endless 220- lines of 500 characters), "line" (one endless line),
    "drip" (a byte a second) or "good" (a plain dialogue that takes the
    message). Keeps (mode, seconds connected, bytes sent) per connection."""

    def __init__(self):
        self.mode = "good"
        self.started = 0
        self.sessions = []
        self.messages = []
        super().__init__()

    def accept_args(self):
        return (self.mode,)

    def serve(self, conn, mode):
        self.started += 1
        start, sent = time.monotonic(), 0
        try:
            if mode == "good":
                self._good(conn)
            else:
                chunk = {"lines": b"220-" + b"x" * 496 + b"\r\n", "line": b"220 " + b"y" * 4092}.get(mode)
                if mode == "drip":
                    conn.sendall(b"220-")
                    sent = 4
                while True:
                    if chunk is None:
                        time.sleep(1)
                        conn.sendall(b"z")
                        sent += 1
                    else:
                        conn.sendall(chunk)
                        sent += len(chunk)
                    # Bounds this test itself should the client never stop reading.
                    if sent > 64 * 1024 * 1024 or time.monotonic() - start > 120:
                        break
        except OSError:
            pass
        finally:
            conn.close()
            self.sessions.append((mode, time.monotonic() - start, sent))

    def _good(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 far.test ready\r\n")
        while True:
            line = f.readline(1024)
            if not line:
                return
            verb = line[:4].upper()
            if verb == b"DATA":
                conn.sendall(b"354 go ahead\r\n")
                text = b""
                while not text.endswith(b"\r\n.\r\n"):
                    more = f.readline(65536)
                    if not more:
                        return
                    text += more
                self.messages.append(text)
                conn.sendall(b"250 stored\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            elif verb == b"EHLO":
                conn.sendall(b"250-far.test\r\n250 SIZE 1000000\r\n")
            else:
                conn.sendall(b"250 ok\r\n")


def queue_message(app, number, subject):
    remote = app.sub("REMOTEQ")
    os.makedirs(remote, exist_ok=True)
    path = os.path.join(remote, "qn50%09d.msg" % number)
    with open(path, "w", newline="") as f:
        f.write("X-Return-Path: joe@%s\r\nX-Quillon-Deliver-To: user@far.test\r\nFrom: joe@%s\r\n"
                "To: user@far.test\r\nSubject: %s\r\n\r\nHello.\r\n" % (DOMAIN, DOMAIN, subject))
    return path


def log_lines(app):
    return app.log_text().splitlines()


def main():
    build = qe.build_dir()
    dns = qe.Dns({("far.test", "MX"): [("mx.far.test", 10)], ("mx.far.test", "A"): [("127.0.0.1", 0)]})
    host = HostileHost()
    app = qe.AppDir(build, {
        # Only the test starts remote runs (PROCREM.SEM), not the queue timer.
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No", "TimerInterval": "60"},
        "Ports": {"SmtpOut": host.port, "Dns": dns.port},
        "Timeouts": {"Dns": "3", "ARecord": "3", "Connect": "10", "Protocol": str(PROTOCOL_SECONDS)},
        "Retry": {"MinutesToQueue": "60"},
    })
    app.add_account("joe")
    srv = qe.Server(build, app)
    try:
        srv.start()
        srv.wait_smtp()
        path = queue_message(app, 1, "after the hostile host")
        for mode, what in (("lines", "an endless multi-line greeting"), ("line", "one endless line"),
                           ("drip", "a greeting that drips a byte a second")):
            host.mode = mode
            sessions_before, started_before = len(host.sessions), host.started
            closed_before = app.log_text().count(CLOSED_LINE)
            lines_before = len(log_lines(app))
            app.touch("PROCREM.SEM")
            if mode == "drip":
                check(qe.wait_for(lambda: host.started > started_before, 30), "drip: the host is reached")
                check(qe.greets(app.smtp_port, b"220"), "drip: the server greets a local client meanwhile")
            check(qe.wait_for(lambda: len(host.sessions) > sessions_before, 60), "%s: the session ends" % what)
            ended = host.sessions[sessions_before:]
            check(all(m == mode for m, _, _ in ended), "%s: the host saw only its own sessions" % what)
            # The drip may only run its reply time-out, plus the five-second tick that notices it
            # and room for a busy machine.
            bound = PROTOCOL_SECONDS + 15 if mode == "drip" else 20
            check(all(secs < bound for _, secs, _ in ended),
                  "%s: each session ended within %d s (%r)" % (what, bound, [round(s, 1) for _, s, _ in ended]))
            # What the host could write includes the sockets' buffers on both sides.
            check(all(sent < 16 * 1024 * 1024 for _, _, sent in ended),
                  "%s: little was taken from the host (%r bytes)" % (what, [b for _, _, b in ended]))
            check(qe.wait_for(lambda: app.log_text().count(CLOSED_LINE) > closed_before, 20),
                  "%s: the session's closing line is logged" % what)
            grown = log_lines(app)[lines_before:]
            check(len(grown) < 60 * len(ended) and sum(len(x) for x in grown) < 20000 * len(ended),
                  "%s: the log grew by a few lines (%d lines, %d bytes)"
                  % (what, len(grown), sum(len(x) for x in grown)))
            check(qe.wait_for(lambda: os.path.exists(path) and not os.path.exists(path[:-4] + ".lck"), 60),
                  "%s: the message stays queued, unlocked" % what)
            check(qe.greets(app.smtp_port, b"220"), "%s: the server still greets a local client" % what)
        log = app.settled_log()
        for why in ("runs past", "longer than 512 characters",
                    "did not end within %d seconds" % PROTOCOL_SECONDS):
            check(why in log, "the log says why a session ended: %r" % why)
        check("y" * 600 not in log and "x" * 600 not in log, "no peer line is logged longer than its cut")

        host.mode = "good"
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: host.messages, 60), "once the host behaves the message is delivered")
        check(qe.wait_for(lambda: not os.path.exists(path), 20), "the delivered message leaves the queue")
        check(any(b"Subject: after the hostile host" in m for m in host.messages), "it is the queued message")
    finally:
        srv.stop()
        host.close()
        dns.stop()
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
