"""Helpers shared by every end-to-end script and benchmark: a scratch
application directory, accounts added through the user library, the server
program started on free loopback ports, and waiting on files and ports.

Use from a script:
    sys.path.insert(0, os.path.join(<repo>, "tools", "e2e"))
    import quillon_e2e as qe
    build = qe.build_dir()                     # argv[1] or $QN_BINARY_DIR
    app = qe.AppDir(build, {"Domain": {"DomainName": "d.test"}})
    app.add_account("alice", "secret1")
    with qe.Server(build, app) as srv:
        srv.wait_smtp()
        ...
The server's output is kept in <app>server.out; a sanitizer report in it fails
the script when the server stops. QN_KEEP_E2E=1 keeps the directory.
"""
import ctypes
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's skip code
DEFAULT_DOMAIN = "d.test"


def skip(why):
    print("SKIP: " + why)
    sys.stdout.flush()
    sys.exit(SKIP)


def fail(why):
    print("FAIL: " + why)
    sys.stdout.flush()
    sys.exit(1)


FAILURES = []


def check(cond, what):
    """Prints one result line; a false cond is remembered in FAILURES."""
    print(("ok   " if cond else "FAIL ") + what)
    sys.stdout.flush()
    if not cond:
        FAILURES.append(what)
    return cond


def exit_code():
    """0 when every check passed, else 1."""
    return 1 if FAILURES else 0


# How long a server may take to answer after it was started, and how often
# it is started again on other ports when one of its ports was taken. A
# sanitizer build on a machine running several builds starts slowly.
START_WAIT = 120.0
START_ATTEMPTS = 3

_handed_out = set()


def _outgoing_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split()[:2])
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_short_port():
    """A free loopback port of at most four digits, for settings that keep
    no more (a gateway's ETRN port)."""
    for _ in range(200):
        port = random.randint(2000, 9999)
        if port not in _handed_out and _bindable(port):
            _handed_out.add(port)
            return port
    fail("no free loopback port below 10000")


def free_port():
    """A loopback port free now and not handed out before by this process. It
    is chosen outside the kernel's range for outgoing connections when there
    is room, so that no connection of another program takes it before the
    server binds it; another test may still take it, which Server's waits
    notice (the server logs the port it could not bind) and answer by
    starting the server again on other ports."""
    low, high = _outgoing_port_range()
    pools = [(10000, low - 1)] if low > 11000 else []
    if high < 64535:
        pools.append((high + 1, 65535))
    for first, last in pools:
        for _ in range(100):
            port = random.randint(first, last)
            if port not in _handed_out and _bindable(port):
                _handed_out.add(port)
                return port
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def build_dir(argv=None):
    argv = sys.argv if argv is None else argv
    build = (argv[1] if len(argv) > 1 and os.path.isdir(argv[1]) else "") or os.environ.get("QN_BINARY_DIR", "")
    if not build:
        fail("no build directory (argument 1 or QN_BINARY_DIR)")
    return os.path.abspath(build)


def program(build, *rel):
    """A program of the build tree, e.g. program(build, "apps", "quillon"); fails when absent."""
    path = os.path.join(build, *rel)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        fail("no program at " + path)
    return path


def server_program(build):
    return program(build, "apps", "quillon")


def user_library(build):
    path = os.path.join(build, "userdb", "libqnuser.so")
    if not os.path.isfile(path):
        fail("no user library at " + path)
    return path


def wait_for(predicate, timeout=20.0, step=0.05):
    """Polls predicate until it answers something true or timeout seconds pass; answers its last value."""
    end = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() >= end:
            return value
        time.sleep(step)


def accepted_connections(pid, port):
    """How many connected sockets process pid holds on its local port (those it accepted): read
    from /proc, so another descriptor the process opens meanwhile is not counted."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address "ADDR:PORT" in hex; state 01 is ESTABLISHED, 08 CLOSE_WAIT
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] in ("01", "08") and fields[9] in inodes:
                count += 1
    return count


def greets(port, prefix, timeout=2.0, host="127.0.0.1"):
    """True when a connection to port is answered with a line starting with prefix."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            return s.recv(512).startswith(prefix)
    except OSError:
        return False


