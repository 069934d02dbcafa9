#!/usr/bin/env python3
"""A Sweepbox routing rule made in the editor routes collected mail: a second
server on loopback holds the domain mailbox (filled by smtplib); the Sweepbox
sheet, driven offscreen by the editor's GUI test program, switches the
collection on with its logon and adds the rule "team@a.test -> bob@a.test",
bob chosen in the user selection dialog; the running server then collects,
and poplib finds the team's message in bob's mailbox only, while a message
for alice still reaches alice. The password never stands in the settings
file in the clear.

usage: sweepbox_rules_e2e.py <build dir>
"""
import os
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

REMOTE, LOCAL = "b.test", "a.test"
BOX_PASSWORD = "popsecret1"


def send(port, to, subject):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.sendmail("someone@far.test", ["sweep@" + REMOTE],
                   "From: someone@far.test\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@far.test>\r\n\r\nHello.\r\n"
                   % (to, subject, subject.replace(" ", "-")))


def subjects(port, user):
    out = []
    for text in qe.pop_messages(port, "%s@%s" % (user, LOCAL)):
        for line in text.split("\r\n"):
            if line.startswith("Subject: "):
                out.append(line[9:])
                break
    return sorted(out)


def main():
    build = qe.build_dir()
    driver = qe.program(build, "editors", "accounts", "accounts_test_sweepbox_editor_gui")
    remote = qe.AppDir(build, domain=REMOTE, prefix="qn_sweep_remote_")
    local = qe.AppDir(build, {"Ports": {"PopOut": remote.pop_port}, "Domain": {"TimerInterval": "60"}},
                      domain=LOCAL, prefix="qn_sweep_local_")
    remote.add_account("sweep", BOX_PASSWORD)
    local.add_account("alice")
    local.add_account("bob")
    srv_remote = qe.Server(build, remote)
    srv = qe.Server(build, local)
    try:
        srv_remote.start()
        srv_remote.wait_smtp()
        srv_remote.wait_pop()
        srv.start()
        srv.wait_smtp()
        srv.wait_pop()
        send(remote.smtp_port, "team@" + LOCAL, "for the team")
        send(remote.smtp_port, "alice@" + LOCAL, "for alice")
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("sweep"))) == 2, 30),
                 "the remote server holds both messages for the domain mailbox")

        env = dict(os.environ, QN_SWEEPBOX_APP=local.path, QN_SWEEPBOX_PASSWORD=BOX_PASSWORD,
                   QT_QPA_PLATFORM="offscreen")
        run = subprocess.run([driver, "--gtest_filter=SweepboxEditorGui.DriveForCollection"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        out = run.stdout.decode("latin-1")
        qe.check(run.returncode == 0 and "[  PASSED  ] 1 test" in out,
                 "the sheet set up the collection and its rule\n" + out[-3000:])
        ini = qe.read(local.sub("SWEEPBOX.INI")).decode("latin-1")
        qe.check("team@a.test" in ini and "{bob@a.test}" in ini, "the rule is in SWEEPBOX.INI")
        qe.check(BOX_PASSWORD not in ini, "the password is not stored in the clear")

        local.touch("PROCREM.SEM")
        qe.check(qe.wait_for(lambda: subjects(local.pop_port, "bob") == ["for the team"], 90),
                 "the rule sent the team's message to bob: %r" % subjects(local.pop_port, "bob"))
        qe.check(qe.wait_for(lambda: subjects(local.pop_port, "alice") == ["for alice"], 30),
                 "alice has her own message and not the team's: %r" % subjects(local.pop_port, "alice"))
        qe.check(qe.wait_for(lambda: not qe.files(remote.mail_dir("sweep")), 30), "the domain mailbox was emptied")
        qe.check("team@a.test" in local.log_text(), "the collection logged the routed address")
    finally:
        srv.stop()
        srv_remote.stop()
        if not qe.FAILURES:
            local.remove()
            remote.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
