#!/usr/bin/env python3
"""The four maintenance programs on scratch installations with the real
server and web servers:
- Rollfix started by the user library when the server meets a damaged user
  list, then run by hand;
- QNMoveDir moving two mailboxes to a new mail root while smtplib keeps
  sending to them: every message arrives exactly once in the new place and
  poplib reads them all;
- QNLaunch starting the server, refreshing it and stopping it together with
  TWStandard and Helmsite, and going through systemctl in service mode.
Nestshift has no outside peer: its unit tests cover it.

usage: utilities_e2e.py <build directory>   (or QN_BINARY_DIR)
"""
import glob
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

build = qe.build_dir()
DOMAIN = qe.DEFAULT_DOMAIN


def install(app, name, as_name=None, path=None):
    """Places a built program into the application directory (a hard link, else a copy)."""
    source = path or qe.program(build, "utilities", name)
    target = app.path + (as_name or name)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)
    return target


def sanitizer_env(app):
    """Sanitizer reports of programs without a terminal go to files the script checks."""
    env = dict(os.environ)
    for k in ("QUILLON_HOME", "LD_PRELOAD", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(k, None)
    env["ASAN_OPTIONS"] = "log_path=%ssanitizer" % app.path
    env["UBSAN_OPTIONS"] = "log_path=%ssanitizer:print_stacktrace=1" % app.path
    return env


def check_sanitizer_files(app, who):
    reports = glob.glob(app.path + "sanitizer*")
    for r in reports:
        print(qe.read(r).decode("latin-1")[-3000:])
    qe.check(not reports, who + ": no sanitizer report")


def subjects(mail_dir):
    found = []
    for path in qe.files(mail_dir, ".msg"):
        m = re.search(rb"\r\nSubject: ([^\r\n]*)", qe.read(path))
        found.append(m.group(1).decode() if m else "?")
    return found


def send(port, address, subject):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.sendmail("sender@remote.test", [address],
                   "From: sender@remote.test\r\nTo: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (address, subject, subject))


# ---------------------------------------------------------------- Rollfix

def rollfix():
    app = qe.AppDir(build, {"Startup": {"IMAP": "No"}}, prefix="qn-rollfix-e2e-")
    try:
        app.add_account("alice", "alice-pw")
        app.add_account("bob", "bob-pw")
        install(app, "Rollfix")
        good = qe.read(app.path + "USERLIST.DAT")
        damaged = good + b"a line a crash left\r\n" + good[:100]
        with open(app.path + "USERLIST.DAT", "wb") as f:
            f.write(damaged)
        with qe.Server(build, app) as srv:
            srv.wait_pop()
            qe.check("-end-" in srv.output(), "the user library ran Rollfix on the damaged list")
            qe.check(qe.read(app.path + "USERLIST.OLD") == damaged, "USERLIST.OLD holds the list as it was")
            bad = qe.read(app.path + "USERLIST.BAD")
            qe.check(bad == b"a line a crash left\r\n" + good[:100].strip(b" ") + b"\r\n",
                     "the broken lines (trimmed) are in USERLIST.BAD")
            lines = qe.read(app.path + "USERLIST.DAT").split(b"\r\n")[:-1]
            qe.check(all(len(line) == 235 for line in lines) and len(lines) >= 2, "USERLIST.DAT holds whole records")
            pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
            pop.user("alice@" + DOMAIN)
            qe.check(pop.pass_("alice-pw").startswith(b"+OK"), "poplib logs on to an account of the repaired list")
            pop.quit()

        rf = app.path + "Rollfix"
        r = subprocess.run([rf, "/?"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        qe.check(r.returncode == 255 and b"USAGE: Rollfix [optional path to USERLIST.DAT directory]" in r.stdout,
                 "Rollfix /? shows the usage and ends with -1")
        r = subprocess.run([rf, app.path.rstrip("/")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        qe.check(r.returncode == 0 and b"records moved to USERLIST.BAD\n\n-end-\n" in r.stdout and
                 qe.read(app.path + "USERLIST.BAD") == b"", "Rollfix by hand on a sound list moves nothing")
        qe.check_sanitizer_output(r.stdout.decode("latin-1"), "Rollfix")
    finally:
        app.remove()


# ---------------------------------------------------------------- QNMoveDir

def qnmovedir():
    app = qe.AppDir(build, {"Startup": {"IMAP": "No"}}, prefix="qn-movedir-e2e-")
    users = ("alice", "bob")
    try:
        old = {u: app.add_account(u, u + "-pw") for u in users}
        install(app, "QNMoveDir")
        sent = {u: [] for u in users}
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            for i in range(15):
                for u in users:
                    subject = "before %s %d" % (u, i)
                    send(app.smtp_port, u + "@" + DOMAIN, subject)
                    sent[u].append(subject)
            qe.check(qe.wait_for(lambda: all(len(subjects(old[u])) == 15 for u in users), 60),
                     "the first messages are delivered into the old directories")

            ini = app.path + "QUILLON.INI"
            text = qe.read(ini).decode("latin-1")
            text = re.sub(r"(?m)^RootMailPath=.*$", "RootMailPath=%sMOVED/$DOMAIN$/$MAILBOX$/" % app.path, text)
            with open(ini, "wb") as f:
                f.write(text.encode("latin-1"))

            # Mail keeps coming while the directories move.
            stop = threading.Event()
            errors = []

            def sender():
                i = 0
                while not stop.is_set():
                    for u in users:
                        subject = "during %s %d" % (u, i)
                        try:
                            send(app.smtp_port, u + "@" + DOMAIN, subject)
                            sent[u].append(subject)
                        except Exception as e:  # noqa: BLE001
                            errors.append(repr(e))
                    i += 1
            t = threading.Thread(target=sender)
            t.start()
            time.sleep(1)
            r = subprocess.run([app.path + "QNMoveDir"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=sanitizer_env(app), timeout=300)
            time.sleep(1)
            stop.set()
            t.join(60)
            out = r.stdout.decode("latin-1")
            print(out)
            qe.check(not errors, "every SMTP send was accepted " + "; ".join(errors[:3]))
            new = {u: "%sMOVED/%s/%s/" % (app.path, DOMAIN, u) for u in users}
            for u in users:
                qe.check("Moved %s to %s for user %s@%s\r\n" % (old[u], new[u], u, DOMAIN) in out,
                         "QNMoveDir reports the move of " + u)
            qe.check(r.returncode == 0 and "Error" not in out, "QNMoveDir ends with 0 and no error line")
            qe.check(all(not os.path.exists(old[u]) for u in users), "the old directories are gone")

            def arrived():
                return all(sorted(subjects(new[u])) == sorted(sent[u]) for u in users)
            qe.check(qe.wait_for(arrived, 120, 0.2),
                     "every message sent before, during and after the move is in the new place exactly once (%s)"
                     % ", ".join("%s %d sent, %d there" % (u, len(sent[u]), len(subjects(new[u]))) for u in users))
            for u in users:
                pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
                pop.user(u + "@" + DOMAIN)
                pop.pass_(u + "-pw")
                count = pop.stat()[0]
                pop.quit()
                qe.check(count == len(sent[u]), "poplib sees all %d messages of %s" % (len(sent[u]), u))
            r = subprocess.run([app.path + "QNMoveDir"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=sanitizer_env(app), timeout=120)
            qe.check(r.returncode == 0 and r.stdout == b"", "a second run finds nothing to move")
        check_sanitizer_files(app, "QNMoveDir")
    finally:
        app.remove()


# ---------------------------------------------------------------- QNLaunch

def server_processes(app):
    """Pids of server programs started for this application directory."""
    pids = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0] == (app.path + "quillon").encode():
            pids.append(int(d[6:]))
    return pids


def launch(app, *args, env=None):
    r = subprocess.run([app.path + "QNLaunch"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=env or sanitizer_env(app), timeout=180)
    qe.check(r.returncode == 0 and r.stdout == b"", "QNLaunch %s ends with 0 and says nothing" % " ".join(args))


def qnlaunch():
    app = qe.AppDir(build, {"Startup": {"IMAP": "No"}, "TWServer": {"EnableTWServer": "No"},
                            "QNconfig": {"EnableHelmsite": "No"}}, prefix="qn-launch-e2e-")
    lib = os.path.join(build, "testlibs", "libqntestcgi.so")
    tw = qe.WebServer(build, app, "TWStandard", settings={"WebServer": {"CgiBase1": "/Tidewell.cgi", "CgiFile1": lib}})
    helm = qe.WebServer(build, app, "Helmsite")
    try:
        install(app, "QNLaunch")
        install(app, "quillon", path=qe.server_program(build))
        app.add_account("alice", "alice-pw")
        tw.start()
        helm.start()

        launch(app)
        qe.check(qe.wait_for(lambda: qe.greets(app.smtp_port, b"220"), 60, 0.1), "QNLaunch started the server")
        pids = server_processes(app)
        qe.check(len(pids) == 1, "one server process runs")

        launch(app, "Refresh")
        qe.check(os.path.exists(app.path + "RebootQN.sem"), "QNLaunch refresh leaves RebootQN.sem")
        qe.check(qe.wait_for(lambda: not os.path.exists(app.path + "RebootQN.sem"), 60, 0.1),
                 "the server takes the refresh semaphore")

        launch(app, "stop")
        qe.check(qe.wait_for(lambda: not server_processes(app), 60, 0.1), "the server process has ended")
        qe.check("Server Shutdown: " in app.log_text(), "the server shut down through its own shutdown")
        qe.check(qe.wait_for(lambda: not tw.alive() and not helm.alive(), 60, 0.1),
                 "TWStandard and Helmsite were closed")
        qe.check("Gantrel exiting." in tw.log_text() and "Gantrel exiting." in helm.log_text(),
                 "both web servers stopped cleanly")
        launch(app, "STOP")   # nothing runs: still silent

        # Service mode: the service manager does the work, stood in for by a script.
        bindir = app.path + "bin/"
        os.makedirs(bindir)
        with open(bindir + "systemctl", "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %ssystemctl.txt\n" % app.path)
        os.chmod(bindir + "systemctl", 0o755)
        text = qe.read(app.path + "QUILLON.INI").decode("latin-1")
        text = re.sub(r"(?m)^StartedAsService=.*$", "StartedAsService=Yes", text)
        with open(app.path + "QUILLON.INI", "wb") as f:
            f.write(text.encode("latin-1"))
        env = sanitizer_env(app)
        env["PATH"] = bindir + ":" + env.get("PATH", "")
        launch(app, env=env)
        launch(app, "stop", env=env)
        qe.check(qe.read(app.path + "systemctl.txt") == b"start Quillon.service\nstop Quillon.service\n",
                 "in service mode QNLaunch asks systemctl to start and stop the service")
        qe.check(not server_processes(app), "in service mode no server program is started")
        check_sanitizer_files(app, "QNLaunch and the server it started")
    finally:
        for p in server_processes(app):
            os.kill(p, 9)
        for w in (tw, helm):
            if w.alive():
                w.stop()
            w.remove()
        app.remove()


def main():
    rollfix()
    qnmovedir()
    qnlaunch()
    if qe.exit_code() == 0:
        print("PASS: Rollfix, QNMoveDir and QNLaunch with the real server and web servers")
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
