#!/usr/bin/env python3
"""Thirty IMAP clients for 60 s, on thirty accounts (one client each) and on
one account (all thirty on it), against this server and against Dovecot (the
shared harness's peers/dovecot-up; its extra accounts are added to the
instance's passwd-file). Every account holds the same --messages messages
(fill-maildir, seed 1). Each client is its own process and walks a seeded
random mix, the same for both servers:

  12 % UID FETCH 1:* (UID FLAGS)                          (flags of the folder)
  15 % UID FETCH <50 uids> (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])
  20 % UID FETCH <uid> BODY.PEEK[]                        (opening a message)
   3 % UID FETCH 1:* BODY.PEEK[]                          (the whole folder: the long answer)
  12 % UID STORE <uid> +FLAGS / -FLAGS (\\Flagged)
   4 % SEARCH BODY "zeppelin"                              (reads every file)
   8 % APPEND a small message, UID STORE \\Deleted, EXPUNGE
  10 % NOOP
   6 % SELECT INBOX again
  10 % LOGOUT, connect, LOGIN, SELECT INBOX              (churn)

Figures per server and case: commands per second of all clients, the
slowest single command and its name, the 99th percentile, and the error
responses (NO/BAD or a broken connection: this mix causes none itself).
A log-on refused because the account has its share of sessions open (a NO
with [LIMIT], or the peer's "Maximum number of connections" text) is no
error: it is counted with its text, and that client tries again a second
later. bye= counts the BYEs that reached a session at work.
With --stacks, gdb samples the server's loop thread every few seconds during
this server's runs and the deepest stack (frames, and RunOnce frames on it)
is printed.

usage: imap_30_clients_bench.py <build directory> <bench harness folder>
          [--messages 500] [--clients 30] [--seconds 60] [--stacks] [--keep]
Needs root (dovecot-up). Use a build without sanitizers (RelWithDebInfo).
The peer runs under $BENCH_SCRATCH (default /var/tmp/mailbench-imap30).
"""
import argparse
import imaplib
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

PASSWORD = "benchpass"
MIX = [("FETCH flags", 12), ("FETCH headers", 15), ("FETCH body", 20), ("FETCH all bodies", 3), ("STORE", 12),
       ("SEARCH BODY", 4), ("APPEND+EXPUNGE", 8), ("NOOP", 10), ("SELECT", 6), ("relogin", 10)]
COMMAND_TIMEOUT = 120


def note(n, client):
    return ("From: client%d@example.org\r\nTo: bench@example.test\r\nSubject: note %d\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <c%d-%d@example.org>\r\n\r\nA short note.\r\n"
            % (client, n, client, n)).encode()


class Refused(Exception):
    """The log-on was refused because the account has its share of sessions."""


def refused_for_limit(text):
    return "[LIMIT]" in text or "Maximum number of connections" in text


