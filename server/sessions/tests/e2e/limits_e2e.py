#!/usr/bin/env python3
"""Nobody locked out: one client address holding many connections, clients
trickling a byte at a time, the descriptor limit reached, the IMAP session
limit, and new mail refused at MAIL FROM while the disk is low. Runs the
built server on loopback; every wait is bounded.

Usage: limits_e2e.py <build dir>."""
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

check = qe.check


dial = qe.dial


first_line = qe.first_line


def closed_within(s, seconds):
    """Seconds until the server closed s, or None when it stayed open that long."""
    start = time.time()
    s.settimeout(0.5)
    while time.time() - start < seconds:
        try:
            if s.recv(4096) == b"":
                return time.time() - start
        except socket.timeout:
            continue
        except OSError:
            return time.time() - start
    return None


def greets(port, prefix, source="127.0.0.1"):
    s = dial(port, source)
    ok = first_line(s).startswith(prefix)
    s.close()
    return ok


def open_served(port, n, prefix):
    """n connections all greeted with prefix, or None (all closed again). A
    probe's session may still be ending on the server: the caller retries."""
    held = [dial(port) for _ in range(n)]
    if all(first_line(s).startswith(prefix) for s in held):
        return held
    for s in held:
        s.close()
    return None


def flood(app):
    """MaxInboundSmtp 10: one address gets 5 sessions, the others still get in."""
    port = app.smtp_port
    held = qe.wait_for(lambda: open_served(port, 5, b"220"), 60, 0.3)
    check(held is not None, "five sessions from one address are served")
    held = held or []
    extra = dial(port)
    line = first_line(extra)
    check(line.startswith(b"421 Too many connections from your address (6)"), "the sixth is refused: %r" % line)
    extra.close()
    other = dial(port, "127.0.0.3")
    line = first_line(other)
    check(line.startswith(b"220"), "another address is still served: %r" % line)
    other.close()
    held.pop().close()
    again = qe.wait_for(lambda: greets(port, b"220"), 60, 0.2)
    check(again, "a place freed by its own client is given again")
    for s in held:
        s.close()


def imap_limit(app):
    """[Sessions] MaxInboundImap: the third IMAP session of two allowed is refused."""
    held = qe.wait_for(lambda: open_served(app.imap_port, 2, b"* OK"), 60, 0.3)
    check(held is not None, "two IMAP sessions served")
    held = held or []
    extra = dial(app.imap_port)
    line = first_line(extra)
    check(line.startswith(b"* BYE Too many sessions"), "the third IMAP session is refused: %r" % line)
    for s in held + [extra]:
        s.close()


def slow_clients(app):
    """A command or a message trickling in a byte at a time is cut off in time."""
    s = dial(app.smtp_port)
    first_line(s)
    s.settimeout(2)
    start = time.time()
    closed = None
    while time.time() - start < 40:
        try:
            s.send(b"N")
        except OSError:
            closed = time.time() - start
            break
        if closed_within(s, 1) is not None:
            closed = time.time() - start
            break
    check(closed is not None and closed >= 3, "a command sent a byte a second is cut off (after %s s)" % closed)
    s.close()

    s = dial(app.smtp_port)
    first_line(s)
    s.sendall(b"HELO slow.test\r\nMAIL FROM:<x@remote.test>\r\nRCPT TO:<joe@%s>\r\nDATA\r\n" % app.domain.encode())
    got = b""
    s.settimeout(5)
    while got.count(b"\n") < 4:
        got += s.recv(512)
    check(got.rstrip().endswith(b"Enter mail, end with <CRLF>.<CRLF>"), "DATA accepted")
    start = time.time()
    closed = None
    while time.time() - start < 40:
        try:
            s.send(b"x\r\n")   # each line resets the idle time, not the bound on the whole text
        except OSError:
            closed = time.time() - start
            break
        if closed_within(s, 1) is not None:
            closed = time.time() - start
            break
    check(closed is not None and closed >= 5, "message text trickling in is cut off (after %s s)" % closed)
    s.close()


