#!/usr/bin/env python3
"""1,000 concurrent TCP connections to the SMTP port of a server started on a
throw-away application directory: the time until every connection has been
accepted (its greeting or its close arrived), whether the loop stayed
responsive meanwhile (a PROCNOW.SEM dropped during the storm is answered by
the next five-second poll), and the server's resident memory before and after.
Connections are opened at most BACKLOG at a time beyond those already
greeted (all stay open until the end): the listeners' backlog is 100, and a
burst past it has its SYNs dropped and retried by the clients' back-off (1, 3,
7, 15 s ...), which measures the kernel rather than the server. --burst opens
all at once anyway. Not run by CI.
Usage: accept_bench.py BUILD_DIR [connections] [--burst]"""
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BACKLOG = 100   # the listeners' backlog


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def wait_for(path, text, seconds):
    until = time.time() + seconds
    while time.time() < until:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    args = [a for a in sys.argv[2:] if not a.startswith("--")]
    burst = "--burst" in sys.argv
    count = int(args[0]) if args else 1000
    in_flight_max = count if burst else BACKLOG
    program = os.path.join(build, "apps", "quillon")
    app = tempfile.mkdtemp(prefix="qn_accept_bench_") + "/"
    port = free_port()
    with open(app + "QUILLON.INI", "w") as f:
        f.write("[Domain]\r\nDomainName=example.com\r\nDomainIp=127.0.0.1\r\nBindToIp=Yes\r\n")
        f.write(f"[Ports]\r\nSmtpIn={port}\r\nPopIn=0\r\nImapIn=0\r\n")
        f.write("[Sessions]\r\nMaxInboundSmtp=5000\r\nMaxPendingPerClient=0\r\n")
    os.symlink(os.path.join(build, "userdb", "libqnuser.so"), app + "libqnuser.so")
    log = app + "LOGS/QUILLON.LOG"
    server = subprocess.Popen([program, "--app-dir", app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(log, "linked to Quillon using the SMTP protocol", 30):
            print("server did not start")
            return 1
        time.sleep(0.5)
        before = rss_kb(server.pid)

        sel = selectors.DefaultSelector()
        socks = []
        t0 = time.perf_counter()
        answered = 0
        opened = 0
        storm_marked = False
        deadline = time.time() + 60
        while answered < count and time.time() < deadline:
            while opened < count and opened - answered < in_flight_max:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                sel.register(s, selectors.EVENT_READ)
                socks.append(s)
                opened += 1
            if not storm_marked:
                open(app + "PROCNOW.SEM", "w").write("Proc Now!")
                storm_marked = True
            for key, _ in sel.select(timeout=1):
                try:
                    key.fileobj.recv(512)   # the greeting, or the close of a refused session
                except OSError:
                    pass
                sel.unregister(key.fileobj)
                answered += 1
        accepted = time.perf_counter() - t0
        for s in socks:
            s.close()
        responsive = wait_for(log, "PROCNOW.SEM semaphore found", 10)
        time.sleep(2)
        after = rss_kb(server.pid)
        print(f"connections answered: {answered}/{count} in {accepted:.3f} s"
              f" ({'burst' if burst else f'at most {BACKLOG} waiting'}; all kept open)")
        print(f"loop responsive (PROCNOW.SEM answered during the storm): {'yes' if responsive else 'no'}")
        print(f"RSS before: {before} kB, after: {after} kB")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(app, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
