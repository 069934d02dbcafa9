#!/usr/bin/env python3
"""A mailbox whose folder is itself a link: POP3 (poplib) and IMAP (imaplib)
refuse the logon instead of serving the files where the link points, local
delivery of a message sent with smtplib writes nothing there, and each
refusal is logged. An account with a plain folder beside it is served.

usage: mail_folder_link_e2e.py <build directory>   (or QN_BINARY_DIR)"""
import imaplib
import os
import poplib
import shutil
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402


def send(app, to, subject):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.sendmail("sender@remote.test", ["%s@%s" % (to, app.domain)],
                   "From: sender@remote.test\r\nSubject: %s\r\n\r\nbody\r\n" % subject)


def with_subject(directory, subject):
    return [p for p in qe.files(directory, ".msg", unlocked=True) if subject.encode() in qe.read(p)]


def pop_logon(app, user):
    p = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
    try:
        p.user(user)
        p.pass_("secret1")
        return p.stat()[0]
    except poplib.error_proto:
        return None
    finally:
        try:
            p.quit()
        except (poplib.error_proto, OSError):
            pass


def imap_logon(app, user):
    with imaplib.IMAP4("127.0.0.1", app.imap_port, timeout=30) as m:
        try:
            m.login(user, "secret1")
        except imaplib.IMAP4.error:
            return None
        typ, data = m.select("INBOX")
        return int(data[0]) if typ == "OK" else None


def main():
    build = qe.build_dir()
    app = qe.AppDir(build)
    bob_dir = app.add_account("bob")
    alice_dir = app.add_account("alice")
    elsewhere = app.sub("elsewhere")
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            srv.wait_imap()
            send(app, "bob", "to bob")
            qe.check(qe.wait_for(lambda: with_subject(bob_dir, "to bob"), 30), "bob's message delivered")
            # alice's folder becomes a link to a folder holding a message of someone else.
            os.makedirs(elsewhere)
            shutil.copy(with_subject(bob_dir, "to bob")[0], elsewhere)
            shutil.rmtree(alice_dir)
            os.symlink(elsewhere, alice_dir.rstrip("/"))

            qe.check(pop_logon(app, "alice") is None, "POP3 refuses the mailbox whose folder is a link")
            qe.check(imap_logon(app, "alice") is None, "IMAP refuses the mailbox whose folder is a link")
            qe.check(pop_logon(app, "bob") == 1, "POP3 serves the plain folder")
            qe.check(imap_logon(app, "bob") == 1, "IMAP serves the plain folder")

            send(app, "alice", "to alice")
            qe.check(qe.wait_for(lambda: app.log_text().count("is a link") >= 3, 30),
                     "each refusal is logged (POP3, IMAP, delivery)")
            qe.check(not with_subject(elsewhere, "to alice"), "nothing delivered through the link")
            qe.check(len(os.listdir(elsewhere)) == 1, "the linked folder is left as it was")
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
