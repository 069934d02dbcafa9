"""Shared helpers of the storing end-to-end scripts: a throw-away application
directory, a server on a free loopback port, and queue inspection."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77   # CTest's skip code


def find_server(build_dir):
    """The server program of a build tree (<build>/apps/quillon), or None."""
    path = os.path.join(build_dir, "apps", "quillon")
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
from quillon_e2e import free_port  # noqa: E402,F401  (one choice of ports for every script)


# Local delivery must leave the local queue alone while a script inspects it:
# no run after each SMTP session and a timer far beyond the script's life.
# The relay stays open so that accounts need not exist for the store to work.
BASE_SETTINGS = {
    "Domain": {"DomainName": "d.test", "DomainIp": "127.0.0.1", "TimerInterval": "600",
               "RefuseToRelayMail": "No"},
    "Startup": {"SMTP": "Yes", "POP": "No", "IMAP": "No"},
    "Advanced": {"ProcLQAfterSmtp": "No"},
}


def make_app_dir(port, settings=None):
    """A scratch application directory whose QUILLON.INI holds BASE_SETTINGS
    overlaid with settings ({section: {key: value}}); every port is free."""
    app = tempfile.mkdtemp(prefix="qn_store_e2e_") + "/"
    merged = {sec: dict(keys) for sec, keys in BASE_SETTINGS.items()}
    merged["Ports"] = {"SmtpIn": str(port), "PopIn": str(free_port()), "ImapIn": str(free_port()),
                       "QNconfig": str(free_port())}
    for sec, keys in (settings or {}).items():
        merged.setdefault(sec, {}).update(keys)
    with open(app + "QUILLON.INI", "w", newline="\r\n") as f:
        for sec, keys in merged.items():
            f.write("[%s]\n" % sec)
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))
    return app


def start_server(server, app, console=True):
    """Starts the server on app; its output goes to app's server.out (read by
    cleanup). console: with its console on an offscreen display; else headless,
    as a service runs."""
    env = dict(os.environ, QUILLON_HOME=app, QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    if not console:
        for k in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
            env.pop(k, None)
    with open(app + "server.out", "ab") as out:
        return subprocess.Popen([server, "--app-dir", app], env=env, stdout=out, stderr=subprocess.STDOUT)


def wait_port(port, timeout=120):
    # A sanitizer build on a machine running several builds starts slowly.
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if s.recv(512).startswith(b"220"):
                    return True
        except OSError:
            time.sleep(0.1)
    return False


def wait_for(predicate, timeout=20, step=0.05):
    """Polls predicate until it holds or timeout seconds pass; answers its last value."""
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def queue_files(app, sub):
    d = os.path.join(app, sub)
    if not os.path.isdir(d):
        return []
    return sorted(os.path.join(d, n) for n in os.listdir(d) if n.lower().endswith(".msg"))


def header_of(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def cleanup(proc, app):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
    try:
        with open(app + "server.out", "rb") as f:
            out = f.read().decode("latin-1")
    except OSError:
        out = ""
    if os.environ.get("QN_KEEP_E2E"):
        print("kept", app)
    else:
        shutil.rmtree(app, ignore_errors=True)
    # A sanitizer report of the server fails the script whatever else passed.
    if "Sanitizer" in out or "runtime error:" in out:
        print(out[-4000:])
        print("FAIL: the server reported a sanitizer error")
        raise SystemExit(1)


def need_server():
    """The server program; a build tree without one is a failure, not a skip."""
    build = (sys.argv[1] if len(sys.argv) > 1 else "") or os.environ.get("QN_BINARY_DIR", "")
    server = find_server(build) if build else None
    if not server:
        print("FAIL: no server program at %s" % os.path.join(build or "<build>", "apps", "quillon"))
        sys.exit(1)
    return server
