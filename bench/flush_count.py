#!/usr/bin/env python3
"""Counts the server's writes and flushes per message on the SMTP -> mailbox
road: the server runs under strace, one phase sends single messages to one
local account (each waits for its mailbox file), the other sends with 20
sessions at once. The trace lines of each phase are counted by call and by
where the file or directory lies (SMTPIN, LOCALQ, the mail folder, ...).

usage: flush_count.py <build directory> [--single 200] [--burst 1000] [--sessions 20] [--size 4096]
Needs strace; use a build without sanitizers.
"""
import argparse
import collections
import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

CALLS = "sendto,fsync,fdatasync,sync_file_range,syncfs,rename,renameat,renameat2,link,linkat,unlink,unlinkat," \
        "openat,write,pwrite64,writev,pwritev,fsetxattr,setxattr"
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(\w+)\((.*)$")
FD_PATH = re.compile(r"<([^>]*)>")


def message(i, size):
    head = "From: bench@d.test\r\nTo: bench@d.test\r\nSubject: flush %d\r\n\r\n" % i
    line = "x" * 70 + "\r\n"
    return head + line * max(1, (size - len(head)) // len(line))


def mail_files(folder):
    return sum(1 for n in os.listdir(folder) if n.lower().endswith(".msg"))


def wait_count(folder, n, timeout=120):
    end = time.time() + timeout
    while mail_files(folder) < n:
        if time.time() > end:
            qe.fail("only %d of %d messages arrived" % (mail_files(folder), n))
        time.sleep(0.0005)


def send_single(port, folder, count, size):
    base = mail_files(folder)
    for i in range(count):
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
            s.sendmail("bench@d.test", ["bench@d.test"], message(i, size))
        wait_count(folder, base + i + 1)


def send_burst(port, folder, count, sessions, size):
    base = mail_files(folder)
    per = count // sessions

    def one():
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
            for i in range(per):
                s.sendmail("bench@d.test", ["bench@d.test"], message(i, size))

    threads = [threading.Thread(target=one) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wait_count(folder, base + per * sessions)
    return per * sessions


def where(path, app):
    if not path.startswith(app):
        return "other"
    rel = path[len(app):]
    top = rel.split("/", 1)[0]
    if top == "USERS":
        return "mail folder"
    return top or "app"


def classify(call, args, app):
    paths = FD_PATH.findall(args)
    if call in ("write", "pwrite64", "writev", "pwritev") and (not paths or not paths[0].startswith("/")):
        return None  # sockets, pipes, eventfd
    if call == "openat" and "O_CREAT" not in args:
        return None
    if call in ("openat", "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "setxattr"):
        names = re.findall(r'"([^"]*)"', args)
        target = names[-1] if names else (paths[0] if paths else "")
        if paths and not target.startswith("/"):
            target = paths[-1].rstrip("/") + "/" + target
        return call, where(target, app)
    path = paths[0] if paths else ""
    kind = "dir" if os.path.isdir(path) else "file"
    if call in ("fsync", "fdatasync", "syncfs", "sync_file_range"):
        return "%s(%s)" % (call, kind), where(path, app)
    return call, where(path, app)


def count(trace, start, end, app):
    counts = collections.Counter()
    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t = float(m.group(2))
            if t < start or t > end or "resumed>" in line:
                continue
            key = classify(m.group(3), m.group(4), app)
            if key:
                counts[key] += 1
    return counts


def report(title, counts, n):
    print("\n%s (%d messages)" % (title, n))
    flushes = writes = 0
    for (call, place), c in sorted(counts.items()):
        print("  %-26s %-14s %8.2f / message" % (call, place, c / n))
        if call.startswith(("fsync", "fdatasync", "sync_file_range")):
            flushes += c
        if call in ("write", "pwrite64", "writev", "pwritev"):
            writes += c
    print("  flush calls %.2f / message, file writes %.2f / message" % (flushes / n, writes / n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--single", type=int, default=200)
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--keep-trace", help="copy the trace here")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    app = qe.AppDir(build, {"Startup": {"SMTP": "Yes", "POP": "No", "IMAP": "No"}}, prefix="qn-flush-")
    folder = app.add_account("bench")
    trace = tempfile.mktemp(prefix="qn-flush-", suffix=".trace")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp(timeout=120)
            tids = sorted(os.listdir("/proc/%d/task" % srv.proc.pid))
            tracer = subprocess.Popen(["strace", "-f", "-y", "-ttt", "-qq", "-s", "0", "-e", "trace=" + CALLS,
                                       "-o", trace] + [a for t in tids for a in ("-p", t)])
            time.sleep(1.0)  # attached
            send_single(app.smtp_port, folder, 5, args.size)  # warm-up
            time.sleep(0.5)
            t0 = time.time()
            send_single(app.smtp_port, folder, args.single, args.size)
            time.sleep(0.5)  # the store's last removals
            t1 = time.time()
            n = send_burst(app.smtp_port, folder, args.burst, args.sessions, args.size)
            time.sleep(0.5)
            t2 = time.time()
            tracer.terminate()
            tracer.wait()
        report("one message at a time, one local recipient", count(trace, t0, t1, app.path), args.single)
        report("%d sessions at once" % args.sessions, count(trace, t1, t2, app.path), n)
    finally:
        app.remove()
        if args.keep_trace and os.path.exists(trace):
            shutil.copy(trace, args.keep_trace)
        if os.path.exists(trace):
            os.remove(trace)


if __name__ == "__main__":
    main()
