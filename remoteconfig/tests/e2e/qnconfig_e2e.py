#!/usr/bin/env python3
"""QNConfig's window against the real server on loopback: the window is
driven offscreen by the test program remoteconfig_test_qnconfig_e2e (one
test at a time), this script starts the server and the misbehaving peers
and then checks the server: the administrator's alias delivers (smtplib),
the new account logs on by POP3 (poplib), the new list member is in the
list file, the setting is in QUILLON.INI; the supervisor's alias delivers
too; a wrong password, a peer talking nonsense, one dropping the download
and one never answering each end the session with a message in the log.

Usage: qnconfig_e2e.py <build dir>."""
import os
import smtplib
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = qe.DEFAULT_DOMAIN
ADMIN = ("admin", "Adm1n-Secret")
SUPER = ("super", "Sup3r-Secret")


class Garbage(qe.FakePeer):
    """Answers with a line that is no reply at all."""
    def serve(self, conn):
        with conn:
            conn.sendall(b"HELLO THIS IS NOT A CONFIGURATION SERVER\r\n")
            try:
                conn.settimeout(10)
                while conn.recv(512):
                    pass
            except OSError:
                pass


class Dropper(qe.FakePeer):
    """Logs the client on, sends part of a package after GETF, then drops the connection."""
    def serve(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                conn.sendall(b"+OK QNCONFIG ready\r\n")
                f = conn.makefile("rb")
                for _ in range(3):          # VERS, USER, PASS
                    if not f.readline():
                        return
                    conn.sendall(b"+OK\r\n")
                if not f.readline():        # GETF Collect
                    return
                conn.sendall(b"+ACCESS ADMINISTRATOR\r\n+FILE QUILLON.INI 4000\r\n[Domain]\r\nDomainName=")
                time.sleep(0.3)
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Silent(qe.FakePeer):
    """Accepts and never says a word."""
    def serve(self, conn):
        with conn:
            conn.settimeout(60)
            try:
                while conn.recv(512):
                    pass
            except OSError:
                pass


def make_app(build):
    app = qe.AppDir(build, {
        "QNconfig": {"EnableQNconfig": "Yes",
                     "AdminName": ADMIN[0], "EncryptAdminName": "Yes",
                     "AdminPassword": ADMIN[1], "EncryptAdminPassword": "Yes",
                     "SupervisorName": SUPER[0], "EncryptSupervisorName": "Yes",
                     "SupervisorPassword": SUPER[1], "EncryptSupervisorPassword": "Yes"},
        "ConfigIP": {"Section": "Present", "Ip0": "127.0.0.1"},
        "Special": {"VerifyLocalAccounts": "No"},
    })
    with open(app.sub("alias.dat"), "wb") as f:
        f.write(b"# aliases\r\nsales@%s=joe@%s\r\n" % (DOMAIN.encode(), DOMAIN.encode()))
    with open(app.sub("staff@%s.grp" % DOMAIN), "wb") as f:
        f.write(b"; CrackMessage = Y\r\n\r\nann@%s\r\n" % DOMAIN.encode())
    app.joe = app.add_account("joe", full_name="Joe Test")
    app.ann = app.add_account("ann", full_name="Ann Test")
    return app


def drive(build, test, env):
    """Runs one test of the window program; True when it passed."""
    exe = qe.program(build, "remoteconfig", "remoteconfig_test_qnconfig_e2e")
    full = dict(os.environ, QN_QNCONFIG_E2E="1", QT_QPA_PLATFORM="offscreen", QN_BINARY_DIR=build, **env)
    run = subprocess.run([exe, "--gtest_filter=QnConfigE2e." + test], env=full, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=600)
    out = run.stdout.decode("latin-1", "replace")
    ok = qe.check(run.returncode == 0 and "[  PASSED  ] 1 test" in out, "window test %s passed" % test)
    if not ok:
        print(out[-6000:])
    return ok


def delivered(mail_dir, marker, timeout=30):
    def find():
        for p in qe.files(mail_dir, ".msg", unlocked=True):
            if marker in qe.read(p):
                return p
        return None
    return qe.wait_for(find, timeout)


def send(app, to, marker):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20) as s:
        s.sendmail("someone@outside.test", [to], "Subject: %s\r\n\r\n%s\r\n" % (marker, marker))


def main():
    build = qe.build_dir()
    if not os.path.exists(os.path.join(build, "remoteconfig", "remoteconfig_test_qnconfig_e2e")):
        qe.skip("the window test program is not built")
    if not os.path.exists(os.path.join(build, "apps", "libqnui.so")):
        qe.skip("no toolkit module")
    app = make_app(build)
    peers = [Garbage(), Dropper(), Silent()]
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            env = {"QN_E2E_CONFIG_PORT": str(app.config_port), "QN_E2E_DOMAIN": DOMAIN,
                   "QN_E2E_ADMIN_NAME": ADMIN[0], "QN_E2E_ADMIN_PASS": ADMIN[1],
                   "QN_E2E_SUPER_NAME": SUPER[0], "QN_E2E_SUPER_PASS": SUPER[1],
                   "QN_E2E_GARBAGE_PORT": str(peers[0].port), "QN_E2E_DROP_PORT": str(peers[1].port),
                   "QN_E2E_SILENT_PORT": str(peers[2].port)}

            if drive(build, "AdministratorChangesAliasSettingAccountAndListAndUploads", env):
                send(app, "helpdesk@" + DOMAIN, "qnconfig-alias-marker")
                qe.check(delivered(app.joe, b"qnconfig-alias-marker") is not None,
                         "a message to the alias added in QNConfig reaches joe")
                logon = qe.wait_for(lambda: _pop_logs_on(app.pop_port, "nina@" + DOMAIN, "N1na-pass"), 20, 0.5)
                qe.check(bool(logon), "the account added in QNConfig logs on by POP3")
                ini = qe.read(app.sub("QUILLON.INI")).decode("latin-1")
                qe.check("MaxSmtpMessageSize=2048" in ini.replace(" ", ""),
                         "the size limit set in QNConfig is in the server's QUILLON.INI")
                members = qe.read(app.sub("staff@%s.grp" % DOMAIN)).decode("latin-1").lower()
                qe.check("nina@" + DOMAIN in members, "the member added in QNConfig is in the list file")

            if drive(build, "SupervisorSeesAndChangesOnlyWhatItsRightsAllow", env):
                send(app, "frontdesk@" + DOMAIN, "qnconfig-supervisor-marker")
                qe.check(delivered(app.ann, b"qnconfig-supervisor-marker") is not None,
                         "a message to the supervisor's alias reaches ann")

            drive(build, "BadPeersEndTheSessionWithAClearMessage", env)
            log = app.log_text()
            qe.check(ADMIN[1] not in log and SUPER[1] not in log, "no password in the server log")
    finally:
        for p in peers:
            p.close()
        app.remove()
    sys.exit(qe.exit_code())


def _pop_logs_on(port, address, password):
    import poplib
    try:
        p = poplib.POP3("127.0.0.1", port, timeout=10)
        p.user(address)
        p.pass_(password)
        p.quit()
        return True
    except (OSError, poplib.error_proto):
        return False


if __name__ == "__main__":
    main()
