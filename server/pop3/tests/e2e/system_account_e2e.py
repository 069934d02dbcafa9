#!/usr/bin/env python3
"""Nobody logs on as the system account with a password everyone knows.

1. Shipped settings (no [Special] SystemAccountPassword): the first start
   makes the system account with a password of its own; "QServer" opens
   neither POP3 nor IMAP, for the address or the bare mailbox name.
2. The password set in the key before the first start is the account's.
3. An installation whose system account holds "QServer" (made while the key
   named it): refused once the key no longer names it, accepted while it does.

Usage: system_account_e2e.py <build dir>."""
import imaplib
import os
import poplib
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

BUILT_IN = "QServer"


def pop_logon(app, user, password):
    try:
        p = poplib.POP3("127.0.0.1", app.pop_port, timeout=20)
        try:
            p.user(user)
            p.pass_(password)
            p.stat()
            return True
        finally:
            try:
                p.quit()
            except (OSError, poplib.error_proto):
                pass
    except poplib.error_proto:
        return False


def imap_logon(app, user, password):
    c = imaplib.IMAP4("127.0.0.1", app.imap_port, timeout=20)
    try:
        c.login(user, password)
        return True
    except imaplib.IMAP4.error:
        return False
    finally:
        try:
            c.logout()
        except (OSError, imaplib.IMAP4.error):
            pass


def system_line(app):
    for line in qe.read(app.sub("USERLIST.DAT")).split(b"\r\n"):
        if line[45:75].strip().lower() == b"quillon":
            return line
    return b""


def serve(build, app, body, keep=False):
    """Runs body(app) with the server started on app; removes app unless
    keep (kept anyway when a check failed)."""
    try:
        with qe.Server(build, app) as srv:
            srv.wait_mail_ports()
            body(app)
    finally:
        if not keep:
            qe.keep_if_failed(app)
    return app


def run(build, settings, body, keep=False):
    """serve on a new directory with settings and the account alice."""
    app = qe.AppDir(build, settings)
    app.add_account("alice")
    return serve(build, app, body, keep)


def unset_key(app, key):
    path = app.sub("QUILLON.INI")
    lines = qe.read(path).decode("latin-1").split("\r\n")
    with open(path, "wb") as f:
        f.write("\r\n".join(l for l in lines if not l.lower().startswith(key.lower() + "=")).encode("latin-1"))


def shipped_settings(app):
    qe.check(system_line(app) != b"", "the first start made the system account")
    for user in ("quillon@" + qe.DEFAULT_DOMAIN, "Quillon"):
        qe.check(not pop_logon(app, user, BUILT_IN), "POP3 %s with the built-in password is refused" % user)
        qe.check(not imap_logon(app, user, BUILT_IN), "IMAP %s with the built-in password is refused" % user)
    qe.check(pop_logon(app, "alice", "secret1"), "an ordinary account still logs on")


def set_before_first_start(app):
    qe.check(pop_logon(app, "quillon@" + qe.DEFAULT_DOMAIN, "Chosen42"), "the key's password opens the account")
    qe.check(not pop_logon(app, "quillon@" + qe.DEFAULT_DOMAIN, BUILT_IN), "the built-in one does not")


def main():
    build = qe.build_dir()
    run(build, {}, shipped_settings)
    run(build, {"Special": {"SystemAccountPassword": "Chosen42"}}, set_before_first_start)

    # An older installation: its system account was made with the built-in password.
    app = run(build, {"Special": {"SystemAccountPassword": BUILT_IN}},
              lambda a: qe.check(pop_logon(a, "quillon", BUILT_IN), "the key naming the built-in password opens it"),
              keep=True)
    unset_key(app, "SystemAccountPassword")

    def refused(a):
        for name, logon in (("POP3", pop_logon), ("IMAP", imap_logon)):
            qe.check(not logon(a, "quillon", BUILT_IN),
                     "%s: the system account's built-in password is refused once the key is unset" % name)
    serve(build, app, refused)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
