#!/usr/bin/env python3
"""Broken settings and account files against the real program.

A main settings file that is a directory stops the start with a clear message
and a failure status, and nothing is written into it. An account list that
cannot be used (junk at start, a directory while running) is logged loudly and
local recipients get 451, never a permanent refusal; once the list is repaired
and USERLIST.SEM taken, mail is accepted and delivered again, and a list put
back in place is taken up by itself.

Usage: settings_faults_e2e.py <build dir>."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DEFERRED = "Local accounts unavailable"


def settings_file_is_a_directory(build):
    app = qe.AppDir(build)
    try:
        os.remove(app.sub("QUILLON.INI"))
        os.mkdir(app.sub("QUILLON.INI"))
        srv = qe.Server(build, app).start()
        ended = qe.wait_for(lambda: not srv.alive(), timeout=60, step=0.1)
        if not ended:
            srv.kill()
        qe.check(ended and srv.proc.returncode != 0,
                 "a settings file that is a directory ends the start with a failure status (%s)"
                 % srv.proc.returncode)
        qe.check("is a directory" in srv.output(), "the reason is printed: " + srv.output()[-300:].strip())
        qe.check(os.listdir(app.sub("QUILLON.INI")) == [], "nothing is written into the directory")
        srv.check_sanitizer()
    finally:
        app.remove()


def rcpt_reply(port, rcpt):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.ehlo("client.test")
        s.mail("s@far.test")
        return s.rcpt(rcpt)


def reload_users(app):
    app.touch("USERLIST.SEM")
    return qe.wait_for(lambda: not os.path.exists(app.sub("USERLIST.SEM")), timeout=30)


def unusable_account_list(build):
    app = qe.AppDir(build)
    try:
        box = app.add_account("alice")
        listing = app.sub("USERLIST.DAT")
        with open(listing, "rb") as f:
            good = f.read()
        junk = (b"not an account list\r\n" * 40)
        with open(listing, "wb") as f:
            f.write(junk)
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            code, text = rcpt_reply(app.smtp_port, "alice@d.test")
            qe.check(code == 451 and DEFERRED.encode() in text, "junk list at start: RCPT answered %d %s" % (code, text))
            code, _ = rcpt_reply(app.smtp_port, "nobody@d.test")
            qe.check(code == 451, "an unknown local recipient is deferred too (%d)" % code)
            qe.check(qe.wait_for(lambda: "**ERROR**" in app.log_text() and "no valid account record" in app.log_text()),
                     "the fault is logged loudly")
            qe.check("no valid account record" in srv.output(), "and printed")
            with open(listing, "rb") as f:
                qe.check(f.read() == junk, "the junk list is left as it was")

            with open(listing, "wb") as f:
                f.write(good)
            qe.check(reload_users(app), "USERLIST.SEM taken")
            code, _ = rcpt_reply(app.smtp_port, "alice@d.test")
            qe.check(code == 250, "repaired list: RCPT answered %d" % code)
            qe.check("can be used again" in app.settled_log(), "the repair is logged")
            with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
                s.sendmail("s@far.test", ["alice@d.test"], "Subject: after repair\r\n\r\nbody\r\n")
            qe.check(qe.wait_for(lambda: qe.files(box), timeout=30), "the message is delivered")

            # While running: the list turns into a directory.
            os.rename(listing, listing + ".saved")
            os.mkdir(listing)
            qe.check(reload_users(app), "USERLIST.SEM taken")
            code, _ = rcpt_reply(app.smtp_port, "alice@d.test")
            qe.check(code == 451, "list gone to a directory: RCPT answered %d" % code)
            qe.check(qe.wait_for(lambda: "is not a file" in app.log_text()), "the new fault is logged")
            os.rmdir(listing)
            os.rename(listing + ".saved", listing)
            qe.check(reload_users(app), "USERLIST.SEM taken")
            code, _ = rcpt_reply(app.smtp_port, "alice@d.test")
            qe.check(code == 250, "restored list: RCPT answered %d" % code)
    finally:
        app.remove()


def account_list_put_back(build):
    """An empty list at start, then the good one put back in place: mail
    is taken again without a restart or a semaphore."""
    app = qe.AppDir(build)
    try:
        app.add_account("alice")
        listing = app.sub("USERLIST.DAT")
        with open(listing, "rb") as f:
            good = f.read()
        open(listing, "wb").close()
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            code, _ = rcpt_reply(app.smtp_port, "alice@d.test")
            qe.check(code == 451, "empty list at start: RCPT answered %d" % code)
            with open(listing + ".new", "wb") as f:
                f.write(good)
            os.rename(listing + ".new", listing)
            back = qe.wait_for(lambda: rcpt_reply(app.smtp_port, "alice@d.test")[0] == 250, timeout=40, step=1)
            qe.check(bool(back), "the list put back is used without a restart")
    finally:
        app.remove()


def main():
    build = qe.build_dir()
    qe.server_program(build)
    settings_file_is_a_directory(build)
    unusable_account_list(build)
    account_list_put_back(build)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