def client(host, port, user, seed, seconds, messages, out):
    rnd = random.Random(seed)
    names = [n for n, _ in MIX]
    weights = [w for _, w in MIX]
    times, errors, slowest, slowest_name, appended = [], [], 0.0, "", 0
    refusals, refusal_text, got_in = 0, "", False

    def connect():
        c = imaplib.IMAP4(host, port, timeout=COMMAND_TIMEOUT)
        try:
            c.login(user, PASSWORD)
        except imaplib.IMAP4.error as e:
            if not refused_for_limit(str(e)):
                raise
            try:
                c.logout()
            except (imaplib.IMAP4.error, OSError):
                pass
            raise Refused(str(e))
        c.select("INBOX")
        return c

    def connect_until_in(deadline):
        """A session, or None once deadline passed; refusals are counted, not errors."""
        nonlocal refusals, refusal_text, got_in
        while time.monotonic() < deadline:
            try:
                c = connect()
                got_in = True
                return c
            except Refused as e:
                refusals += 1
                refusal_text = str(e)
                time.sleep(1.0)
        return None

    def timed(name, step):
        nonlocal slowest, slowest_name
        t = time.monotonic()
        try:
            typ, data = step()
        except (imaplib.IMAP4.error, OSError) as e:
            typ, data = "EXC", [str(e).encode()]
        took = time.monotonic() - t
        times.append(took)
        if took > slowest:
            slowest, slowest_name = took, name
        if typ != "OK" and typ != "BYE":
            errors.append("%s: %s %r" % (name, typ, (data or [b""])[0][:200]))
        return typ, data

    c = None
    started = time.monotonic()
    end = started + seconds
    t = time.monotonic()
    try:
        c = connect_until_in(end)
    except (imaplib.IMAP4.error, OSError) as e:
        errors.append("connect: %s" % e)
    times.append(time.monotonic() - t)
    while c is not None and time.monotonic() < end:
        name = rnd.choices(names, weights)[0]
        uid = rnd.randint(1, messages)
        if name == "FETCH flags":
            timed(name, lambda: c.uid("FETCH", "1:*", "(UID FLAGS)"))
        elif name == "FETCH headers":
            first = rnd.randint(1, max(1, messages - 49))
            timed(name, lambda: c.uid("FETCH", "%d:%d" % (first, first + 49),
                                      "(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])"))
        elif name == "FETCH body":
            timed(name, lambda: c.uid("FETCH", str(uid), "(BODY.PEEK[])"))
        elif name == "FETCH all bodies":
            timed(name, lambda: c.uid("FETCH", "1:%d" % messages, "(BODY.PEEK[])"))
        elif name == "STORE":
            op = rnd.choice(["+FLAGS.SILENT", "-FLAGS.SILENT"])
            timed(name, lambda: c.uid("STORE", str(uid), op, "(\\Flagged)"))
        elif name == "SEARCH BODY":
            timed(name, lambda: c.search(None, "BODY", '"zeppelin"'))
        elif name == "APPEND+EXPUNGE":
            appended += 1
            text = note(appended, seed)
            typ, data = timed(name, lambda: c.append("INBOX", None, None, text))
            got = re.search(rb"APPENDUID \d+ (\d+)", (data or [b""])[0] or b"") if typ == "OK" else None
            if got:
                timed(name, lambda: c.uid("STORE", got.group(1).decode(), "+FLAGS.SILENT", "(\\Deleted)"))
                timed(name, lambda: c.expunge())
        elif name == "NOOP":
            timed(name, lambda: c.noop())
        elif name == "SELECT":
            timed(name, lambda: c.select("INBOX"))
        else:
            timed(name, lambda: c.logout())
            t = time.monotonic()
            try:
                c = connect_until_in(end)
            except (imaplib.IMAP4.error, OSError) as e:
                errors.append("relogin: %s" % e)
                c = None
            took = time.monotonic() - t
            times.append(took)
            if took > slowest:
                slowest, slowest_name = took, "relogin"
    elapsed = time.monotonic() - started
    if c is not None:
        try:
            c.logout()
        except (imaplib.IMAP4.error, OSError):
            pass
    out.put((len(times), elapsed, slowest, slowest_name, errors, sorted(times)[int(len(times) * 0.99) - 1]
             if times else 0.0, sum(1 for x in times if x > 5.0), refusals, refusal_text, got_in))


def load(host, port, users, clients, seconds, messages):
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client,
                                     args=(host, port, users[i % len(users)], 1000 + i, seconds, messages, out))
             for i in range(clients)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 900) for _ in procs]
    for p in procs:
        p.join(60)
    total = sum(r[0] for r in results)
    worst = max(results, key=lambda r: r[2])
    errors = [e for r in results for e in r[4]]
    return {"rate": total / max(r[1] for r in results), "commands": total, "slowest_ms": worst[2] * 1000.0,
            "slowest": worst[3], "p99_ms": max(r[5] for r in results) * 1000.0, "over5s": sum(r[6] for r in results),
            "errors": errors, "bye": sum(1 for e in errors if "BYE" in e),
            "refused": sum(r[7] for r in results), "refusal": next((r[8] for r in results if r[8]), ""),
            "never_in": sum(1 for r in results if not r[9])}


class StackSampler:
    """Samples the server's loop thread with gdb every few seconds: the
    deepest stack seen, in frames and in RunOnce frames."""

    def __init__(self, pid, every=8.0):
        self.pid, self.every = pid, every
        self.frames, self.runonce, self.samples = 0, 0, 0
        self.deepest = []   # the functions of the deepest stack seen, innermost first
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.wait(self.every):
            r = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-nx", "-ex", "set pagination off",
                                "-ex", "thread 1", "-ex", "bt"], capture_output=True, text=True, timeout=60)
            frames = [line for line in r.stdout.splitlines() if re.match(r"#\d+ ", line)]
            if not frames:
                continue
            self.samples += 1
            if len(frames) > self.frames:
                self.deepest = [m.group(1) for m in (re.search(r"(?:in |^#\d+\s+)([\w:~<>]+) \(", f) for f in frames)
                                if m]
            self.frames = max(self.frames, len(frames))
            # MessageLoop::RunOnce calls Impl::RunOnce: one turn of the loop each.
            self.runonce = max(self.runonce, sum("MessageLoop::Impl::RunOnce" in f for f in frames))