def dial(port, source="127.0.0.1", timeout=10):
    """A client socket bound to the loopback address source and connected to port."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def first_line(s):
    """What s sends up to its first line feed (less when it closes or times out)."""
    data = b""
    try:
        while not data.endswith(b"\n"):
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def exchange(s, text, until):
    """Sends text; answers what comes back up to a line starting with until (less when s closes)."""
    s.sendall(text)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
        if any(line.startswith(until) for line in data.split(b"\r\n")):
            return data


def closed_within(s, seconds):
    """True when the peer closes s (whatever it sends first) within seconds."""
    end = time.time() + seconds
    s.settimeout(1)
    while time.time() < end:
        try:
            if s.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pop_messages(port, address, password="secret1", delete=False):
    """The messages of a mailbox read over POP3 on loopback (decoded as latin-1),
    deleted afterwards with delete; [] when the mailbox cannot be read."""
    import poplib
    try:
        p = poplib.POP3("127.0.0.1", port, timeout=10)
        p.user(address)
        p.pass_(password)
        out = []
        for i in range(1, p.stat()[0] + 1):
            out.append(b"\r\n".join(p.retr(i)[1]).decode("latin-1"))
            if delete:
                p.dele(i)
        p.quit()
        return out
    except (OSError, poplib.error_proto):
        return []


def is_empty(path):
    """An empty file; one that went meanwhile (delivered, rolled over) is not."""
    try:
        return os.path.getsize(path) == 0
    except FileNotFoundError:
        return False


def is_spare(path):
    """An empty received file in the inbound folder: made ahead for a coming message, not one."""
    return path.lower().endswith(".rcv") and is_empty(path)


def files(directory, ext=".msg", unlocked=False):
    """Regular files of directory ending in ext (any case), sorted; with unlocked, only those
    without a companion .LCK file."""
    if not os.path.isdir(directory):
        return []
    names = os.listdir(directory)
    locks = {n.lower() for n in names if n.lower().endswith(".lck")}
    out = []
    for n in names:
        p = os.path.join(directory, n)
        if not n.lower().endswith(ext.lower()) or not os.path.isfile(p) or os.path.islink(p):
            continue
        if unlocked and (os.path.splitext(n)[0] + ".lck").lower() in locks:
            continue
        out.append(p)
    return sorted(out)


def header_of(path):
    return read(path).split(b"\r\n\r\n", 1)[0].decode("latin-1")


def write_ini(path, sections):
    """Writes {section: {key: value}} with CR LF line ends."""
    with open(path, "w", newline="\r\n") as f:
        for sec, keys in sections.items():
            f.write("[%s]\n" % sec)
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))


# ---------------------------------------------------------------- peers

class FakePeer:
    """A TCP peer on a free loopback port: each connection is served by
    serve(conn, *accept_args()) on a thread of its own (accept_args is read
    when the connection is accepted, so a test may switch a mode between
    connections). Subclasses give serve; close() stops accepting."""

    def __init__(self, backlog=8):
        import threading
        self._threading = threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def accept_args(self):
        return ()

    def serve(self, conn, *args):
        raise NotImplementedError

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._threading.Thread(target=self.serve, args=(conn,) + tuple(self.accept_args()), daemon=True).start()

    def close(self):
        self.sock.close()


class FakePop(FakePeer):
    """A POP3 maildrop [(uidl, text)] served one command line at a time;
    deletions count only at QUIT, as RFC 1939 has it. It keeps the number of
    connections, every command line and how long each connection lasted.
    Subclasses break one answer their way by overriding greet, stat, uidl,
    size or retr."""

    def __init__(self, box, backlog=4):
        self.box = box
        self.connections = 0
        self.commands = []
        self.durations = []
        super().__init__(backlog=backlog)

    def greet(self, conn):
        """Sends the greeting; False ends the connection."""
        conn.sendall(b"+OK ready\r\n")
        return True

    def size(self, uidl, text):
        return len(text)

    def stat(self, box):
        """(count, octets) for STAT."""
        return len(box), sum(self.size(u, t) for u, t in box)

    def uidl(self, conn, box):
        conn.sendall(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (i + 1, u.encode()) for i, (u, _) in enumerate(box))
                     + b".\r\n")

    def retr(self, conn, uidl, text):
        """Sends message text; False ends the connection."""
        conn.sendall(b"+OK\r\n")
        conn.sendall(text + b".\r\n")
        return True

    def serve(self, conn):
        self.connections += 1
        box, deleted = list(self.box), set()
        f = conn.makefile("rb")
        start = time.monotonic()
        try:
            if not self.greet(conn):
                return
            while True:
                line = f.readline(1024)
                if not line:
                    return
                words = line.decode("latin-1").split()
                verb = words[0].upper() if words else ""
                self.commands.append(" ".join(words))
                n = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
                if verb in ("USER", "PASS", "NOOP"):
                    conn.sendall(b"+OK\r\n")
                elif verb == "STAT":
                    conn.sendall(b"+OK %d %d\r\n" % self.stat(box))
                elif verb == "UIDL":
                    self.uidl(conn, box)
                elif verb == "LIST":
                    conn.sendall(b"+OK %d %d\r\n" % (n, self.size(*box[n - 1])))
                elif verb == "RETR":
                    if not self.retr(conn, *box[n - 1]):
                        return
                elif verb == "DELE":
                    deleted.add(box[n - 1][0])
                    conn.sendall(b"+OK\r\n")
                elif verb == "QUIT":
                    self.box = [m for m in self.box if m[0] not in deleted]
                    conn.sendall(b"+OK bye\r\n")
                    return
                else:
                    conn.sendall(b"-ERR\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            self.durations.append(time.monotonic() - start)

    def stop(self):
        self.close()


class Dns:
    """A DNS server on a loopback UDP port answering MX and A queries from a
    table {(name, "MX"|"A"): [(value, preference)]}; unknown names get
    NXDOMAIN. Needs Debian's python3-dnslib (skips without it)."""

    def __init__(self, zone):
        try:
            import dnslib
        except ImportError:
            skip("python3-dnslib is missing (run with /usr/bin/python3)")
        import threading
        self.dnslib, self.zone, self.queries, self.stopped = dnslib, zone, [], False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        d = self.dnslib
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(600)
                q = d.DNSRecord.parse(data)
            except Exception:
                continue
            name, qtype = str(q.q.qname).rstrip(".").lower(), d.QTYPE[q.q.qtype]
            self.queries.append((name, qtype))
            r = q.reply()
            records = self.zone.get((name, qtype))
            if records is None and not any(k[0] == name for k in self.zone):
                r.header.rcode = d.RCODE.NXDOMAIN
            for value, pref in records or []:
                rdata = d.MX(value, pref) if qtype == "MX" else d.A(value)
                r.add_answer(d.RR(q.q.qname, getattr(d.QTYPE, qtype), rdata=rdata, ttl=600))
            self.sock.sendto(r.pack(), peer)

    def stop(self):
        self.stopped = True


