"""The rule editor and the running server: the server starts without rules,
the editor's wizard (driven by its window test, offscreen) builds five rules
and saves them with SIFTER.SEM, the server reloads them without a restart,
and swaks shows each rule acting on a delivered message: deleted, moved to
the bad-message folder, a header added, a footer added, a copy to a second
account.

Usage: sifter_editor_e2e.py <build dir>. Exits 77 (skip) when swaks or the
window test is missing."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

ODD = 'say "hi", pay $5 to Grüße'.encode("utf-8")


def containing(directory, text):
    out = []
    for p in qe.files(directory, ".msg", unlocked=True):
        try:
            if text in qe.read(p):
                out.append(p)
        except OSError:
            pass
    return out


def swaks(port, to, subject, body):
    args = ["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "sender@remote.test", "--to", to,
            "--header", "Subject: " + subject, "--body", body, "--timeout", "20"]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return qe.check(r.returncode == 0, "swaks to %s (%s) accepted" % (to, subject))


def main():
    build = qe.build_dir()
    gui_test = os.path.join(build, "filtereditor", "filtereditor_test_sifter_gui")
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    if not os.path.exists(gui_test) or not os.path.exists(os.path.join(build, "apps", "libqnui.so")):
        qe.skip("the editor's window test or the toolkit module is not built")
    app = qe.AppDir(build, {}, prefix="qn_sifter_editor_e2e_")
    try:
        bob = app.add_account("bob", "bobpass1")
        carol = app.add_account("carol", "carolpw1")
        rules = app.sub("SIFTER.INI")
        qe.write_ini(rules, {"ContentFilter": {"EnableAll": "Yes"}})
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            smtp = app.smtp_port

            # The editor builds and saves the rules while the server runs.
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QN_SIFTER_RULE_FILE=rules,
                       QN_SIFTER_COPY_TO="carol@" + app.domain)
            r = subprocess.run([gui_test, "--gtest_filter=SifterGui.WizardBuildsRulesThatAreSaved"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
            qe.check(r.returncode == 0, "the wizard built and saved the rules:\n" + r.stdout[-2000:])
            sem = app.sub("SIFTER.SEM")
            qe.check(qe.wait_for(lambda: not os.path.exists(sem), 60), "the server took up SIFTER.SEM")

            swaks(smtp, "bob@" + app.domain, "please delete me", "Deleted body.")
            swaks(smtp, "bob@" + app.domain, "plain", "This has a badword in it.")
            swaks(smtp, "bob@" + app.domain, "add header please", "Header body.")
            swaks(smtp, "bob@" + app.domain, "with footer", "Footer body.")
            swaks(smtp, "bob@" + app.domain, "please copy", "Copy body.")
            swaks(smtp, "bob@" + app.domain, "control", "Control body.")

            qe.check(bool(qe.wait_for(lambda: containing(app.sub("BADMSGS"), b"badword"), 60)),
                     "the badword message is in the bad-message folder")
            qe.check(not containing(bob, b"badword"), "bob did not get the badword message")
            got = qe.wait_for(lambda: containing(bob, b"Header body."), 60)
            qe.check(bool(got) and b"X-Filtered: " + ODD + b"\r\n" in qe.read(got[0]),
                     "the header was added with its text unchanged")
            got = qe.wait_for(lambda: containing(bob, b"Footer body."), 60)
            qe.check(bool(got) and b"-- \r\n" + ODD + b"\r\n" in qe.read(got[0]),
                     "the footer was added with its text unchanged")
            qe.check(bool(qe.wait_for(lambda: containing(carol, b"Copy body."), 60)), "carol got the copy")
            qe.check(bool(qe.wait_for(lambda: containing(bob, b"Control body."), 60)), "the control message arrived")
            qe.check(not containing(bob, b"Deleted body.") and not containing(app.sub("BADMSGS"), b"Deleted body."),
                     "the matching message was deleted")
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
