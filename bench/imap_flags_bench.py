#!/usr/bin/env python3
"""IMAP flag changes on a large folder: the server is started on free
loopback ports in a scratch application directory with one account whose
INBOX holds N messages (fill-maildir --flat), then one imaplib client times
what mail clients send when they file or read mail one message at a time,
and the same on the whole folder:

  UID STORE <uid> +FLAGS.SILENT (\\Flagged), one message at a time   imap_store_one_ms (median)
  UID FETCH <uid> BODY[HEADER], setting \\Seen, one at a time        imap_fetch_seen_one_ms (median)
  STORE 1:* +FLAGS.SILENT (\\Seen), then -FLAGS.SILENT               imap_store_all_ms (mean of the two)
  SELECT of the folder right after another session's STORE          imap_select_after_store_ms (median)

usage: imap_flags_bench.py <build directory> <bench harness folder> [--messages 10000] [--ops 200] [--keep]
Use a build without sanitizers (e.g. RelWithDebInfo).
"""
import argparse
import imaplib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER, PASSWORD = "bench", "benchpass"


def timed(f):
    t = time.perf_counter()
    f()
    return (time.perf_counter() - t) * 1000.0


def ok(answer):
    typ, data = answer
    if typ != "OK":
        raise SystemExit("server said %s %r" % (typ, data))
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--ops", type=int, default=200)
    ap.add_argument("--keep", action="store_true", help="keep the application directory")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, prefix="qn-flags-bench-")
    mail_dir = app.add_account(USER, PASSWORD)
    qe.fill_flat_mailbox(args.harness, mail_dir, args.messages, quiet=True)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            c = imaplib.IMAP4("127.0.0.1", app.imap_port)
            ok(c.login(USER, PASSWORD))
            ok(c.select("INBOX"))
            ok(c.fetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))   # folder index and records warm
            step = max(1, args.messages // args.ops)
            uids = [str(u) for u in range(1, args.messages + 1, step)][:args.ops]
            store = [timed(lambda u=u: ok(c.uid("STORE", u, "+FLAGS.SILENT", "(\\Flagged)"))) for u in uids]
            seen = [timed(lambda u=u: ok(c.uid("FETCH", u, "(BODY[HEADER])"))) for u in uids]
            whole = [timed(lambda: ok(c.store("1:*", "+FLAGS.SILENT", "(\\Seen)"))),
                     timed(lambda: ok(c.store("1:*", "-FLAGS.SILENT", "(\\Seen)")))]
            other = imaplib.IMAP4("127.0.0.1", app.imap_port)
            ok(other.login(USER, PASSWORD))
            selects = []
            for u in uids[:50]:
                ok(c.uid("STORE", u, "-FLAGS.SILENT", "(\\Flagged)"))
                selects.append(timed(lambda: ok(other.select("INBOX"))))
            other.logout()
            c.logout()
        rows = [("imap_store_one_ms", statistics.median(store)), ("imap_fetch_seen_one_ms", statistics.median(seen)),
                ("imap_store_all_ms", statistics.mean(whole)),
                ("imap_select_after_store_ms", statistics.median(selects))]
        for name, value in rows:
            print("| %s | %.3f | ms |" % (name, value))
    finally:
        if not args.keep:
            app.remove()


if __name__ == "__main__":
    main()
