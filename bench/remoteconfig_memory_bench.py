#!/usr/bin/env python3
"""Peak memory of the remote configuration client (its window, offscreen)
against the real server on loopback: a site of 50,000 accounts downloaded
(the configuration tree built), and a site with one 150 MB file downloaded
and sent back by Update. The window half is the test
QnConfigE2e.LargeSiteMemory of remoteconfig_test_qnconfig_e2e, run once per
case; it prints the process's peak resident size after each step.

Usage: remoteconfig_memory_bench.py <build dir> [accounts] [file MB]."""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "remoteconfig", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
from qnconfig_e2e import ADMIN, DOMAIN, make_app  # noqa: E402


def add_accounts(app, count):
    """count more lines in USERLIST.DAT, each a copy of joe's with its own mailbox, name and folder."""
    path = app.sub("USERLIST.DAT")
    lines = qe.read(path).split(b"\r\n")
    joe = next(line for line in lines if line[45:75].strip() == b"joe")

    def field(text, width):
        return text.encode()[:width].ljust(width)

    with open(path, "ab") as f:
        for i in range(count):
            box = "bench%05d" % i
            f.write(joe[:45] + field(box, 30) + field("Bench User %05d" % i, 30) +
                    field(app.sub("USERS", box) + "/", 90) + joe[195:] + b"\r\n")


def add_big_file(app, megabytes):
    line = b"x" * 98 + b"\r\n"
    with open(app.sub("big.mbf"), "wb") as f:
        block = line * 10000
        for _ in range(megabytes * 1000000 // len(block)):
            f.write(block)


def run_case(build, name, accounts, megabytes):
    app = make_app(build)
    try:
        if accounts:
            add_accounts(app, accounts)
        if megabytes:
            add_big_file(app, megabytes)
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            exe = qe.program(build, "remoteconfig", "remoteconfig_test_qnconfig_e2e")
            env = dict(os.environ, QN_QNCONFIG_E2E="1", QN_BENCH_MEMORY="1", QT_QPA_PLATFORM="offscreen",
                       QN_BINARY_DIR=build, QN_E2E_CONFIG_PORT=str(app.config_port), QN_E2E_DOMAIN=DOMAIN,
                       QN_E2E_ADMIN_NAME=ADMIN[0], QN_E2E_ADMIN_PASS=ADMIN[1],
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "quarantine_size_mb=1:detect_leaks=0"))
            if megabytes:
                env["QN_BENCH_UPLOAD"] = "1"
            start, cpu0 = time.time(), os.times()
            run = subprocess.run([exe, "--gtest_filter=QnConfigE2e.LargeSiteMemory"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
            cpu1 = os.times()
            out = run.stdout.decode("latin-1", "replace")
            if run.returncode != 0 or "[  PASSED  ] 1 test" not in out:
                print(out[-4000:])
                raise SystemExit("%s: the window test failed" % name)
            figures = dict(re.findall(r"([a-z-]+)=(\d+)", " ".join(re.findall(r"^bench (.*)$", out, re.M))))
            if megabytes:
                sent = os.path.getsize(app.sub("big.mbf"))
                figures["server-file-bytes"] = str(sent)
            figures["wall-s"] = "%.1f" % (time.time() - start)
            figures["cpu-s"] = "%.1f" % (cpu1.children_user + cpu1.children_system -
                                         cpu0.children_user - cpu0.children_system)
            print("%s: %s" % (name, " ".join("%s=%s" % kv for kv in sorted(figures.items()))))
    finally:
        app.remove()


def main():
    build = qe.build_dir()
    if "--baseline" in sys.argv:
        return run_case(build, "baseline: 2 accounts downloaded", 0, 0)
    accounts = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    run_case(build, "baseline: 2 accounts downloaded", 0, 0)
    run_case(build, "%d accounts downloaded" % accounts, accounts, 0)
    run_case(build, "%d MB file downloaded and updated" % megabytes, 0, megabytes)


if __name__ == "__main__":
    main()
