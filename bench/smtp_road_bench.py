#!/usr/bin/env python3
"""SMTP accept and delivery side by side with Postfix: the server is started
on free loopback ports in a scratch application directory with one account,
then the shared harness's run-all measures its SMTP parts (durable accept,
250 -> file in the mailbox, 1,000 messages end to end) against Postfix in
the same rounds. The mailbox is the account's folder of numbered files.

usage: smtp_road_bench.py <build directory> <bench harness folder> [--runs 1] [--parts smtp] [--fill N]
                          [--mbox N] [--keep]
The harness is the folder holding run-all, smtp-accept and smtp-to-mailbox
(it starts and stops Postfix itself). Use a build without sanitizers (e.g.
RelWithDebInfo). --fill N puts N old messages in the mailbox first (the
folder-size case of the latency figure). --mbox N also serves POP3 and IMAP
and adds a second account filled with N messages as the mailbox target, so
`--parts smtp,mbox --mbox 10000` measures every row against Postfix and
Dovecot in one run. The table is printed and kept under the harness's
$BENCH_SCRATCH/results/.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER = "bench"
MBOX_USER, MBOX_PASSWORD = "mbox", "benchpass"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--parts", default="smtp")
    ap.add_argument("--fill", type=int, default=0)
    ap.add_argument("--mbox", type=int, default=0, help="POP3/IMAP target with this many messages")
    ap.add_argument("--keep", action="store_true", help="keep the application directory")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    serve_mbox = "Yes" if args.mbox else "No"
    app = qe.AppDir(build, {"Startup": {"SMTP": "Yes", "POP": serve_mbox, "IMAP": serve_mbox}},
                    prefix="qn-smtp-bench-")
    mail_dir = app.add_account(USER)
    if args.mbox:
        mbox_dir = app.add_account(MBOX_USER, MBOX_PASSWORD)
        qe.fill_flat_mailbox(args.harness, mbox_dir, args.mbox)
    if args.fill:
        # Old mail under another prefix: the harness clears only the new files it counts.
        qe.fill_flat_mailbox(args.harness, mail_dir, args.fill, prefix="old")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            target = "quillon=127.0.0.1:%d:%s@%s:%s:qn*.msg" % (app.smtp_port, USER, app.domain, mail_dir)
            command = [os.path.join(args.harness, "run-all"), "--parts", args.parts, "--runs", str(args.runs),
                       "--smtp-target", target]
            if args.mbox:
                srv.wait_pop()
                srv.wait_imap()
                command += ["--messages", str(args.mbox), "--mbox-target", "quillon=127.0.0.1:%d:%d:%s:%s" % (
                    app.pop_port, app.imap_port, MBOX_USER, MBOX_PASSWORD)]
            print(" ".join(command))
            sys.stdout.flush()
            subprocess.run(command, check=True)
    finally:
        if not args.keep:
            app.remove()


if __name__ == "__main__":
    main()
