#!/usr/bin/env python3
"""Several IMAP sessions on one account changing the same messages at once,
with checkpoints, against this server and against Dovecot (the shared
harness's peers/dovecot-up), in the manner of a stress tester with a copy
folder: every client is its own process with its own seeded mix on the
INBOX's messages:

  40 % UID STORE <uid> +FLAGS or -FLAGS (one of \\Seen \\Flagged \\Answered \\Draft)
       its FETCH answer must show the flag set (+) or gone (-)
  15 % UID COPY <2 to 5 uids> copybox    (some named messages may be expunged meanwhile)
   8 % UID STORE <uid> +FLAGS (\\Deleted), then EXPUNGE
  10 % APPEND a new message              (keeps the folder's size)
  12 % FETCH 1:* (FLAGS), or NOOP
  15 % UID FETCH <uid> (BODY.PEEK[HEADER])

Every --checkpoint seconds all clients stop, each sends NOOP and then
UID FETCH 1:* (FLAGS), and their views are compared: a message whose flags
differ between two sessions counts once as "flags differ", one that some
sessions list and others not as "exists differ". Figures per server and
client count: commands, commands per second, checkpoints, flags differ,
exists differ, COPY refused (NO), STORE answers that did not show the
change, other NO/BAD answers and broken connections, client CPU seconds.

usage: imap_stress_bench.py <build directory> <bench harness folder>
          [--clients 10,30] [--seconds 40] [--messages 300] [--checkpoint 5] [--only quillon|dovecot]
Needs root for the peer; it runs under $BENCH_SCRATCH (default /var/tmp/mailbench-stress).
"""
import argparse
import imaplib
import multiprocessing
import os
import random
import re
import resource
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

USER, PASSWORD = "bench", "benchpass"
COPYBOX = "copybox"
FLAGS = ["\\Seen", "\\Flagged", "\\Answered", "\\Draft"]
MIX = [("store", 40), ("copy", 15), ("expunge", 8), ("append", 10), ("flags", 12), ("header", 15)]
COMMAND_TIMEOUT = 120
BARRIER_WAIT = 300
FETCH_RE = re.compile(rb"(\d+) \((.*)\)$")


def flags_by_uid(data):
    """{uid: flags without \\Recent} of FETCH responses."""
    out = {}
    for r in data or []:
        r = r[0] if isinstance(r, tuple) else r
        if not r:
            continue
        uid = re.search(rb"UID (\d+)", r)
        flags = re.search(rb"FLAGS \(([^)]*)\)", r)
        if uid and flags:
            out[int(uid.group(1))] = frozenset(flags.group(1).decode().split()) - {"\\Recent"}
    return out


def note(n, client):
    return ("From: client%d@example.org\r\nTo: bench@example.test\r\nSubject: stress %d\r\n"
            "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <s%d-%d@example.org>\r\n\r\nA short note.\r\n"
            % (client, n, client, n)).encode()


def client(host, port, user, password, seed, epoch, checks, every, barrier, views):
    rnd = random.Random(seed)
    names = [n for n, _ in MIX]
    weights = [w for _, w in MIX]
    counts = {"cmds": 0, "copy_refused": 0, "copies": 0, "store_wrong": 0, "errors": 0}
    samples = []
    c = None
    uids = []
    appended = 0

    def command(name, step):
        counts["cmds"] += 1
        try:
            typ, data = step()
        except imaplib.IMAP4.abort:
            raise
        except imaplib.IMAP4.error as e:
            typ, data = "BAD", [str(e).encode()]
        if typ != "OK":
            if name == "copy":
                counts["copy_refused"] += 1
            else:
                counts["errors"] += 1
            if len(samples) < 5:
                samples.append("%s: %s %r" % (name, typ, (data or [b""])[0]))
        return typ, data

    def refresh():
        nonlocal uids
        typ, data = command("search", lambda: c.uid("SEARCH", None, "ALL"))
        uids = [int(x) for x in (data[0] or b"").split()] if typ == "OK" else uids

    # Every client takes the same checkpoints at the same moments of one clock.
    next_check = epoch + every
    done_checks = 0
    try:
        c = imaplib.IMAP4(host, port, timeout=COMMAND_TIMEOUT)
        c.login(user, password)
        c.select("INBOX")
        refresh()
        while done_checks < checks:
            now = time.time()
            if now >= next_check:
                # Checkpoint: nobody changes anything while the views are taken.
                barrier.wait(BARRIER_WAIT)
                command("noop", c.noop)
                typ, data = command("view", lambda: c.uid("FETCH", "1:*", "(FLAGS)"))
                views.put((seed, flags_by_uid(data) if typ == "OK" else None))
                barrier.wait(BARRIER_WAIT)
                next_check += every
                done_checks += 1
                refresh()
                continue
            if not uids or counts["cmds"] % 25 == 0:
                refresh()
            name = rnd.choices(names, weights)[0]
            uid = rnd.choice(uids) if uids else 1
            if name == "store":
                op, flag = rnd.choice(["+FLAGS", "-FLAGS"]), rnd.choice(FLAGS)
                c.untagged_responses.pop("FETCH", None)
                typ, data = command(name, lambda: c.uid("STORE", str(uid), op, "(%s)" % flag))
                shown = flags_by_uid(data).get(uid)
                # Expunged meanwhile: no answer for it is right.
                if typ == "OK" and shown is not None and (flag in shown) != (op == "+FLAGS"):
                    counts["store_wrong"] += 1
                    if len(samples) < 5:
                        samples.append("store %s %s on %d answered %s" % (op, flag, uid, sorted(shown)))
            elif name == "copy":
                chosen = rnd.sample(uids, min(len(uids), rnd.randint(2, 5))) if uids else [uid]
                typ, _ = command(name, lambda: c.uid("COPY", ",".join(map(str, chosen)), COPYBOX))
                counts["copies"] += typ == "OK"
            elif name == "expunge":
                command(name, lambda: c.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)"))
                command(name, c.expunge)
            elif name == "append":
                appended += 1
                text = note(appended, seed)
                command(name, lambda: c.append("INBOX", None, None, text))
            elif name == "flags":
                if rnd.random() < 0.5:
                    command(name, lambda: c.fetch("1:*", "(FLAGS)"))
                else:
                    command(name, c.noop)
            else:
                command(name, lambda: c.uid("FETCH", str(uid), "(BODY.PEEK[HEADER])"))
    except (imaplib.IMAP4.error, OSError, threading.BrokenBarrierError) as e:
        counts["errors"] += 1
        samples.append("connection or checkpoint: %r" % e)
        barrier.abort()   # the others stop waiting for this one
    try:
        if c is not None:
            c.logout()
    except (imaplib.IMAP4.error, OSError):
        pass
    usage = resource.getrusage(resource.RUSAGE_SELF)
    views.put((seed, ("done", counts, samples, usage.ru_utime + usage.ru_stime)))