class Sink:
    """A receiving SMTP host on a loopback port (aiosmtpd) keeping
    (mail_from, rcpt_tos, content) of every message. Needs Debian's
    python3-aiosmtpd (skips without it)."""

    def __init__(self, port=None):
        try:
            from aiosmtpd.controller import Controller
        except ImportError:
            skip("python3-aiosmtpd is missing (run with /usr/bin/python3)")
        self.messages = []
        outer = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
                return "250 stored"

        self.port = port or free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def stop(self):
        self.controller.stop()


# ---------------------------------------------------------------- accounts

class UserRecord(ctypes.Structure):
    """The user library's packed account record."""
    _pack_ = 1
    _fields_ = [
        ("Email", ctypes.c_char * 77), ("Mailbox", ctypes.c_char * 31), ("Domain", ctypes.c_char * 46),
        ("FullName", ctypes.c_char * 31), ("MailDir", ctypes.c_char * 91), ("Password", ctypes.c_char * 21),
        ("AutoDecode", ctypes.c_char), ("IsForwarding", ctypes.c_char), ("AllowAccess", ctypes.c_char),
        ("AllowChangeViaEmail", ctypes.c_char), ("KeepForwardedMail", ctypes.c_char),
        ("HideFromEveryone", ctypes.c_char), ("EncryptMail", ctypes.c_char), ("ApplyQuotas", ctypes.c_char),
        ("EnableRoundfetch", ctypes.c_char), ("LocalOnly", ctypes.c_char),
        ("MaxMessageCount", ctypes.c_int32), ("MaxDiskSpace", ctypes.c_int32), ("HelmsiteBits", ctypes.c_uint32),
        ("ForwardAddress", ctypes.c_char * 257), ("ForwardServer", ctypes.c_char * 65),
        ("ForwardSendAs", ctypes.c_char * 129), ("ForwardPort", ctypes.c_char * 9),
        ("NtAccountName", ctypes.c_char * 31), ("MailFormat", ctypes.c_char * 33),
        ("MaxUIDLCount", ctypes.c_int32), ("MaxMessageSize", ctypes.c_int32), ("Reserved", ctypes.c_char * 257),
    ]


_BOOL_FIELDS = {"AutoDecode", "IsForwarding", "AllowAccess", "AllowChangeViaEmail", "KeepForwardedMail",
                "HideFromEveryone", "EncryptMail", "ApplyQuotas", "EnableRoundfetch", "LocalOnly"}


