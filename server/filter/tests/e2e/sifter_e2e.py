"""Content filter end to end: swaks sends to the running server, the rules of
SIFTER.INI act during local delivery, and the results are read from the bad
message queue, the mailboxes (poplib for the footer) and a script's output.

Usage: sifter_e2e.py <build dir>. Exits 77 (skip) only when swaks is missing."""
import os
import poplib
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

PROCESS_WAIT = 20   # [Timeouts] FilterProcess: seconds a program without its own wait may run (other mail passes meanwhile, even on a busy machine)



def swaks(port, to, subject, from_header=None, body="Hello from swaks."):
    args = ["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "sender@remote.test", "--to", to,
            "--header", "Subject: " + subject, "--body", body, "--timeout", "20"]
    if from_header:
        args += ["--header", "From: " + from_header]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return qe.check(r.returncode == 0, "swaks to %s (%s) accepted" % (to, subject))


def containing(directory, text):
    out = []
    for p in qe.files(directory, ".msg", unlocked=True):
        try:
            if text in qe.read(p):
                out.append(p)
        except OSError:
            pass
    return out


def pop_messages(port, user, password):
    pop = poplib.POP3("127.0.0.1", port, timeout=20)
    try:
        pop.user(user)
        pop.pass_(password)
        count, _ = pop.stat()
        return [b"\r\n".join(pop.retr(i + 1)[1]) for i in range(count)]
    finally:
        pop.quit()