def add_dovecot_accounts(harness, names, messages):
    """Adds accounts to the running peer's passwd-file, each with the same messages."""
    d = os.path.join(os.environ["BENCH_SCRATCH"], "dovecot")
    with open(os.path.join(d, "users")) as f:
        first = f.readline().strip().split(":")
    uid, gid = first[2], first[3]
    lines = []
    src = os.path.join(d, "home", "bench", "Maildir")
    for name in names:
        home = os.path.join(d, "home", name)
        shutil.rmtree(home, ignore_errors=True)
        shutil.copytree(src, os.path.join(home, "Maildir"), ignore=shutil.ignore_patterns("dovecot*"))
        subprocess.run(["chown", "-R", "%s:%s" % (uid, gid), home], check=True)
        lines.append("%s:{PLAIN}%s:%s:%s::%s::" % (name, PASSWORD, uid, gid, home))
    with open(os.path.join(d, "users"), "a") as f:
        f.write("\n".join(lines) + "\n")
    # Both servers keep their default share of sessions per account (ten):
    # in the one-account case twenty clients are refused and wait.
    subprocess.run(["doveadm", "-c", os.path.join(d, "dovecot.conf"), "reload"], check=True)


def warm(host, port, user):
    c = imaplib.IMAP4(host, port, timeout=600)
    c.login(user, PASSWORD)
    c.select("INBOX")
    c.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])")
    c.search(None, "BODY", '"zeppelin"')
    c.logout()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("harness")
    ap.add_argument("--messages", type=int, default=500)
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--stacks", action="store_true", help="sample the server's stack with gdb")
    ap.add_argument("--only", choices=["quillon", "dovecot"], help="one server only")
    ap.add_argument("--keep", action="store_true", help="keep the application directory")
    args = ap.parse_args()
    os.environ.setdefault("BENCH_SCRATCH", "/var/tmp/mailbench-imap30")
    build, harness = os.path.abspath(args.build), os.path.abspath(args.harness)
    many = ["bench%02d" % i for i in range(1, args.clients + 1)]
    # The session limits at their defaults.
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, prefix="qn-imap30-bench-")
    first = app.add_account("bench", PASSWORD)
    qe.fill_flat_mailbox(harness, first, args.messages, quiet=True)
    for name in many:
        shutil.copytree(first, app.add_account(name, PASSWORD), dirs_exist_ok=True)
    servers = ["quillon", "dovecot"] if not args.only else [args.only]
    if "dovecot" in servers:
        subprocess.run([os.path.join(harness, "peers", "dovecot-up"), "--fill", str(args.messages)], check=True,
                       stdout=subprocess.DEVNULL)
        add_dovecot_accounts(harness, many, args.messages)
    try:
        peer = qe.peer_env() if "dovecot" in servers else {}
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            targets = {"quillon": ("127.0.0.1", app.imap_port)}
            if peer:
                targets["dovecot"] = (peer["IMAP_HOST"], int(peer["IMAP_PORT"]))
            for name in servers:
                for user in ["bench"] + many:
                    warm(*targets[name], user)
            for case, users in (("30 accounts", many), ("one account", ["bench"])):
                for name in servers:
                    sampler = StackSampler(srv.proc.pid) if args.stacks and name == "quillon" else None
                    if sampler:
                        sampler.__enter__()
                    r = load(*targets[name], users, args.clients, args.seconds, args.messages)
                    if sampler:
                        sampler.__exit__()
                    stacks = (" stack_samples=%d deepest_frames=%d deepest_runonce_frames=%d"
                              % (sampler.samples, sampler.frames, sampler.runonce)) if sampler else ""
                    print("RESULT imap30 server=%s case=%s clients=%d seconds=%.0f cmds=%d cmds_per_s=%.0f "
                          "slowest_ms=%.0f slowest=%s p99_ms=%.0f over_5s=%d errors=%d bye=%d refused_logons=%d "
                          "clients_never_in=%d%s"
                          % (name, case.replace(" ", "_"), args.clients, args.seconds, r["commands"], r["rate"],
                             r["slowest_ms"], r["slowest"].replace(" ", "_"), r["p99_ms"], r["over5s"],
                             len(r["errors"]), r["bye"], r["refused"], r["never_in"], stacks))
                    if r["refusal"]:
                        print("  refusal: %s" % r["refusal"])
                    if sampler and sampler.deepest:
                        shown = sampler.deepest[:14] + (["... %d more" % (len(sampler.deepest) - 14)]
                                                         if len(sampler.deepest) > 14 else [])
                        print("  deepest stack (innermost first): " + " < ".join(shown))
                    for e in r["errors"][:10]:
                        print("  error: %s" % e)
                    sys.stdout.flush()
    finally:
        if "dovecot" in servers:
            subprocess.run([os.path.join(harness, "peers", "dovecot-down")], stdout=subprocess.DEVNULL)
        if not args.keep:
            app.remove()


if __name__ == "__main__":
    main()