def _account_op(lib_path, app, op):
    """Runs in the child process: one account operation through the library."""
    os.environ["QUILLON_HOME"] = app
    lib = ctypes.CDLL(lib_path)
    lib.QN_GetByEmail.argtypes = [ctypes.c_char_p]
    if op["op"] == "add":
        rec = UserRecord()
        lib.QN_InitUserInfo(ctypes.byref(rec))
        for name, value in op["fields"].items():
            if name in _BOOL_FIELDS:
                setattr(rec, name, b"\x01" if value else b"\x00")
            elif isinstance(value, int):
                setattr(rec, name, value)
            else:
                setattr(rec, name, value.encode())
        rc = lib.QN_AddUser(ctypes.byref(rec), op.get("flags", 0x80))
        if rc != 0:
            print("QN_AddUser %s: %d" % (op["fields"].get("Mailbox"), rc))
            sys.exit(3)
        if op.get("mail_format"):
            lib.QN_SetMailFormat.argtypes = [ctypes.c_int, ctypes.c_char_p]
            lib.QN_SetMailFormat.restype = ctypes.c_bool
            idx = lib.QN_GetByEmail(op["email"].encode())
            if not lib.QN_SetMailFormat(idx, op["mail_format"].encode()):
                sys.exit(4)
    elif op["op"] == "rights":
        lib.QN_GetNextUser.argtypes = [ctypes.c_int]
        lib.QN_GetEmail.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.QN_GetHelmsiteBits.argtypes = [ctypes.c_int]
        lib.QN_GetHelmsiteBits.restype = ctypes.c_uint32
        lib.QN_GetByEmail(b"-")   # a lookup loads the list first
        rights, idx = {}, lib.QN_GetFirstUser()
        while idx >= 0:
            email = ctypes.create_string_buffer(80)
            lib.QN_GetEmail(idx, email)
            rights[email.value.decode("latin-1")] = lib.QN_GetHelmsiteBits(idx)
            idx = lib.QN_GetNextUser(idx)
        print(json.dumps(rights))
    elif op["op"] == "delete":
        lib.QN_DeleteUser.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.QN_DeleteUser.restype = ctypes.c_bool
        if not lib.QN_DeleteUser(op["email"].encode(), op.get("flags", 0x1F)):
            sys.exit(5)


