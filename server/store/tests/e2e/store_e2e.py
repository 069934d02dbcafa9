#!/usr/bin/env python3
"""Storing end to end: messages sent with smtplib to the running server become
one queue file per recipient. Two local recipients and one remote recipient
give two local-queue files and one remote-queue file, each with its own
control headers and none of the client's; a priority header (the default
rule or one from the priority file) gives a priority-10 name; a routed list
writes route files that share its members out, also for a list added while
the server runs (GRPLIST.SEM).

Usage: store_e2e.py <build dir>. Fails when the build has no server program."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_common as c  # noqa: E402

# Control headers only the server may write; a client's copies must not survive.
FORGED = ("X-Quillon-Deliver-To: evil@far.test\r\nX-Return-Path: evil@far.test\r\n"
          "X-QNRcpt-To: evil@far.test\r\nX-QNRemoteIP: 10.6.6.6\r\nX-QNEnvelope-To: evil@far.test\r\n"
          "X-QNRedirect: evil@far.test\r\nX-MBF-File: evil.mbf\r\nX-QNArchive-Copy: evil\r\n"
          "X-To evil@far.test\r\nX-From evil@far.test\r\nX-Actual-To: evil@far.test\r\n")
MESSAGE = "%sFrom: s@far.test\r\nTo: a@d.test\r\nSubject: %s\r\n%s\r\nbody of %s\r\n.dot line\r\n"

# (recipients, extra header, expected priority of every file)
CASES = [
    (["a@d.test", "b@d.test", "r@far.test"], "", 50),
    (["p@d.test"], "X-MSMail-Priority: High\r\n", 10),     # the default rule
    (["q@d.test"], "X-Road-Urgent: yes\r\n", 10),          # a rule of the priority file
    (["n@d.test"], "X-MSMail-Priority: Normal\r\n", 50),
]
LIST = "team@d.test"
LATE_LIST = "late@d.test"
MEMBERS = ["m1@far.test", "m2@far.test", "m3@far.test"]
CONTROL = ("X-Quillon-Deliver-To:", "X-Return-Path:", "X-QNRcpt-To:", "X-QNRemoteIP:")


def by_recipient(files):
    out = {}
    for f in files:
        for line in c.header_of(f).split("\r\n"):
            if line.startswith("X-Quillon-Deliver-To:"):
                out.setdefault(line.split(":", 1)[1].strip(), []).append(f)
    return out


def route_files(app):
    return [f for f in os.listdir(app + "REMOTEQ") if f.lower().endswith(".rte")]


def route_members(path):
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    return [ln.split("=", 1)[1] for ln in lines if ln.startswith("Rcpt")]


def main():
    server = c.need_server()
    port = c.free_port()
    app = c.make_app_dir(port)
    with open(app + "priority.dat", "w", newline="\r\n") as f:
        f.write("# rules of this test\nX-MSMail-Priority = High\nX-Road-Urgent = yes\n")
    with open(app + LIST + ".grp", "w", newline="\r\n") as f:
        f.write("; RoutingLimit = 2\n\n" + "\n".join(MEMBERS) + "\n")
    proc = c.start_server(server, app)
    errors = []
    try:
        if not c.wait_port(port):
            print("FAIL: the server does not answer SMTP on", port)
            return 1
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
            for i, (rcpts, extra, _) in enumerate(CASES):
                s.sendmail("s@far.test", rcpts, MESSAGE % (FORGED, "case %d" % i, extra, "case %d" % i))
            s.sendmail("s@far.test", [LIST], MESSAGE % ("", "list", "", "list"))

        local_count = sum(1 for rcpts, _, _ in CASES for r in rcpts if r.endswith("@d.test"))
        # A route slip is written just after its queue file: wait for both.
        c.wait_for(lambda: len(c.queue_files(app, "LOCALQ")) >= local_count
                   and len(c.queue_files(app, "REMOTEQ")) >= 3 and len(route_files(app)) >= 2)
        local, remote = by_recipient(c.queue_files(app, "LOCALQ")), by_recipient(c.queue_files(app, "REMOTEQ"))

        for i, (rcpts, _, priority) in enumerate(CASES):
            for r in rcpts:
                queue = local if r.endswith("@d.test") else remote
                files = queue.get(r, [])
                if len(files) != 1:
                    errors.append("%s: %d files in the %s queue" % (r, len(files),
                                                                     "local" if queue is local else "remote"))
                    continue
                name, h = os.path.basename(files[0]).lower(), c.header_of(files[0])
                if not name.startswith("qn%d" % priority):
                    errors.append("%s: file %s, expected priority %d" % (r, name, priority))
                if "evil" in h or "10.6.6.6" in h:
                    errors.append("%s: a client's control header survived in %s" % (r, name))
                for hdr in CONTROL:
                    if h.count("\r\n" + hdr) != 1:
                        errors.append("%s: %s appears %d times" % (r, hdr, h.count("\r\n" + hdr)))
                for want in ("X-Quillon-Deliver-To: " + r, "X-Return-Path: s@far.test",
                             "X-QNRemoteIP: 127.0.0.1", "Subject: case %d" % i):
                    if want not in h:
                        errors.append("%s: no '%s'" % (r, want))
                with open(files[0], "rb") as f:
                    if not f.read().endswith(b"\r\n\r\nbody of case %d\r\n.dot line\r\n" % i):
                        errors.append("%s: body changed" % r)
        if len(local) != local_count or any(len(v) != 1 for v in local.values()):
            errors.append("local queue: %s" % sorted(local))
        if sorted(remote) != ["r@far.test", LIST]:
            errors.append("remote queue: %s" % sorted(remote))

        # The routed list: at most RoutingLimit members per route file, all members once.
        routes = route_files(app)
        shares = [route_members(app + "REMOTEQ/" + f) for f in routes]
        if len(routes) != 2 or sorted(sum(shares, [])) != MEMBERS or any(len(m) > 2 for m in shares):
            errors.append("route files %s hold %s" % (routes, shares))
        for f in routes:
            if not os.path.exists(app + "REMOTEQ/" + f[:-4] + ".msg"):
                errors.append("route file %s has no message file" % f)
        for f in remote.get(LIST, []):
            if "X-QNMailing-List: " + LIST not in c.header_of(f):
                errors.append("list copy %s is not marked as list mail" % f)

        # A list added while the server runs counts once GRPLIST.SEM has been taken.
        with open(app + LATE_LIST + ".grp", "w", newline="\r\n") as f:
            f.write("; RoutingLimit = 5\n\nl1@far.test\nl2@far.test\n")
        open(app + "GRPLIST.SEM", "w").close()
        if not c.wait_for(lambda: not os.path.exists(app + "GRPLIST.SEM"), timeout=30):
            errors.append("GRPLIST.SEM was not taken")
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
            s.sendmail("s@far.test", [LATE_LIST], MESSAGE % ("", "late", "", "late"))
        late = c.wait_for(lambda: by_recipient(c.queue_files(app, "REMOTEQ")).get(LATE_LIST))
        c.wait_for(lambda: late and os.path.exists(late[0][:-4] + ".RTE"))
        if not late or len(late) != 1 or route_members(late[0][:-4] + ".RTE") != ["l1@far.test", "l2@far.test"]:
            errors.append("the list added at run time was not routed: %s" % late)
    finally:
        c.cleanup(proc, app)
    for e in errors:
        print("FAIL:", e)
    if not errors:
        print("PASS: queue files, control headers, priority and route files")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
