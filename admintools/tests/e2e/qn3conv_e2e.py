"""The converter end to end: an older installation written here from the old
layouts is converted by the qn3conv program and then served by the real
server (accounts log on with poplib, a list delivers, an old address reaches
its renamed mailbox, a converted filter rule acts); then a conversion killed
half way through a large user list leaves the old files and is finished by
the next run with the same result as an unbroken one.

Usage: qn3conv_e2e.py <build dir>. Exits 77 (skip) only when swaks is missing."""
import fcntl
import filecmp
import os
import poplib
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

F_SETPIPE_SZ = 1031



def old_record(mailbox, full_name, mail_dir, files_dir, pop_name, password):
    def field(value, width):
        return value[:width].ljust(width)
    return (field(mailbox, 30) + field(full_name, 30) + field(mail_dir, 90) + field(files_dir, 90) +
            field(pop_name, 20) + field(password, 18) + " Y" + "NNYNNNNNNN" + "9999999999")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\r\n") as f:
        f.write(text)


def old_installation(app, records):
    """Old files of a 2.x installation in app (an AppDir)."""
    path = app.path
    with open(path + "QUILLON.INI", "a", newline="\r\n") as f:
        f.write("[Version]\nVersion=2.5\n[Directories]\nRaw=RAWFILES/\nDigestQ=DIGESTS/\n")
    write(path + "USERLIST.DAT", "".join(r + "\n" for r in records))
    write(path + "alias.dat", "# old aliases\nsales-team = carol\n")
    write(path + "sales.grp", "; Private = No\n; CrackMessage = Y\n; ReplyAddress = sales ; replies\n\nbeta\ncarol\n")
    write(path + "sifter.ini", '[ContentFilter]\nEnable=Yes\n'
                               'Rule001=1|No viruses|IF (Subject:) HEADER <CONTAINS> "virus" THEN DELETE.\n')


def convert(build, directory, stdout=None):
    return subprocess.Popen([qe.program(build, "admintools", "qn3conv"), "--yes", directory],
                            stdout=stdout or subprocess.PIPE, stderr=subprocess.STDOUT)


def pop_count(port, user, password):
    pop = poplib.POP3("127.0.0.1", port, timeout=20)
    try:
        pop.user(user)
        pop.pass_(password)
        return pop.stat()[0], [b"\r\n".join(pop.retr(i + 1)[1]) for i in range(pop.stat()[0])]
    finally:
        pop.quit()


def swaks(port, to, subject, body):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "sender@remote.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", body, "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return qe.check(r.returncode == 0, "swaks to %s (%s) accepted" % (to, subject))


def served(build):
    app = qe.AppDir(build, prefix="qn_conv_e2e_")
    try:
        d = app.path
        for box in ("alpha", "carol", "Quillon"):
            os.makedirs(d + "OLDUSERS/%s/" % box, exist_ok=True)
        old_installation(app, [
            old_record("alpha", "Alpha Adams", d + "OLDUSERS/alpha/", d + "OLDUSERS/alpha/FILES/", "beta", "betapw1"),
            old_record("carol", "Carol Chen", d + "OLDUSERS/carol/", d + "OLDUSERS/carol/FILES/", "carol", "carolpw1"),
            old_record("Quillon", "Quillon Server", d + "OLDUSERS/Quillon/", d + "OLDUSERS/Quillon/FILES/",
                       "Quillon", "syspw1"),
        ])
        p = convert(build, d)
        out = p.communicate(timeout=120)[0].decode("latin-1")
        qe.check(p.returncode == 0 and "Processing complete!" in out, "qn3conv converted the installation")
        qe.check(os.path.exists(d + "sales@d.test.grp") and not os.path.exists(d + "sales.grp"), "the list file was renamed")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            n, _ = pop_count(app.pop_port, "beta", "betapw1")
            qe.check(n == 0, "beta (alpha's former POP name) logs on with the old password")
            n, _ = pop_count(app.pop_port, "carol", "carolpw1")
            qe.check(n == 0, "carol logs on")
            swaks(app.smtp_port, "sales@d.test", "to the list", "List body.")
            swaks(app.smtp_port, "alpha@d.test", "old address", "Alias body.")
            swaks(app.smtp_port, "carol@d.test", "a virus inside", "Virus body.")
            swaks(app.smtp_port, "carol@d.test", "a clean one", "Clean body.")

            def bodies(user, pw):
                return b"".join(pop_count(app.pop_port, user, pw)[1])
            qe.wait_for(lambda: b"Clean body." in bodies("carol", "carolpw1") and b"Alias body." in bodies("beta", "betapw1")
                        and b"List body." in bodies("carol", "carolpw1") and b"List body." in bodies("beta", "betapw1"),
                        60, 0.5)
            carol, beta = bodies("carol", "carolpw1"), bodies("beta", "betapw1")
            qe.check(b"List body." in carol and b"List body." in beta, "the converted list delivers to both members")
            qe.check(b"Alias body." in beta, "mail to the old address alpha@ reaches beta")
            qe.check(b"Clean body." in carol and b"Virus body." not in carol, "the converted filter rule deleted the virus mail")
    finally:
        app.remove()


def interrupted(build):
    """A run killed during the user list, then run again, gives what an unbroken run gives."""
    root = qe.tempfile.mkdtemp(prefix="qn_conv_kill_") + "/"
    try:
        records = [old_record("user%05d" % i, "User %d" % i, "/srv/old/users/user%05d/" % i,
                              "/srv/old/files/user%05d/" % i, "pop%05d" % i, "pw%d" % i) for i in range(12000)]
        for name in ("Ref", "App"):
            os.makedirs(root + name)
            qe.write_ini(root + name + "/QUILLON.INI", {"Domain": {"DomainName": "d.test", "DomainIp": "127.0.0.1"}})

            class Dir:
                path = root + name + "/"
            old_installation(Dir, records)
        ref = convert(build, root + "Ref/", stdout=subprocess.DEVNULL)
        qe.check(ref.wait(timeout=600) == 0, "the unbroken reference run finished")

        original = qe.read(root + "App/USERLIST.DAT")
        p = convert(build, root + "App/")
        fcntl.fcntl(p.stdout.fileno(), F_SETPIPE_SZ, 4096)   # the program waits on a full pipe
        killed = False
        for line in p.stdout:
            if line.startswith(b"Processing userlist record: 1000\n"):
                p.send_signal(signal.SIGKILL)
                killed = True
                break
        p.wait(timeout=60)
        qe.check(killed and p.returncode == -signal.SIGKILL, "the run was killed in the middle of the user list")
        qe.check(qe.read(root + "App/USERLIST.DAT") == original, "the killed run left the old user list as it was")
        log = qe.read(root + "App/QN3Conv.log").decode("latin-1")
        qe.check("UserList.dat=pending" in log.replace(" = ", "="), "the record file holds the list as begun, not done")

        again = convert(build, root + "App/", stdout=subprocess.DEVNULL)
        qe.check(again.wait(timeout=600) == 0, "the second run finished")
        for name in ("USERLIST.DAT", "TrakPop.txt", "TrakDir.txt", "alias.dat", "sales@d.test.grp", "sifter.ini"):
            qe.check(filecmp.cmp(root + "Ref/" + name, root + "App/" + name, shallow=False),
                  "%s equals the unbroken run's" % name)
        third = convert(build, root + "App/")
        out = third.communicate(timeout=120)[0].decode("latin-1")
        qe.check("All files are current." in out, "a third run finds nothing left to convert")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    build = qe.build_dir()
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    served(build)
    interrupted(build)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
