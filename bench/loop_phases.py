#!/usr/bin/env python3
"""Shares of the loop thread's time by phase, from a perf profile of it
(loop_cost.py --perf OUT.data; QN_PERF_CALLGRAPH=dwarf,16384 gives whole
stacks through libc). Each sample goes to the first phase whose function is
on its stack, looked at from the root; the second table counts functions
wherever they are on the stack.

usage: loop_phases.py OUT.data [--us-per-msg N] [--under REGEX [--depth D]]
  N: the run's loop CPU a message. --under: where the time of the first frame
  matching REGEX goes, by the calls it makes (D levels below it, default 1).
  The folded stacks are kept beside OUT.data (OUT.data.folded) for the next query."""
import argparse
import collections
import os
import pickle
import re
import subprocess

# In this order: a sample goes to the first that matches.
PHASES = [
    ("waiting: epoll_wait and the look-again", [r"^epoll_wait$", r"steady_clock::now"], True),
    ("local delivery pass", [r"DeliverStoredFiles", r"EvProcessLocalQueue", r"RunDelivery", r"DeliverLocalFiles"], False),
    ("mailbox copy ended (loop side)", [r"WriteToMailbox\(.*lambda", r"qn::WriteToMailbox.*::\{lambda"], False),
    ("the 250 and the store", [r"SealReceivedMessage", r"DiskDone", r"RouterInbound::Store", r"StoreReceivedMessage",
                               r"StoreHandover"], False),
    ("session set-up (accept, greeting)", [r"Router::AcceptOn", r"CreateSession", r"StartSession\(\)$",
                                           r"TcpWnd::Accept"], False),
    ("session end", [r"~SmtpWnd", r"~TcpWnd", r"^__close$", r"DestroyWindow"], False),
    ("SMTP input, commands and replies", [r"TcpWnd::WindowProc", r"SmtpServer::", r"ReceiveData"], False),
    ("log writes", [r"LogFile::"], False),
    ("durable writer hand-over", [r"DurableWriter::"], False),
]
ANYWHERE = [
    ("settings looked up (IniFind)", r"^plat::IniFind$"),
    ("files looked at (fstatat, lstat)", r"fstatat|^__GI___lstat|^lstat"),
    ("malloc and free", r"^(malloc|__libc_malloc|_int_malloc|cfree|__GI___libc_free|_int_free|free)"),
    ("socket send", r"^(__send|__libc_send|send)$"),
    ("socket receive", r"^(__libc_recv|recv)$"),
    ("headers parsed (Rfc822::ParseHeaders)", r"Rfc822::ParseHeaders"),
    ("queue listing matched (ListedMatchingNoCase)", r"ListedMatchingNoCase"),
]


def folded(data):
    kept = data + ".folded"
    if os.path.exists(kept) and os.path.getmtime(kept) >= os.path.getmtime(data):
        with open(kept, "rb") as f:
            return pickle.load(f)
    stacks = read_stacks(data)
    with open(kept, "wb") as f:
        pickle.dump(stacks, f)
    return stacks


def read_stacks(data):
    out = subprocess.run(["perf", "script", "-i", data], capture_output=True, text=True).stdout
    stacks = collections.Counter()
    cur = []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if cur:
                stacks[tuple(reversed(cur))] += 1
            cur = []
        elif line[0] in " \t":
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                cur.append(re.sub(r"\+0x[0-9a-f]+$", "", parts[1].rsplit(" (", 1)[0]))
    return stacks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("--us-per-msg", type=float)
    ap.add_argument("--under")
    ap.add_argument("--depth", type=int, default=1)
    args = ap.parse_args()
    stacks = folded(args.data)
    total = sum(stacks.values())
    if args.under:
        under(stacks, total, args)
        return
    phase = collections.Counter()
    anywhere = collections.Counter()
    for frames, n in stacks.items():
        def has(pats, direct):
            return any(any(re.search(x, f) for x in pats) and
                       (not direct or (i > 0 and frames[i - 1].endswith("RunOnce")))
                       for i, f in enumerate(frames))
        phase[next((p for p, pats, direct in PHASES if has(pats, direct)), "other")] += n
        for label, pat in ANYWHERE:
            if any(re.search(pat, f) for f in frames):
                anywhere[label] += n

    def row(label, n):
        share = 100.0 * n / total
        us = "" if args.us_per_msg is None else " | %.0f" % (args.us_per_msg * n / total)
        print("| %s | %.1f %%%s |" % (label, share, us))

    print("%d samples of the loop thread" % total)
    print("| phase | share%s |" % ("" if args.us_per_msg is None else " | µs a message"))
    print("|---|---:%s|" % ("" if args.us_per_msg is None else "|---:"))
    for label, n in phase.most_common():
        row(label, n)
    print()
    print("| anywhere on the stack | share%s |" % ("" if args.us_per_msg is None else " | µs a message"))
    print("|---|---:%s|" % ("" if args.us_per_msg is None else "|---:"))
    for label, _ in ANYWHERE:
        row(label, anywhere[label])


def under(stacks, total, args):
    """The time below the first frame matching args.under, by its callees."""
    callees = collections.Counter()
    inside = 0
    for frames, n in stacks.items():
        at = next((i for i, f in enumerate(frames) if re.search(args.under, f)), None)
        if at is None:
            continue
        inside += n
        below = frames[at + 1:at + 1 + args.depth]
        callees[" > ".join(below) if below else "(its own)"] += n
    us = args.us_per_msg
    print("%s: %.1f %% of the loop%s" % (args.under, 100.0 * inside / total,
                                          "" if us is None else ", %.0f µs a message" % (us * inside / total)))
    for name, n in callees.most_common(40):
        print("%6.1f %%%s  %s" % (100.0 * n / total, "" if us is None else " %5.1f µs" % (us * n / total), name[:200]))


if __name__ == "__main__":
    main()
