"""Shared helpers of the delivery end-to-end scripts and the delivery
benchmark: a throw-away application directory with the user library beside
the server, accounts added through that library (ctypes), a server on a free
loopback port, and mailbox inspection."""
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's skip code
DOMAIN = "d.test"


def find_build(argv):
    return os.environ.get("QN_BINARY_DIR") or (argv[1] if len(argv) > 1 else "")


def find_server(build):
    for rel in (("apps", "quillon", "quillon"), ("apps", "quillon")):
        path = os.path.join(build, *rel)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
from quillon_e2e import UserRecord, free_port, wait_for  # noqa: E402,F401  (one choice of ports, one account record)


def make_app_dir(build, smtp_port, pop_port, extra_ini=""):
    app = tempfile.mkdtemp(prefix="qn_delivery_e2e_") + "/"
    with open(app + "QUILLON.INI", "w", newline="\r\n") as f:
        f.write("[Domain]\nDomainName=%s\nDomainIp=127.0.0.1\nTimerInterval=1\n"
                "[Ports]\nSmtpIn=%d\nPopIn=%d\nImapIn=%d\n[Advanced]\nProcLQAfterSmtp=Yes\n%s"
                % (DOMAIN, smtp_port, pop_port, free_port(), extra_ini))
    lib = os.path.join(build, "userdb", "libqnuser.so")
    if os.path.exists(lib):
        shutil.copy(lib, app + "libqnuser.so")
    return app


class Accounts:
    """The user library loaded for one application directory (before the server starts)."""

    def __init__(self, app):
        os.environ["QUILLON_HOME"] = app
        self.app = app
        self.lib = ctypes.CDLL(app + "libqnuser.so")
        self.lib.QN_GetMailDir.restype = ctypes.c_char_p
        self.lib.QN_GetByEmail.argtypes = [ctypes.c_char_p]
        self.lib.QN_SetMailFormat.argtypes = [ctypes.c_int, ctypes.c_char_p]
        self.lib.QN_SetMailFormat.restype = ctypes.c_bool

    def add(self, mailbox, full_name, encrypt=False, mail_format=None):
        rec = UserRecord()
        self.lib.QN_InitUserInfo(ctypes.byref(rec))
        rec.Mailbox = mailbox.encode()
        rec.FullName = full_name.encode()
        rec.Password = b"secret1"
        rec.Domain = DOMAIN.encode()
        rec.MailDir = ("%sUSERS/%s/" % (self.app, mailbox)).encode()
        rec.EncryptMail = b"\x01" if encrypt else b"\x00"
        rc = self.lib.QN_AddUser(ctypes.byref(rec), 0x80)
        if rc != 0:
            raise RuntimeError("QN_AddUser %s: %d" % (mailbox, rc))
        # The library keeps the mail format apart from the account line.
        if mail_format and not self.lib.QN_SetMailFormat(self.index(mailbox), mail_format.encode()):
            raise RuntimeError("QN_SetMailFormat %s" % mailbox)
        return self.mail_dir(mailbox)

    def index(self, mailbox):
        return self.lib.QN_GetByEmail(("%s@%s" % (mailbox, DOMAIN)).encode())

    def mail_dir(self, mailbox):
        idx = self.index(mailbox)
        buf = ctypes.create_string_buffer(256)
        self.lib.QN_GetMailDir(idx, buf)
        return buf.value.decode()


def start_server(server, app):
    env = dict(os.environ, QUILLON_HOME=app, QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    env.pop("LD_PRELOAD", None)
    return subprocess.Popen([server, "--app-dir", app], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def smtp_ready(port, timeout=15):
    """True once the port greets with 220; False when nothing or something else answers."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                return s.recv(512).startswith(b"220")
        except OSError:
            time.sleep(0.1)
    return False


def files(d, ext=".msg"):
    if not os.path.isdir(d):
        return []
    return sorted(os.path.join(d, n) for n in os.listdir(d)
                  if n.lower().endswith(ext) and os.path.isfile(os.path.join(d, n)))


def queue_file(app, number, to, subject, body=b"x" * 2000):
    """A local-queue file as the SMTP side writes it, put in place by rename
    so that no run sees it half written."""
    name = "%sLOCALQ/qn50%09d.msg" % (app, number)
    temp = "%sLOCALQ/.bench%09d.tmp" % (app, number)
    with open(temp, "wb") as f:
        f.write(("X-Quillon-Deliver-To: %s\r\nX-Return-Path: bench@remote.test\r\nFrom: bench@remote.test\r\n"
                 "To: %s\r\nSubject: %s\r\n\r\n" % (to, to, subject)).encode() + body + b"\r\n")
    os.rename(temp, name)
    return name


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cleanup(proc, app):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
    if app:
        shutil.rmtree(app, ignore_errors=True)


def _preload_sanitizer(lib):
    """A sanitized user library loads into Python only with its runtime preloaded:
    re-run this script once with it."""
    if os.environ.get("QN_SANITIZER_PRELOADED"):
        return
    try:
        deps = subprocess.run(["ldd", lib], stdout=subprocess.PIPE, text=True).stdout
    except OSError:
        return
    preload = [line.split("=>")[1].split()[0] for line in deps.splitlines()
               if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if not preload:
        return
    env = dict(os.environ, LD_PRELOAD=":".join(preload), QN_SANITIZER_PRELOADED="1",
               ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


def need_server(argv):
    build = find_build(argv)
    server = find_server(build) if build else None
    lib = os.path.join(build, "userdb", "libqnuser.so")
    if not server or not os.path.exists(lib):
        print("SKIP: no server program or user library in", build)
        sys.exit(SKIP)
    _preload_sanitizer(lib)
    return build, server