def compare(views):
    """flags differ, exists differ over one checkpoint's views."""
    views = [v for v in views if v is not None]
    every = set().union(*[set(v) for v in views]) if views else set()
    flags = exists = 0
    for uid in every:
        seen = [v.get(uid) for v in views]
        if any(s is None for s in seen):
            exists += 1
        elif len(set(seen)) > 1:
            flags += 1
    return flags, exists


def load(host, port, user, password, clients, seconds, every):
    barrier = multiprocessing.Barrier(clients)
    views = multiprocessing.Queue()
    epoch = time.time() + 2 + clients * 0.1   # after every client logged on
    checks = max(1, int(seconds / every))
    procs = [multiprocessing.Process(target=client, args=(host, port, user, password, 100 + i, epoch, checks, every,
                                                          barrier, views)) for i in range(clients)]
    started = time.monotonic()
    for p in procs:
        p.start()
    current, finished = [], []
    checkpoints, flags_differ, exists_differ = 0, 0, 0
    while len(finished) < clients:
        _, item = views.get(timeout=seconds + BARRIER_WAIT * 2)
        if isinstance(item, tuple) and item and item[0] == "done":
            finished.append(item[1:])
            continue
        current.append(item)
        if len(current) == clients:   # every session's view of one checkpoint
            f, e = compare(current)
            current = []
            checkpoints += 1
            flags_differ += f
            exists_differ += e
    elapsed = time.monotonic() - started
    for p in procs:
        p.join(60)
    total = {k: sum(r[0][k] for r in finished) for k in finished[0][0]}
    return {"elapsed": elapsed, "checkpoints": checkpoints, "flags_differ": flags_differ,
            "exists_differ": exists_differ, "cpu": sum(r[2] for r in finished),
            "samples": [s for r in finished for s in r[1]], **total}


def prepare(host, port, user, password):
    c = imaplib.IMAP4(host, port, timeout=600)
    c.login(user, password)
    c.create(COPYBOX)
    c.select("INBOX")
    c.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER])")
    c.logout()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--clients", default="10,30")
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--messages", type=int, default=300)
    ap.add_argument("--checkpoint", type=float, default=5)
    ap.add_argument("--only", choices=["quillon", "dovecot"])
    args = ap.parse_args()
    os.environ.setdefault("BENCH_SCRATCH", "/var/tmp/mailbench-stress")
    build, harness = os.path.abspath(args.build), os.path.abspath(args.harness)
    counts = [int(x) for x in args.clients.split(",")]
    most = max(counts) + 10
    servers = ["quillon", "dovecot"] if not args.only else [args.only]
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"},
                            "Sessions": {"MaxImapPerClient": most, "MaxInboundImap": most, "MaxInboundPop": most,
                                         "MaxImapPerAccount": most}},
                    prefix="qn-stress-bench-")
    qe.fill_flat_mailbox(harness, app.add_account(USER, PASSWORD), args.messages, quiet=True)
    try:
        with qe.DovecotPeer(harness, "dovecot" in servers, fill=args.messages) as peer:
            if peer.wanted:
                conf = os.path.join(os.environ["BENCH_SCRATCH"], "dovecot", "dovecot.conf")
                with open(conf, "a") as f:   # more sessions of one user from one address than its default ten
                    f.write("protocol imap {\n  mail_max_userip_connections = %d\n}\n" % most)
                subprocess.run(["doveadm", "-c", conf, "reload"], check=True)
                time.sleep(1)
            with qe.Server(build, app) as srv:
                srv.wait_imap()
                targets = {"quillon": ("127.0.0.1", app.imap_port, USER, PASSWORD)}
                if peer.wanted:
                    targets["dovecot"] = peer.imap_target()
                for name in servers:
                    prepare(*targets[name])
                for n in counts:
                    for name in servers:
                        r = load(*targets[name], n, args.seconds, args.checkpoint)
                        print("RESULT imap_stress server=%s clients=%d seconds=%.0f cmds=%d cmds_per_s=%.0f "
                              "checkpoints=%d flags_differ=%d exists_differ=%d copies=%d copy_refused=%d "
                              "store_answer_wrong=%d other_errors=%d client_cpu_s=%.1f"
                              % (name, n, r["elapsed"], r["cmds"], r["cmds"] / r["elapsed"], r["checkpoints"],
                                 r["flags_differ"], r["exists_differ"], r["copies"], r["copy_refused"],
                                 r["store_wrong"], r["errors"], r["cpu"]))
                        for s in r["samples"][:8]:
                            print("  sample: %s" % s)
                        sys.stdout.flush()
    finally:
        app.remove()

if __name__ == "__main__":
    main()