def _sanitizer_env(lib_path):
    """A library built with the sanitizers loads into Python only with their runtimes preloaded."""
    try:
        deps = subprocess.run(["ldd", lib_path], stdout=subprocess.PIPE, text=True).stdout
    except OSError:
        return {}
    preload = [line.split("=>")[1].split()[0] for line in deps.splitlines()
               if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if not preload:
        return {}
    return {"LD_PRELOAD": ":".join(preload), "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}


def account_op(lib_path, app, op):
    """Runs one account operation in a child process (the sanitizer runtime stays out of ours);
    answers what it printed."""
    env = dict(os.environ, QUILLON_HOME=app, **_sanitizer_env(lib_path))
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--account-op", lib_path, app, json.dumps(op)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    if r.returncode != 0:
        fail("account operation %s failed (%d): %s" % (op["op"], r.returncode, (r.stdout + r.stderr)[-2000:]))
    return r.stdout


# ---------------------------------------------------------------- small file systems

def mount_small_fs(size, prefix="qn_small_fs_"):
    """Mounts a tmpfs of size (e.g. "8m") on a new folder and answers its path;
    skips the test (with the reason) where it cannot be mounted (not root, no
    mount permission). unmount_small_fs(path) removes it again."""
    if os.geteuid() != 0:
        skip("mounting a small file system needs root")
    mnt = tempfile.mkdtemp(prefix=prefix)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", mnt],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        os.rmdir(mnt)
        skip("could not mount a tmpfs here: " + r.stdout.strip())
    return mnt


def unmount_small_fs(mnt):
    subprocess.run(["umount", mnt])
    os.rmdir(mnt)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill_fs(path, leave=0, to_the_last_byte=False):
    """Appends to the filler file path until about leave bytes (at most 64 KB
    more) of its file system are free; to_the_last_byte: until nothing is."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        chunk = b"\0" * 65536
        while free_bytes(os.path.dirname(path)) > leave + len(chunk):
            try:
                os.write(fd, chunk)
            except OSError:
                break
        while to_the_last_byte:
            try:
                os.write(fd, chunk[:4096])
            except OSError:
                break
    finally:
        os.close(fd)


def fill_flat_mailbox(harness, folder, count, prefix="qn", quiet=False):
    """Writes count benchmark messages into folder with the shared bench
    harness's fill-maildir, as numbered CR LF files <prefix><n>.msg (the
    folder of files local delivery writes)."""
    subprocess.run([os.path.join(harness, "fill-maildir"), folder, str(count), "--flat", "--prefix", prefix,
                    "--ext", "msg", "--crlf"], check=True, stdout=subprocess.DEVNULL if quiet else None)


# ---------------------------------------------------------------- application directory

def peer_env(name="dovecot"):
    """The variables a harness peer script wrote to $BENCH_SCRATCH/<name>/env."""
    env = {}
    with open(os.path.join(os.environ["BENCH_SCRATCH"], name, "env")) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                env[k] = v.strip("'\"")
    return env


class DovecotPeer:
    """The harness's Dovecot for the length of a with block (filled with
    fill messages when given); env holds its variables. Not started when
    wanted is false."""

    def __init__(self, harness, wanted=True, fill=None):
        self.harness, self.wanted, self.fill, self.env = harness, wanted, fill, {}

    def __enter__(self):
        if self.wanted:
            up = [os.path.join(self.harness, "peers", "dovecot-up")]
            if self.fill is not None:
                up += ["--fill", str(self.fill)]
            subprocess.run(up, check=True, stdout=subprocess.DEVNULL)
            self.env = peer_env()
        return self

    def __exit__(self, *exc):
        if self.wanted:
            subprocess.run([os.path.join(self.harness, "peers", "dovecot-down")], stdout=subprocess.DEVNULL)
        return False

    def imap_target(self):
        e = self.env
        return (e["IMAP_HOST"], int(e["IMAP_PORT"]), e["MAIL_USER"], e["MAIL_PASS"])


class AppDir:
    """A scratch application directory with free ports for every listener.
    settings ({section: {key: value}}) overlay the base settings."""

    def __init__(self, build, settings=None, domain=DEFAULT_DOMAIN, prefix="qn_e2e_"):
        self.build = build
        self.domain = domain
        self.path = tempfile.mkdtemp(prefix=prefix) + "/"
        self.smtp_port, self.pop_port, self.imap_port, self.config_port = (free_port() for _ in range(4))
        base = {
            "Domain": {"DomainName": domain, "DomainIp": "127.0.0.1"},
            "Ports": {"SmtpIn": self.smtp_port, "PopIn": self.pop_port, "ImapIn": self.imap_port,
                      "QNconfig": self.config_port},
            "Startup": {"SMTP": "Yes", "POP": "Yes", "IMAP": "Yes"},
            "Templates": {"RootMailPath": self.path + "USERS/$DOMAIN$/$MAILBOX$/"},
        }
        for sec, keys in (settings or {}).items():
            base.setdefault(sec, {}).update(keys)
        write_ini(self.path + "QUILLON.INI", base)
        lib = os.path.join(build, "userdb", "libqnuser.so")
        if os.path.exists(lib):
            shutil.copy(lib, self.path + "libqnuser.so")

    def __str__(self):
        return self.path

    def new_ports(self):
        """Gives every listener another free port, in the settings too."""
        self.smtp_port, self.pop_port, self.imap_port, self.config_port = (free_port() for _ in range(4))
        ports = {"smtpin": self.smtp_port, "popin": self.pop_port, "imapin": self.imap_port,
                 "qnconfig": self.config_port}
        ini = self.path + "QUILLON.INI"
        lines, section = [], ""
        for line in read(ini).decode("latin-1").split("\r\n"):
            if line.startswith("["):
                section = line[1:line.find("]")].lower()
            key = line.split("=", 1)[0].strip().lower()
            if section == "ports" and "=" in line and key in ports:
                line = "%s=%d" % (line.split("=", 1)[0], ports[key])
            lines.append(line)
        with open(ini, "wb") as f:
            f.write("\r\n".join(lines).encode("latin-1"))

    def sub(self, *parts):
        return os.path.join(self.path, *parts)

    def mail_dir(self, mailbox, domain=None):
        return "%sUSERS/%s/%s/" % (self.path, domain or self.domain, mailbox)

    def record_dirs(self, mailbox, domain=None):
        """Where a mailbox copy's delivery record may lie: the mail directory's
        records folder, and the mail directory itself (older versions)."""
        mail = self.mail_dir(mailbox, domain)
        return [mail + ".qn-delivery/", mail]

    def add_account(self, mailbox, password="secret1", full_name=None, domain=None, mail_format=None, **fields):
        """Adds an account (before or while the server runs) and answers its mail directory."""
        domain = domain or self.domain
        mail_dir = fields.pop("MailDir", None) or self.mail_dir(mailbox, domain)
        os.makedirs(mail_dir, exist_ok=True)
        rec = {"Mailbox": mailbox, "Domain": domain, "FullName": full_name or mailbox.title(),
               "Password": password, "MailDir": mail_dir, "AllowAccess": True}
        rec.update(fields)
        account_op(user_library(self.build), self.path,
                   {"op": "add", "fields": rec, "email": "%s@%s" % (mailbox, domain), "mail_format": mail_format})
        return mail_dir

    def delete_account(self, mailbox, domain=None, flags=0x1F):
        """Deletes an account with QN_DeleteUser's flags (default: the line and every side file)."""
        account_op(user_library(self.build), self.path,
                   {"op": "delete", "email": "%s@%s" % (mailbox, domain or self.domain), "flags": flags})

    def web_rights(self):
        """{address: HelmsiteBits} of every account, as the user library gives them."""
        out = account_op(user_library(self.build), self.path, {"op": "rights"})
        return json.loads(out.strip().splitlines()[-1]) if out.strip() else {}

    def script(self, name, body):
        """Writes an executable shell script into the directory and answers its path."""
        path = self.path + name
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def touch(self, name):
        """Drops a semaphore file into the application directory."""
        open(self.path + name, "w").close()

    def log_text(self):
        """The server log (QUILLON.LOG under the log directory, or the application directory)."""
        for cand in (self.sub("LOGS", "QUILLON.LOG"), self.sub("QUILLON.LOG")):
            if os.path.exists(cand):
                return read(cand).decode("latin-1")
        return ""

    def settled_log(self, quiet=0.3, most=5.0):
        """The server log once it has not grown for quiet seconds (at most
        most seconds): a loop turn writes its lines at the turn's end, after
        the files and programs the turn touched, which a test may see first."""
        end = time.time() + most
        text = self.log_text()
        while time.time() < end:
            time.sleep(quiet)
            now = self.log_text()
            if now == text:
                break
            text = now
        return text

    def remove(self):
        if os.environ.get("QN_KEEP_E2E"):
            print("kept", self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def scramble(value, key):
    """A password as the settings files keep it, scrambled with the site's key file."""
    import base64
    data = bytes((b + ord(key[i % len(key)])) & 0xFF for i, b in enumerate(value.encode()))
    return base64.b64encode(data).decode()


def roundfetch_site(build, pop_port, protocol_seconds, key, password, domain, prefix):
    """A scratch application directory whose account alice collects box@127.0.0.1
    from the POP3 server on pop_port with the scrambled password, the reply
    time-out protocol_seconds, and timed mail runs an hour apart."""
    app = AppDir(build, {
        "Domain": {"TimerInterval": "60"},
        "Ports": {"PopOut": pop_port},
        "Timeouts": {"Connect": "10", "Protocol": str(protocol_seconds)},
        "Special": {"ScrambleKeyFile": "site.key"},
    }, domain=domain, prefix=prefix)
    with open(app.sub("site.key"), "w") as f:
        f.write(key + "\n")
    app.add_account("alice", EnableRoundfetch=True)
    with open(app.sub("roundfetch.dat"), "w", newline="\r\n") as f:
        f.write("# Roundfetch Settings\nalice, 127.0.0.1, box, %s, Yes, Yes\n" % scramble(password, key))
    return app


def stored_copies(app, marker, skip=("LOGS", "SMTPIN")):
    """How many files below the directory hold marker (the work directories skipped)."""
    found = 0
    for d, dirs, names in os.walk(app_path(app)):
        dirs[:] = [x for x in dirs if x not in skip]
        for n in names:
            try:
                if marker in read(os.path.join(d, n)):
                    found += 1
            except OSError:
                pass
    return found


def keep_if_failed(app):
    """Removes the directory when every check passed; otherwise keeps it and says where."""
    if FAILURES:
        print("app dir kept: " + app_path(app))
    else:
        app.remove()


# ---------------------------------------------------------------- the server

class Server:
    """The server program on an AppDir; a context manager that stops it and
    fails on a sanitizer report in its output."""

    def __init__(self, build, app, args=(), env=None, exe=None, wrap=()):
        """wrap: a command the server runs under, e.g. ["prlimit", "--nofile=64:64", "--"]."""
        self.build, self.app = build, app
        self.exe = exe or server_program(build)
        self.args, self.extra_env = list(args), dict(env or {})
        self.wrap = list(wrap)
        self.proc = None

    def start(self):
        env = dict(os.environ, QUILLON_HOME=app_path(self.app), **self.extra_env)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "LD_PRELOAD"):
            if k not in self.extra_env:
                env.pop(k, None)
        if "QT_QPA_PLATFORM" not in self.extra_env:
            env.pop("QT_QPA_PLATFORM", None)
        out = open(app_path(self.app) + "server.out", "ab")
        self.proc = subprocess.Popen(self.wrap + [self.exe, "--app-dir", app_path(self.app)] + self.args, env=env,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return self

    def wait_smtp(self, timeout=START_WAIT):
        self._wait_listener("smtp_port", b"220", "SMTP", timeout)

    def wait_pop(self, timeout=START_WAIT):
        self._wait_listener("pop_port", b"+OK", "POP3", timeout)

    def wait_imap(self, timeout=START_WAIT):
        self._wait_listener("imap_port", b"* OK", "IMAP", timeout)

    def wait_mail_ports(self, timeout=START_WAIT):
        """Waits until SMTP, POP3 and IMAP all greet."""
        self.wait_smtp(timeout)
        self.wait_pop(timeout)
        self.wait_imap(timeout)

    def _listener_state(self, port, prefix):
        if greets(port, prefix):
            return "up"
        if not self.alive():
            return "exited"
        if re.search(r":%d could not be initiali[sz]ed" % port, self.app.log_text()):
            return "unbound"
        return None

    def _wait_listener(self, port_attr, prefix, what, timeout):
        """Waits until the listener greets; a port the server could not bind
        (taken since it was chosen) starts it again on other ports."""
        for attempt in range(START_ATTEMPTS):
            port = getattr(self.app, port_attr)
            state = wait_for(lambda: self._listener_state(port, prefix), timeout, 0.1)
            if state == "up":
                return
            if state == "exited":
                fail("the server ended (code %s) before it answered %s on port %d\n%s"
                     % (self.proc.returncode, what, port, self.output()[-3000:]))
            if state != "unbound":
                fail("the server does not answer %s on port %d after %d s\n%s"
                     % (what, port, timeout, self.app.log_text()[-3000:]))
            print("note: the server could not bind %s port %d (taken meanwhile); starting it on other ports"
                  % (what, port))
            sys.stdout.flush()
            stop_process(self.proc, 15)
            self.app.new_ports()
            self.start()
        fail("the server could not bind its %s port %d times in a row" % (what, START_ATTEMPTS))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        try:
            return read(app_path(self.app) + "server.out").decode("latin-1")
        except OSError:
            return ""

    def stop(self, timeout=15):
        stop_process(self.proc, timeout)
        self.check_sanitizer()

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()

    def check_sanitizer(self):
        check_sanitizer_output(self.output(), "the server")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


# ---------------------------------------------------------------- the web servers

WEB_VARIANTS = {"Helmsite": "Helmsite.ini", "TWStandard": "Tidewell.ini"}


def remote_site(build, settings=None, domain="far.test"):
    """A scratch application directory whose mail for domain goes to a loopback
    receiving host (Sink) found through a loopback DNS server (Dns); settings
    overlay the base settings. Answers (app, dns, sink)."""
    dns = Dns({(domain, "MX"): [("mx." + domain, 10)], ("mx." + domain, "A"): [("127.0.0.1", 0)]})
    sink = Sink()
    base = {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No"},
        "Ports": {"SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "5", "Connect": "10"},
    }
    for sec, keys in (settings or {}).items():
        base.setdefault(sec, {}).update(keys)
    return AppDir(build, base), dns, sink


def finish(app, *peers):
    """Stops the peers, removes the application directory when every check
    passed (kept for a look otherwise) and answers the exit code."""
    for peer in peers:
        peer.stop()
    if not FAILURES:
        app.remove()
    return exit_code()


class WebServer:
    """One of the two web server programs installed beside an AppDir as in a
    real installation: <app>_<program>/ holds the program (a hard link, else a
    copy), its settings file, MimeTypes.cfg, HTML/ and cgi-bin/. settings
    ({section: {key: value}}) overlay the base settings. A context manager
    that stops it and fails on a sanitizer report in its output."""

    def __init__(self, build, app, name="Helmsite", settings=None, env=None):
        self.build, self.app, self.program = build, app, name
        self.dir = app_path(app).rstrip("/") + "_" + name + "/"
        self.port = free_port()
        self.extra_env = dict(env or {})
        self.proc = None
        os.makedirs(self.dir + "HTML", exist_ok=True)
        os.makedirs(self.dir + "cgi-bin", exist_ok=True)
        self.exe = self.dir + name
        if not os.path.exists(self.exe):
            built = program(build, "webserver", name)
            try:
                os.link(built, self.exe)
            except OSError:
                shutil.copy2(built, self.exe)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webserver", "MimeTypes.cfg")
        shutil.copy(source, self.dir + "MimeTypes.cfg")
        base = {
            "Directories": {"QuillonAppDir": app_path(app), "LogDir": self.dir + "Logs/"},
            # Every routine line, for the tests that look for one.
            "General": {"LogLevel": 1},
            "WebServer": {"Port": self.port},
        }
        for sec, keys in (settings or {}).items():
            base.setdefault(sec, {}).update(keys)
        self.settings = base
        self.ini = self.dir + WEB_VARIANTS[name]
        write_ini(self.ini, base)

    def set(self, section, key, value):
        """Changes one setting by rewriting the settings file from the settings given so far (the
        server reads most keys at each request; keys it wrote back get their defaults again)."""
        self.settings.setdefault(section, {})[key] = value
        write_ini(self.ini, self.settings)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def install(self, rel, content, mode=None):
        """Writes a file below the program's folder (HTML/x.html, cgi-bin/x.py, ...)."""
        path = self.dir + rel
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        if mode is not None:
            os.chmod(path, mode)
        return path

    def start(self, wait=True):
        env = dict(os.environ, **self.extra_env)
        env.pop("LD_PRELOAD", None)
        out = open(self.dir + "server.out", "ab")
        self.proc = subprocess.Popen([self.exe], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir)
        out.close()
        if wait:
            self.wait_http()
        return self

    def wait_http(self, timeout=START_WAIT):
        """Waits until the program listens; a port taken since it was chosen
        (the program logs that it could not listen and ends) starts it again
        on another port."""
        def up():
            if not self.alive():
                return True
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        for attempt in range(START_ATTEMPTS):
            if wait_for(up, timeout, 0.05) and self.alive():
                return
            if self.alive() or "Socket could not listen" not in self.log_text():
                break
            print("note: %s could not listen on port %d (taken meanwhile); starting it on another port"
                  % (self.program, self.port))
            sys.stdout.flush()
            self.port = free_port()
            self.set("WebServer", "Port", self.port)
            self.start(wait=False)
        fail("%s does not listen on port %d\n%s" % (self.program, self.port, self.output()[-3000:]))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        try:
            return read(self.dir + "server.out").decode("latin-1")
        except OSError:
            return ""

    def log_text(self):
        name = "Helmsite.log" if self.program == "Helmsite" else "Gantrel.log"
        try:
            return read(self.dir + "Logs/" + name).decode("latin-1")
        except OSError:
            return ""

    def access_log(self):
        name = "http-helmsite.log" if self.program == "Helmsite" else "http.log"
        try:
            return read(self.dir + "Logs/" + name).decode("latin-1")
        except OSError:
            return ""

    def stop(self, timeout=30):
        stop_process(self.proc, timeout)
        check_sanitizer_output(self.output(), self.program)

    def remove(self):
        if not os.environ.get("QN_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def helmsite(build, app, files=(), env=None):
    """The Helmsite web server beside app with the built configuration CGI at
    /Helmsite.cgi; files (paths) are the ones its file editor lists. Not started."""
    web = WebServer(build, app, "Helmsite", env=env or {"ASAN_OPTIONS": "detect_leaks=0:log_path=%sasan" % app_path(app)})
    cgi = web.dir + "HelmsiteCGI"
    shutil.copy2(program(build, "webadmin", "HelmsiteCGI"), cgi)
    with open(web.dir + "FileList.dat", "w", newline="") as f:
        f.write("# The files of the test\r\nProgram=Quillon, %s, The mail server\r\n" % app_path(app))
        for path in files:
            f.write("File=%s, %s, \r\n" % (path, os.path.basename(path)))
    web.set("WebServer", "CgiBase1", "/Helmsite.cgi")
    web.set("WebServer", "CgiFile1", cgi)
    return web


class HelmsiteClient:
    """http.client against the configuration CGI: pages by GET and POST, with
    a cookie jar of its own (one browser)."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def call(self, method, query=None, form=None):
        import http.client
        import urllib.parse
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        path = "/Helmsite.cgi" + ("?" + urllib.parse.urlencode(query) if query else "")
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        for line in r.headers.get_all("Set-Cookie") or []:
            name, _, rest = line.partition("=")
            if "Max-Age=0" in line:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = rest.split(";")[0]
        data = r.read().decode("utf-8", "replace")
        c.close()
        return r.status, data

    def logon(self, user, password):
        """Logs on; answers the session's form token, or None."""
        import re
        page = self.call("GET")[1]
        m = re.search(r'name="Token" value="([0-9a-f]{32})"', page)
        page = self.call("POST", form={"View": "Logon", "User": user, "Password": password,
                                       "Token": m.group(1) if m else ""})[1]
        m = re.search(r'name="Token" value="([0-9a-f]{32})"', page)
        return m.group(1) if m and self.cookies.get("HelmsiteSession") else None


def stop_process(proc, timeout):
    """SIGTERM, then SIGKILL when the process has not ended within timeout seconds."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def check_sanitizer_output(out, who):
    if "Sanitizer" in out or "runtime error:" in out:
        print(out[-4000:])
        fail("%s reported a sanitizer error" % who)


def app_path(app):
    return app.path if isinstance(app, AppDir) else str(app)


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "--account-op":
    _account_op(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
