#!/usr/bin/env python3
"""QNConfig's window against configuration servers that misbehave on
purpose: a flood of bytes without a line end, endless "+OK" lines, a server
dripping one byte at a time, one dripping whole lines of a download for
ever, one sending a download with a line far larger than any read, one
refusing the logon and closing at once, and one whose configuration names
a [Files] value outside the work folder. The window is driven offscreen by
remoteconfig_test_hostile_server, one process per case, so that each
process's peak memory is its own; every case must end in a clear message
(or, for the huge line, a complete download) with the process alive.

Usage: hostile_server_e2e.py <build dir>."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

HUGE_LINE = 150 * 1024 * 1024
# Above the window's own peak without a large download: the huge line may
# never be held in memory (a copy or two of it would be far more).
MEMORY_SLACK = 96 * 1024 * 1024


class Peer(qe.FakePeer):
    """Records the command lines the client sent; subclasses say what to send."""

    def __init__(self):
        self.lines = []
        super().__init__()

    def serve(self, conn):
        with conn:
            try:
                conn.settimeout(120)
                self.talk(conn, conn.makefile("rb"))
            except OSError:
                pass

    def command(self, f):
        line = f.readline(4096)
        if line:
            self.lines.append(line.rstrip(b"\r\n").decode("latin-1"))
        return line

    def logon(self, conn, f):
        """Greets and accepts VERS, USER and PASS; True when GETF followed."""
        conn.sendall(b"+OK d.test QNCONFIG interface ready\r\n")
        for _ in range(3):
            if not self.command(f):
                return False
            conn.sendall(b"+OK\r\n")
        return bool(self.command(f))

    def quit(self, conn, f):
        if self.command(f):
            conn.sendall(b"+OK bye\r\n")


class Flood(Peer):
    """Bytes without a line end, as fast as the client takes them."""
    def talk(self, conn, f):
        chunk = b"x" * 65536
        for _ in range(8192):
            conn.sendall(chunk)


class EndlessLines(Peer):
    """"+OK more" for ever: the logon goes through, the rest is the download."""
    def talk(self, conn, f):
        chunk = b"+OK more\r\n" * 6554
        for _ in range(8192):
            conn.sendall(chunk)


class Drip(Peer):
    """The greeting, one byte a second."""
    def talk(self, conn, f):
        for b in b"+OK d.test QNCONFIG interface ready\r\n" * 10:
            conn.sendall(bytes([b]))
            time.sleep(1)


class DripLines(Peer):
    """A download of whole lines, one every half second, that never ends."""
    def talk(self, conn, f):
        if not self.logon(conn, f):
            return
        conn.sendall(b"+ACCESS ADMINISTRATOR\r\n+FILE alias.dat 99999\r\n")
        for _ in range(600):
            conn.sendall(b"a=b\r\n")
            time.sleep(0.5)


class HugeLine(Peer):
    """A download whose one file is one line larger than any read."""
    def talk(self, conn, f):
        if not self.logon(conn, f):
            return
        conn.sendall(b"+ACCESS ADMINISTRATOR\r\n+FILE alias.dat %d\r\n" % (HUGE_LINE + 2))
        chunk = b"y" * (1024 * 1024)
        for _ in range(HUGE_LINE // len(chunk)):
            conn.sendall(chunk)
        conn.sendall(b"\r\n+CUT HERE\r\n.\r\n")
        self.quit(conn, f)


class RefuseAndClose(Peer):
    """A wrong password: "-ERR access denied", and the close right after it."""
    def talk(self, conn, f):
        conn.sendall(b"+OK d.test QNCONFIG interface ready\r\n")
        for _ in range(2):
            if not self.command(f):
                return
            conn.sendall(b"+OK\r\n")
        if not self.command(f):
            return
        conn.sendall(b"-ERR access denied\r\n")
        conn.shutdown(socket.SHUT_WR)
        while self.command(f):
            pass


class EscapingIni(Peer):
    """A configuration whose [Files] Alias leaves the work folder."""
    def __init__(self, name):
        self.name = name
        super().__init__()

    def talk(self, conn, f):
        if not self.logon(conn, f):
            return
        ini = b"[Domain]\r\nDomainName=d.test\r\n[Files]\r\nAlias=../../%s\r\n" % self.name.encode()
        conn.sendall(b"+ACCESS ADMINISTRATOR\r\n+FILE QUILLON.INI %d\r\n%s+CUT HERE\r\n.\r\n" % (len(ini), ini))
        self.quit(conn, f)


def drive(build, peer, env):
    """Runs the window test once against peer: (passed, peak bytes, output)."""
    exe = qe.program(build, "remoteconfig", "remoteconfig_test_hostile_server")
    full = dict(os.environ, QN_HOSTILE_E2E="1", QT_QPA_PLATFORM="offscreen", QN_BINARY_DIR=build,
                QN_HOSTILE_PORT=str(peer.port), **env)
    # The address sanitizer keeps freed memory (256 MB by default) before it
    # reuses it: a peak measured with it would count that, not the client.
    asan = full.get("ASAN_OPTIONS", "")
    full["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"

    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([exe, "--gtest_filter=HostileServer.*"], env=full, stdout=out,
                                stderr=subprocess.STDOUT)
        killer = threading.Timer(500, proc.kill)
        killer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode("latin-1", "replace")
    passed = proc.returncode == 0 and "[  PASSED  ] 1 test" in text
    return passed, usage.ru_maxrss * 1024, text


def main():
    build = qe.build_dir()
    if not os.path.exists(os.path.join(build, "remoteconfig", "remoteconfig_test_hostile_server")):
        qe.skip("the window test program is not built")
    if not os.path.exists(os.path.join(build, "apps", "libqnui.so")):
        qe.skip("no toolkit module")
    escape = "escape_alias_%d.dat" % os.getpid()
    cases = [
        # name, peer, environment, memory bounded against the first case
        ("wrong password, then the close", RefuseAndClose(),
         {"QN_HOSTILE_MESSAGE": "The server refused the logon: -ERR access denied"}, False),
        ("flood without a line end", Flood(),
         {"QN_HOSTILE_MESSAGE": "reply line is too long"}, True),
        ("endless +OK lines", EndlessLines(),
         {"QN_HOSTILE_MESSAGE": "larger than 33554432 bytes", "QN_HOSTILE_MAX_DOWNLOAD": str(32 << 20)}, True),
        ("drip of single bytes", Drip(),
         {"QN_HOSTILE_MESSAGE": "did not answer for 3 seconds", "QN_HOSTILE_IDLE_MS": "3000"}, False),
        ("drip of whole lines", DripLines(),
         {"QN_HOSTILE_MESSAGE": "not done within 8 seconds", "QN_HOSTILE_IDLE_MS": "3000",
          "QN_HOSTILE_SESSION_MS": "8000"}, False),
        ("one huge line", HugeLine(), {}, True),
        ("[Files] value outside the work folder", EscapingIni(escape),
         {"QN_HOSTILE_MESSAGE": "[Files] Alias", "QN_HOSTILE_EDITOR": "307"}, False),
    ]
    only = os.environ.get("QN_HOSTILE_ONLY", "")   # runs the cases whose name holds it (and the first)
    baseline = None
    try:
        for i, (name, peer, env, bounded) in enumerate(cases):
            if only and i > 0 and only not in name:
                continue
            passed, peak, text = drive(build, peer, env)
            if not qe.check(passed, "%s: the session ends as it should, the client alive" % name):
                print(text[-6000:])
            if baseline is None:
                baseline = peak
            if bounded:
                qe.check(peak < baseline + MEMORY_SLACK, "%s: memory bounded (peak %d MB, without the peer %d MB)"
                         % (name, peak >> 20, baseline >> 20))
            if isinstance(peer, RefuseAndClose):
                qe.check("QUIT" in peer.lines, "after the refusal the client sent QUIT (%s)" % peer.lines)
            if isinstance(peer, HugeLine):
                qe.check("QUIT" in peer.lines, "the huge download ended with QUIT (%s)" % peer.lines)
        qe.check(not any(os.path.exists(os.path.join(d, escape))
                         for d in (tempfile.gettempdir(), os.path.dirname(tempfile.gettempdir()))),
                 "nothing was written outside the work folder")
    finally:
        for _, peer, _, _ in cases:
            peer.close()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