def low_disk(build):
    app = qe.AppDir(build, {"Disk": {"LowDiskThreshold": "999999999999"}})
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            s = dial(app.smtp_port)
            first_line(s)
            s.sendall(b"HELO c.test\r\n")
            first_line(s)
            s.sendall(b"MAIL FROM:<x@remote.test>\r\n")
            line = first_line(s)
            check(line.startswith(b"452 "), "MAIL FROM on a low disk: 452 before any text is sent (%r)" % line)
            s.close()
    finally:
        app.remove()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptor_limit(build):
    """At the descriptor limit the listener rests: no spinning, a few log
    lines, and service again once descriptors are free."""
    if not shutil.which("prlimit"):
        print("SKIP descriptor limit: no prlimit")
        return
    # One address opens them all: no per-address bound may stop it first.
    app = qe.AppDir(build, {"Sessions": {"MaxInboundSmtp": "1000", "MaxPendingPerClient": "0"}})
    clients = []
    try:
        with qe.Server(build, app, wrap=["prlimit", "--nofile=96:96", "--"]) as srv:
            srv.wait_smtp()
            for _ in range(150):
                try:
                    clients.append(dial(app.smtp_port, timeout=2))
                except OSError:
                    break
            before = cpu_seconds(srv.proc.pid)
            time.sleep(3)
            used = cpu_seconds(srv.proc.pid) - before
            check(used < 1.5, "out of descriptors the server does not spin (%.2f s CPU in 3 s)" % used)
            log = app.settled_log()
            pauses = log.count("Accepting paused")
            check(1 <= pauses <= 10, "the pause is logged once per pause (%d lines)" % pauses)
            # Each client reads what it was sent before it closes: an unread
            # greeting would turn the close into a reset, and while no
            # descriptor is left the sanitizer's own probe of the session
            # reporting it fails (a false report).
            for s in clients:
                s.settimeout(0.05)
                try:
                    s.recv(512)
                except OSError:
                    pass
                s.close()
            clients = []
            ok = qe.wait_for(lambda: greets(app.smtp_port, b"220"), 30, 0.5)
            check(ok, "served again once descriptors are free")
            check(srv.alive(), "the server runs on")
    finally:
        for s in clients:
            s.close()
        app.remove()


def log_flood(build):
    """[Logs] ServerLog 5 (5,000 bytes): a flood of sessions never takes the
    log, nor its .old file, past the limit by more than one line."""
    app = qe.AppDir(build, {"Logs": {"ServerLog": "5", "Adjusted": "Yes"}})
    line_max = 25 + 225 + 2   # stamp, the longest text kept, CR LF
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            paths = [app.sub("LOGS", "QUILLON.LOG"), app.sub("LOGS", "QUILLON.old"),
                     app.sub("QUILLON.LOG"), app.sub("QUILLON.old")]
            largest, rolled = 0, False
            for i in range(150):
                s = dial(app.smtp_port)
                first_line(s)
                s.sendall(b"HELO flood%d.test\r\nNOOP\r\nQUIT\r\n" % i)
                s.settimeout(5)
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
                s.close()
                for p in paths:
                    # The server may roll the log over between two looks.
                    try:
                        largest = max(largest, os.path.getsize(p))
                    except FileNotFoundError:
                        continue
                    rolled = rolled or p.endswith(".old")
            check(rolled, "the flood rolled the log over")
            check(largest <= 5000 + line_max, "the log stays within its limit and one line (%d bytes)" % largest)
    finally:
        app.remove()


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Sessions": {"MaxInboundSmtp": "10", "MaxInboundImap": "2", "MaxImapPerClient": "5"},
                            "Timeouts": {"SmtpCommand": "6", "SmtpData": "8"}})
    app.add_account("joe")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            flood(app)
            srv.wait_imap()
            imap_limit(app)
            slow_clients(app)
    finally:
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()
    low_disk(build)
    log_flood(build)
    descriptor_limit(build)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
