#!/usr/bin/env python3
"""The remote configuration client's sessions against the real server on
loopback: starts the server with its configuration port and files that test
the framing (an LF-only file, one without a last line end, a 3000-character
line, lone-dot and double-dot lines beside ".x" and "...", lines of 999 to
2,500 characters in every order), then runs the client's live test program
(remoteconfig_test_live) with the port, the application directory and the
logons in its environment.

Usage: client_e2e.py <build dir>."""
import itertools
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "server", "config", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
from config_e2e import ADMIN, SUPER, fill_missing_files, make_app  # noqa: E402


def framing_files(app):
    files = {
        "relay.dat": b"127.0.0.1\n127.0.0.2\n127.0.0.3\n",       # LF only
        "priority.dat": b"a@d.test\r\nb@d.test\r\nc@d.test",       # no last line end
        "fwunless.dat": b"; " + b"x" * 3000 + b"\r\nx@d.test\r\n",  # a line cut into pieces on the way
        # Dot lines: a lone dot, or a double dot, beside ".x" and "...".
        "dlunless.dat": b".\r\n.x\r\n...\r\n",
        "excption.dat": b"# x\r\n..\r\n.x\r\n...\r\n",
        # A supervisor's responders are rebuilt key by key by the server (its
        # programs filtered out): a file in that form comes back unchanged.
        "autoresp.dat": b"[joe@d.test]\r\nSubject=Away\r\n",
        # Files of the list, catalog and responder editors.
        "away.rsp": b"I am away.\r\n",
        "staff.cat": b"joe@d.test\r\n",
    }
    # Lines as long as a download's piece, one character either side, and two
    # and two and a half pieces, in every order: each file must come back
    # byte for byte (a 1,000-character line before a longer one once came
    # back with its line break moved). Each line its own letter; CR LF and
    # LF files, some without a last line end.
    for n, order in enumerate(itertools.permutations([999, 1000, 1001, 2000, 2500])):
        end = b"\r\n" if n % 2 == 0 else b"\n"
        text = end.join(bytes([ord("a") + k]) * size for k, size in enumerate(order))
        files["lines-%03d.mbf" % n] = text if n % 4 == 3 else text + end
    for name, data in files.items():
        with open(app.sub(name), "wb") as f:
            f.write(data)


def main():
    build = qe.build_dir()
    live = qe.program(build, "remoteconfig", "remoteconfig_test_live")
    app = make_app(build)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            fill_missing_files(app)
            framing_files(app)
            env = dict(os.environ, QN_LIVE_PORT=str(app.config_port), QN_LIVE_APP=app.path,
                       QN_LIVE_ADMIN="%s:%s" % ADMIN, QN_LIVE_SUPER="%s:%s" % SUPER)
            run = subprocess.run([live], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=500)
            out = run.stdout.decode("latin-1")
            print(out[-6000:])
            qe.check(run.returncode == 0, "the client's live sessions passed")
            qe.check("[  SKIPPED ]" not in out, "the live sessions ran")
            log = app.log_text()
            qe.check(ADMIN[1] not in log and SUPER[1] not in log, "no password in the server's log")
    finally:
        app.remove()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
