#!/usr/bin/env python3
"""The getting-started page (doc/getting-started.md) followed on a scratch
installation: its settings, its account script run as it stands, and a
message sent by SMTP and read by POP3 with the account it made.

Usage: getting_started_e2e.py <build dir>."""
import os
import re
import smtplib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
import quillon_e2e as qe  # noqa: E402

PASSWORD = "choose-a-password"


def main():
    build = qe.build_dir()
    page = qe.read(os.path.join(SOURCE, "doc", "getting-started.md")).decode()
    blocks = re.findall(r"```python\n(.*?)```", page, re.S)
    if not qe.check(len(blocks) == 1, "the page has its account script"):
        sys.exit(1)
    app = qe.AppDir(build, {
        "Domain": {"DomainName": "example.test"},
        "QNconfig": {"EnableQNconfig": "Yes", "AdminName": "admin", "EncryptAdminName": "Yes",
                     "AdminPassword": PASSWORD, "EncryptAdminPassword": "Yes"},
        "ConfigIP": {"Ip0": "127.0.0.1"},
    }, domain="example.test")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            env = dict(os.environ, QN_CONFIG_PORT=str(app.config_port), QN_APP_DIR=app.path,
                       QN_ADMIN_PASSWORD=PASSWORD)
            run = subprocess.run([sys.executable, "-c", blocks[0]], cwd=SOURCE, env=env, capture_output=True,
                                 text=True, timeout=120)
            qe.check(run.stdout.split("\n")[:3] == ["+OK <admin> authorized", "+OK file received and processed fine",
                                                    "+OK bye"], "the account script's replies: %r %s"
                     % (run.stdout, run.stderr[-1000:]))
            with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
                s.sendmail("someone@example.net", ["alice@example.test"],
                           "Subject: first\r\n\r\nmarker-getting-started\r\n")

            def read():
                return [m for m in qe.pop_messages(app.pop_port, "alice@example.test", "alice-pw1")
                        if "marker-getting-started" in m]
            qe.check(qe.wait_for(read, 60, 0.5), "the first message is read by POP3")
    finally:
        app.remove()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