def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # A zombie is an ended program its parent has not reaped yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def main():
    build = qe.build_dir()
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    app = qe.AppDir(build, {"Timeouts": {"FilterProcess": PROCESS_WAIT}}, prefix="qn_sifter_e2e_")
    try:
        bob = app.add_account("bob", "bobpass1")
        carol = app.add_account("carol", "carolpw1")
        args_file = app.sub("args.txt")
        record = app.script("record.sh", 'for a in "$@"; do printf "[%%s]\\n" "$a"; done > %s.tmp\n'
                                          "mv %s.tmp %s\n" % (args_file, args_file, args_file))
        pid_file = app.sub("forever.pid")
        forever = app.script("forever.sh", "echo $$ > %s\nexec sleep 1000" % pid_file)
        qe.write_ini(app.sub("SIFTER.INI"), {
            "ContentFilter": {"EnableAll": "Yes"},
            "Rule001": {"RuleName": "Spam to the bad folder", "Enable": "Yes", "ThisRuleCondition": "ALL",
                        "Condition01": "X-Spam-Flag|contains|AND|YES|", "Action01": "move to bad Msg|",
                        "Action02": "stop processing|"},
            "Rule002": {"RuleName": "Forward", "Enable": "Yes",
                        "Condition01": "Subject|contains|AND|please forward|",
                        "Action01": 'copy to|"carol@%s"' % app.domain},
            "Rule003": {"RuleName": "Footer", "Enable": "Yes", "Condition01": "Subject|contains|AND|footer|",
                        "Action01": 'add footer|"-- ","Checked by $PRIMARYDOMAIN$ for $RECIPIENT$"'},
            "Rule004": {"RuleName": "Script", "Enable": "Yes", "Condition01": "Subject|contains|AND|run script|",
                        "Action01": 'run process|"10,0,1","%s --sender $SENDER$ $SUBJECT$"' % record},
            "Rule005": {"RuleName": "Forever", "Enable": "Yes", "Condition01": "Subject|contains|AND|forever|",
                        "Action01": 'run process|"%s"' % forever,
                        "Action02": 'add header|"X-After-Process","yes"'},
        })
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            smtp, pop = app.smtp_port, app.pop_port

            # 1. Spam-tagged mail goes to the bad-message folder, not to bob.
            args = ["swaks", "--server", "127.0.0.1", "--port", str(smtp), "--from", "sender@remote.test",
                    "--to", "bob@d.test", "--header", "Subject: cheap", "--header", "X-Spam-Flag: YES",
                    "--body", "Spam body.", "--timeout", "20"]
            qe.check(subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).returncode == 0,
                  "swaks: spam-tagged message accepted")
            bad = qe.wait_for(lambda: containing(app.sub("BADMSGS"), b"Spam body."), 30)
            qe.check(len(bad) == 1 and os.path.basename(bad[0]).startswith("pn50"),
                  "the spam-tagged message is in the bad-message folder under a PN name")
            qe.check(not containing(bob, b"Spam body."), "bob did not get the spam")

            # 2. Forwarding: bob keeps his copy and carol gets one.
            swaks(smtp, "bob@d.test", "please forward this", body="Forward body.")
            qe.check(bool(qe.wait_for(lambda: containing(carol, b"Forward body."), 30)), "carol got the forwarded copy")
            qe.check(bool(qe.wait_for(lambda: containing(bob, b"Forward body."), 30)), "bob kept his own copy")

            # 3. A footer that the POP3 reader sees.
            swaks(smtp, "carol@d.test", "with footer", body="Footer body.")
            qe.wait_for(lambda: containing(carol, b"Footer body."), 30)
            msgs = [m for m in pop_messages(pop, "carol", "carolpw1") if b"Footer body." in m]
            # The footer follows the body after an empty line (however many line ends the client sent).
            qe.check(len(msgs) == 1 and b"Footer body.\r\n" in msgs[0] and
                     msgs[0].endswith(b"\r\n\r\n-- \r\nChecked by d.test for carol@d.test\r\n") and
                     msgs[0].index(b"Footer body.") < msgs[0].index(b"-- \r\nChecked"),
                  "POP3 shows the footer after the body: %r" % (msgs[0][-80:] if msgs else None))

            # 4. A script gets the sender as one argument, quotes, blanks and ';' included.
            odd = '"odd name; \\"q\\" && rm -rf x"@remote.test'
            swaks(smtp, "bob@d.test", "run script now", from_header="<%s>" % odd, body="Script body.")
            qe.check(bool(qe.wait_for(lambda: os.path.exists(args_file), 30)), "the script ran")
            if os.path.exists(args_file):
                got = qe.read(args_file).decode("latin-1")
                qe.check(got == "[--sender]\n[%s]\n[run script now]\n" % odd, "arguments as sent: %r" % got)
            qe.check(bool(qe.wait_for(lambda: containing(bob, b"Script body."), 30)), "the message was delivered after it")

            # 5. A script that never ends is ended after the setting's wait; the server answers meanwhile.
            swaks(smtp, "bob@d.test", "forever and ever", body="Forever body.")
            qe.check(bool(qe.wait_for(lambda: os.path.exists(pid_file) and qe.read(pid_file).strip(), 30)),
                  "the endless script started")
            pid = int(qe.read(pid_file).strip() or b"0")
            started = time.time()
            answered = qe.greets(smtp, b"220", timeout=5) and qe.greets(pop, b"+OK", timeout=5)
            qe.check(answered and alive(pid), "SMTP and POP3 answer while the script runs")
            qe.check(swaks(smtp, "carol@d.test", "meanwhile", body="Meanwhile body.") and
                  bool(qe.wait_for(lambda: containing(carol, b"Meanwhile body."), 30)) and alive(pid),
                  "other mail is delivered while the script runs")
            qe.check(not containing(bob, b"Forever body."), "the message is held while the script runs")
            delivered = qe.wait_for(lambda: containing(bob, b"Forever body."), PROCESS_WAIT + 30)
            qe.check(bool(delivered), "the held message was delivered after the wait")
            qe.check(time.time() - started >= PROCESS_WAIT - 1.5, "not before the wait was over")
            qe.check(bool(delivered) and b"X-After-Process: yes\r\n" in qe.read(delivered[0]),
                  "the rule's later action ran after the script")
            qe.check(qe.wait_for(lambda: not alive(pid), 60), "the endless script was ended")
            log = app.settled_log()
            qe.check("matched content filter rule(s)" in log and "[SIFTER] > R:5, process called" in log,
                  "the filter's report is in the log")
    finally:
        app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
