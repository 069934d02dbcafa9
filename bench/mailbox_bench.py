#!/usr/bin/env python3
"""POP3 and IMAP side by side with Dovecot: the server is started on free
loopback ports in a scratch application directory with one account whose
mailbox holds the benchmark's messages (fill-maildir --flat, the folder of
numbered CR LF files local delivery writes), then the shared harness's
run-all measures its mailbox part against Dovecot on the same messages.

usage: mailbox_bench.py <build directory> <bench harness folder> [--messages 10000] [--runs 1] [--keep]
The harness is the folder holding run-all, fill-maildir, pop3-retr and
imap-fetch (it starts and stops Dovecot itself). Use a build without
sanitizers (e.g. RelWithDebInfo). The table is printed and kept under the
harness's $BENCH_SCRATCH/results/.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER, PASSWORD = "bench", "benchpass"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the application directory")
    args = ap.parse_args()
    app = qe.AppDir(os.path.abspath(args.build), {"Startup": {"SMTP": "No", "POP": "Yes", "IMAP": "Yes"}},
                    prefix="qn-mailbox-bench-")
    mail_dir = app.add_account(USER, PASSWORD)
    qe.fill_flat_mailbox(args.harness, mail_dir, args.messages)
    try:
        with qe.Server(os.path.abspath(args.build), app) as srv:
            srv.wait_pop()
            srv.wait_imap()
            target = "quillon=127.0.0.1:%d:%d:%s:%s" % (app.pop_port, app.imap_port, USER, PASSWORD)
            print("target:", target)
            sys.stdout.flush()
            subprocess.run([os.path.join(args.harness, "run-all"), "--parts", "mbox", "--runs", str(args.runs),
                            "--messages", str(args.messages), "--mbox-target", target], check=True)
    finally:
        if not args.keep:
            app.remove()


if __name__ == "__main__":
    main()
