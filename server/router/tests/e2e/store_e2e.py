#!/usr/bin/env python3
"""Two local recipients and one remote recipient become two local-queue files
and one remote-queue file, each with its own control headers; client-supplied
control headers are gone; a priority header gives a priority-10 name; a routed
list writes route files. Skips while the server has no SMTP dialogue."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_common as c  # noqa: E402

MESSAGE = ("X-Quillon-Deliver-To: evil@far.test\r\nX-To evil@far.test\r\nX-Actual-To: evil@far.test\r\n"
           "From: s@far.test\r\nTo: a@d.test\r\nSubject: e2e\r\n%s\r\nbody\r\n")


def main():
    server = c.need_server()
    port = c.free_port()
    app = c.make_app_dir(port)
    os.makedirs(app + "LOCALQ", exist_ok=True)
    with open(app + "team@d.test.grp", "w") as f:
        f.write("; RoutingLimit = 2\n\nm1@far.test\nm2@far.test\nm3@far.test\n")
    proc = c.start_server(server, app)
    try:
        if not c.wait_port(port):
            print("SKIP: the server does not answer SMTP")
            return c.SKIP
        with smtplib.SMTP("127.0.0.1", port) as s:
            s.sendmail("s@far.test", ["a@d.test", "b@d.test", "r@far.test"], MESSAGE % "")
            s.sendmail("s@far.test", ["p@d.test"], MESSAGE % "X-MSMail-Priority: High\r\n")
            s.sendmail("s@far.test", ["team@d.test"], MESSAGE % "")
        time.sleep(1)
        local = c.queue_files(app, "LOCALQ")
        remote = c.queue_files(app, "REMOTEQ")
        errors = []
        if len(local) != 3:
            errors.append("local queue holds %d files" % len(local))
        for f in local + remote:
            h = c.header_of(f)
            if "evil" in h or h.count("X-Quillon-Deliver-To:") != 1 or "X-Return-Path: s@far.test" not in h:
                errors.append("bad control headers in " + f)
        if not any(os.path.basename(f).startswith("qn10") for f in local):
            errors.append("no priority-10 file")
        routes = [f for f in os.listdir(app + "REMOTEQ") if f.lower().endswith(".rte")]
        if len(routes) != 2:
            errors.append("%d route files for the routed list" % len(routes))
        for e in errors:
            print("FAIL:", e)
        return 1 if errors else 0
    finally:
        c.cleanup(proc, app)


if __name__ == "__main__":
    sys.exit(main())
