#!/usr/bin/env python3
"""Crash test: clients send while the server is killed with SIGKILL; after a
restart every message that got a 250 is found in the queues. Each message
carries a unique Subject so it can be found again.

Usage: store_crash.py <build dir>. Fails when the build has no server program."""
import os
import signal
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_common as c  # noqa: E402

MESSAGES = int(os.environ.get("QN_CRASH_MESSAGES", "300"))
CLIENTS = 8


def sender(port, ids, acked, lock):
    for i in ids:
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
                # Counted as soon as DATA got its 250: a QUIT cut by the kill changes nothing.
                s.sendmail("s@far.test", ["a@d.test"], "Subject: crash-%06d\r\n\r\nbody\r\n" % i)
                with lock:
                    acked.add(i)
        except (OSError, smtplib.SMTPException):
            pass


def found_in_queues(app):
    found = set()
    for sub in ("LOCALQ", "REMOTEQ"):
        for f in c.queue_files(app, sub):
            try:
                header = c.header_of(f)
            except OSError:   # moved on while being read
                continue
            for line in header.split("\r\n"):
                if line.startswith("Subject: crash-"):
                    found.add(int(line[len("Subject: crash-"):]))
    return found


def main():
    server = c.need_server()
    port = c.free_port()
    app = c.make_app_dir(port)
    proc = c.start_server(server, app)
    try:
        if not c.wait_port(port):
            print("FAIL: the server does not answer SMTP on", port)
            return 1
        acked, lock = set(), threading.Lock()
        chunks = [list(range(k, MESSAGES, CLIENTS)) for k in range(CLIENTS)]
        threads = [threading.Thread(target=sender, args=(port, ch, acked, lock)) for ch in chunks]
        for t in threads:
            t.start()
        deadline = time.time() + 120
        while len(acked) < MESSAGES // 2 and proc.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if len(acked) < MESSAGES // 2:
            print("FAIL: only %d messages acknowledged (server %s)" %
                  (len(acked), "ended" if proc.poll() is not None else "stalled"))
            proc.kill()
            for t in threads:
                t.join()
            return 1
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for t in threads:
            t.join()
        pending = [n for n in os.listdir(app + "SMTPIN") if n.lower().endswith(".env")]
        print("killed with %d acknowledged messages still in the inbound directory" % len(pending))
        proc = c.start_server(server, app)
        if not c.wait_port(port):
            print("FAIL: the server did not come back")
            return 1
        # Acknowledged work files left in the inbound directory are stored at start-up.
        c.wait_for(lambda: acked <= found_in_queues(app), timeout=30)
        found = found_in_queues(app)
        lost = sorted(acked - found)
        print("acknowledged %d, found %d, lost %d%s" % (len(acked), len(found & acked), len(lost),
                                                       (": " + str(lost[:20])) if lost else ""))
        return 1 if lost else 0
    finally:
        c.cleanup(proc, app)


if __name__ == "__main__":
    sys.exit(main())
