#!/usr/bin/env python3
"""The engine loop's own cost per accepted SMTP message: a server on a
throw-away application directory (the settings of smtp_accept_bench.py: no
local delivery run after the sessions) takes COUNT messages from SESSIONS
parallel clients (with --deliver: to an account, each message delivered to its
mailbox after its session, as a site runs); the loop thread's CPU time is read from
/proc/<pid>/task/<tid>/stat and schedstat before and after. With --strace the
loop thread's system calls are counted by name (strace -c on that thread
only; --strace @OUT lists its write() calls with their files instead); with
--perf a call-graph profile of the loop thread is recorded (QN_PERF_CALLGRAPH:
perf's --call-graph, default fp; dwarf,16384 gives whole stacks through libc,
for loop_phases.py; QN_PERF_EVENTS: the event sampled (one in 29) instead of CPU
time, e.g. a uprobe on malloc to see where allocations come from). With
--callgrind the server runs under valgrind's callgrind and the loop thread's
instructions a message are counted: slow, but the same from run to run where
CPU time on a shared machine moves by a tenth, so two builds can be told apart
by a few per cent (the profile of the counted run is left in OUT).
With --reference the same run measures bench/ref_receiver (a minimal C epoll
receiver whose workers fsync each message, and with --deliver a mailbox copy)
instead of the server: this machine's floor for the same traffic.

usage: loop_cost.py BUILD_DIR [--count 2000] [--sessions 20] [--size 4096]
                    [--strace OUT] [--perf OUT.data] [--callgrind OUT] [--console] [--deliver] [--smtp-source] [--system-mailbox]
                    [--reference]
Headless, as a service runs, unless --console.
Use a build without sanitizers (make bench style, Release)."""
import argparse
import glob
import os
import signal
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "store", "tests", "e2e"))
import store_common as c  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "delivery", "tests", "e2e"))
import delivery_common as dc  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SMTP_SOURCE = False


def thread_cpu(pid, tid):
    """(user+system seconds from stat, seconds on the processor from schedstat, user seconds)."""
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])   # utime, stime (fields 14 and 15)
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        ns = int(f.read().split()[0])
    return ticks / TICK, ns / 1e9, int(fields[11]) / TICK



def process_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def find_reference(build_dir):
    """The minimal receiver of a bench build (<build>/bench/ref_receiver), or None."""
    path = os.path.join(build_dir, "bench", "ref_receiver")
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


def reference_command(ref, app, port, deliver):
    return [ref, str(port), app + "spool"] + (["--mailbox", app + "mailbox"] if deliver else [])


def start_reference(cmd, app):
    with open(app + "server.out", "ab") as log:
        return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)


def start_under_callgrind(server, app, out, cmd=None):
    env = dict(os.environ, QUILLON_HOME=app)
    for k in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    for old in glob.glob(out + "*"):
        os.remove(old)
    with open(app + "server.out", "ab") as log:
        return subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=yes"] + os.environ.get("QN_CALLGRIND_ARGS", "").split() + [
                                 "--callgrind-out-file=" + out] + (cmd or [server, "--app-dir", app]),
                                env=env, stdout=log, stderr=subprocess.STDOUT)


