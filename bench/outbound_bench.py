#!/usr/bin/env python3
"""Outbound messages per second: the built quillon sends N queued messages
with 10 parallel outbound sessions to a local aiosmtpd sink (loopback, free
ports). Usage: /usr/bin/python3 bench/outbound_bench.py <build dir> [N]
(QN_QUILLON overrides the program). Timing runs from the first message the
sink receives to the last, so the semaphore poll does not count."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "sessions", "tests", "e2e"))
import outbound_e2e as e2e  # noqa: E402

SESSIONS = 10


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QN_BINARY_DIR", "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    quillon = os.environ.get("QN_QUILLON") or os.path.join(build, "apps", "quillon")
    sink = e2e.Sink()
    arrivals = []
    sink_messages = sink.messages

    class Timed(list):
        def append(self, item):
            arrivals.append(time.time())
            super().append(item)
    sink.messages = Timed(sink_messages)
    app = tempfile.mkdtemp(prefix="qn_outbench_")
    smtp_in = e2e.free_port()
    e2e.write_app_dir(app, e2e.free_port(), sink.port, smtp_in)
    e2e.set_ini(app, "Domain", "UseMXRecords", "No")
    e2e.set_ini(app, "Sessions", "MaxOutboundSmtp", str(SESSIONS))
    for n in range(count):
        e2e.queue_message(app, n + 1, "joe@%s" % e2e.DOMAIN, "user%d@[127.0.0.1]" % n, "bench %d" % n)
    proc = subprocess.Popen([quillon, "--app-dir", app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, QUILLON_HOME=app))
    try:
        time.sleep(2)
        e2e.poke(app)
        e2e.wait(lambda: len(sink.messages) >= count, 600)
        got = len(sink.messages)
        if got < 2:
            print("only %d of %d messages arrived" % (got, count))
            return 1
        seconds = max(arrivals[-1] - arrivals[0], 1e-6)
        print("%d messages, %d sessions: %.1f messages/s (%d arrived)" % (count, SESSIONS, (got - 1) / seconds, got))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        sink.controller.stop()
        shutil.rmtree(app, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