def loop_instructions(pid, out):
    """Dumps the counts since instrumentation was turned on; the loop thread's file ends in -01."""
    subprocess.run(["callgrind_control", "--dump", str(pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["callgrind_control", "--instr=off", str(pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dumps = sorted(f for f in glob.glob(out + ".*-01") if os.path.getsize(f) > 0)
    if not dumps:
        raise RuntimeError("no callgrind dump of the loop thread beside " + out)
    with open(dumps[-1]) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + dumps[-1])


def loop_thread(pid):
    # The engine's loop is the process's main thread (every worker is started from it).
    return pid


def send_smtp_source(port, count, sessions, size, to):
    """Postfix's smtp-source: a new connection for every message, as the shared harness sends."""
    t0 = time.time()
    r = subprocess.run(["smtp-source", "-s", str(sessions), "-m", str(count), "-l", str(size), "-f", "s@far.test",
                        "-t", to, "127.0.0.1:%d" % port], capture_output=True, text=True)
    return count if r.returncode == 0 else 0, time.time() - t0, ([r.stderr.strip()] if r.returncode else [])


def send(port, count, sessions, size, to="a@d.test"):
    if SMTP_SOURCE:
        return send_smtp_source(port, count, sessions, size, to)
    body = "Subject: loop\r\n\r\n" + ("x" * 76 + "\r\n") * max(1, (size - 17) // 78)
    per = count // sessions
    errors = []

    def one():
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
                s.ehlo()
                for _ in range(per):
                    if s.mail("s@far.test")[0] != 250 or s.rcpt(to)[0] not in (250, 251):
                        errors.append("MAIL/RCPT refused")
                        s.rset()
                        continue
                    code, _ = s.data(body)
                    if code != 250:
                        errors.append("DATA answered %d" % code)
        except (OSError, smtplib.SMTPException) as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(sessions)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return per * sessions - len(errors), time.time() - t0, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--strace")
    ap.add_argument("--perf")
    ap.add_argument("--callgrind")
    ap.add_argument("--system-mailbox", action="store_true",
                    help="with --deliver: the server's own account has its folder, as on a site that got command mail")
    ap.add_argument("--console", action="store_true", help="with the console on an offscreen display")
    ap.add_argument("--deliver", action="store_true", help="to an account, delivered after each session")
    ap.add_argument("--smtp-source", action="store_true", help="Postfix's smtp-source as the client (a connection a message)")
    ap.add_argument("--reference", action="store_true", help="bench/ref_receiver instead of the server")
    ap.add_argument("--accounts", type=int, default=0, help="with --deliver: this many more accounts on the site")
    args = ap.parse_args()
    global SMTP_SOURCE
    SMTP_SOURCE = args.smtp_source
    server = find_reference(args.build) if args.reference else c.find_server(args.build)
    if not server:
        print("no", "ref_receiver" if args.reference else "server program", "in", args.build)
        return 1
    port = c.free_port()
    to = "a@d.test"
    ref_cmd = None
    if args.reference:
        app = tempfile.mkdtemp(prefix="qn_ref_") + "/"
        ref_cmd = reference_command(server, app, port, args.deliver)
        if args.deliver:
            to = "reader@" + dc.DOMAIN
    elif args.deliver:
        app = dc.make_app_dir(args.build, port, c.free_port(), "[Startup]\nSMTP=Yes\nPOP=No\nIMAP=No\n")
        accounts = dc.Accounts(app)
        os.makedirs(accounts.add("reader", "Bench Reader"), exist_ok=True)
        for i in range(args.accounts):
            accounts.add("user%05d" % i, "Site User %05d" % i)
        if args.system_mailbox:
            os.makedirs(app + "USERS/" + dc.DOMAIN + "/Quillon/", exist_ok=True)
        to = "reader@" + dc.DOMAIN
    else:
        app = c.make_app_dir(port)
    if args.callgrind:
        proc = start_under_callgrind(server, app, args.callgrind, ref_cmd)
    elif ref_cmd:
        proc = start_reference(ref_cmd, app)
    else:
        proc = c.start_server(server, app, console=args.console)
    tracer = None
    try:
        if not c.wait_port(port):
            print("the server does not answer SMTP")
            return 1
        send(port, args.sessions * 5, args.sessions, args.size, to)   # warm-up: caches, spare files, threads
        time.sleep(1.0)
        tid = loop_thread(proc.pid)
        if args.strace:
            # QN_TRACE: the calls to list (@OUT; default write); QN_TRACE_ALL: every thread.
            who = ["-f", "-p", str(proc.pid)] if os.environ.get("QN_TRACE_ALL") else ["-p", str(tid)]
            tracer = subprocess.Popen((["strace", "-y", "-ttt", "-s", os.environ.get("QN_TRACE_STRSIZE", "32")] + (["-k"] if os.environ.get("QN_TRACE_STACK") else []) + ["-e", os.environ.get("QN_TRACE", "trace=write"), "-o", args.strace[1:]] + who
                                       if args.strace.startswith("@") else ["strace", "-c", "-S", "calls", "-o", args.strace] + who),
                                      stderr=subprocess.DEVNULL)
        elif args.perf:
            tracer = subprocess.Popen((["perf", "stat", "-e", os.environ.get("QN_PERF_EVENTS", "raw_syscalls:sys_enter"), "-t", str(tid), "-o", args.perf[1:]]
                                       if args.perf.startswith("@") else
                                       ["perf", "record", "-q", "--call-graph", os.environ.get("QN_PERF_CALLGRAPH", "fp")] +
                                       (["-c", "29", "-e", os.environ["QN_PERF_EVENTS"]] if os.environ.get("QN_PERF_EVENTS") else []) + (["-p", str(proc.pid)] if os.environ.get("QN_PERF_ALL") else ["-t", str(tid)]) + ["-o", args.perf]),
                                      stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        if tracer:
            time.sleep(1.0)
        if args.callgrind:
            subprocess.run(["callgrind_control", "--instr=on", str(proc.pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stat0, sched0, user0, all0 = *thread_cpu(proc.pid, tid), process_cpu(proc.pid)
        done, elapsed, errors = send(port, args.count, args.sessions, args.size, to)
        stat1, sched1, user1, all1 = *thread_cpu(proc.pid, tid), process_cpu(proc.pid)
        if tracer:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
            tracer = None
        print("%d KB, %d sessions: %d messages in %.2f s (%.0f msg/s)%s" %
              (args.size // 1024, args.sessions, done, elapsed, done / elapsed,
               ("   %d failures, first: %s" % (len(errors), errors[0])) if errors else ""))
        print("loop thread CPU per message: %.1f us (stat: utime+stime, of which user %.1f), %.1f us (schedstat); "
              "whole process %.1f us" % ((stat1 - stat0) / done * 1e6, (user1 - user0) / done * 1e6,
                                         (sched1 - sched0) / done * 1e6, (all1 - all0) / done * 1e6))
        if args.strace:
            print("strace -c of the loop thread in", args.strace, "(divide by %d messages)" % done)
        if args.callgrind:
            loop_ir = loop_instructions(proc.pid, args.callgrind)
            print("loop thread instructions per message: %.0f" % (loop_ir / done))
        return 0 if not errors else 1
    finally:
        if tracer:
            tracer.kill()
        c.cleanup(proc, app)


if __name__ == "__main__":
    sys.exit(main())
