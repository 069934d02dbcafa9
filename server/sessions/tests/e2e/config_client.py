"""A small client of the remote-configuration protocol for the end-to-end
test: the logon, the download read up to its end mark with the lone dot's
stuffing undone and split into its directives and embedded files, and the upload of a
package with SIZE and SETF."""
import socket
import time

END_MARK = b"\r\n.\r\n"

# The site the configuration tests share: its administrator and supervisor,
# the upload's good answer and the web administrator's letter.
ADMIN = ("admin", "Adm1n-Secret")
SUPER = ("super", "Sup3r-Secret")
OK_UPLOAD = "+OK file received and processed fine"
WEB_ADMIN = 0x4


def site_settings(extra=None):
    """QUILLON.INI sections for a configuration port that ADMIN and SUPER may
    use from 127.0.0.1 (plain values marked as such: the settings store
    scrambles them), with extra's keys added section by section."""
    sections = {
        "QNconfig": {"EnableQNconfig": "Yes",
                     "AdminName": ADMIN[0], "EncryptAdminName": "Yes",
                     "AdminPassword": ADMIN[1], "EncryptAdminPassword": "Yes",
                     "SupervisorName": SUPER[0], "EncryptSupervisorName": "Yes",
                     "SupervisorPassword": SUPER[1], "EncryptSupervisorPassword": "Yes"},
        "ConfigIP": {"Section": "Present", "Ip0": "127.0.0.1"},
    }
    for section, keys in (extra or {}).items():
        sections.setdefault(section, {}).update(keys)
    return sections


class Package:
    """A package's text split up: access level, domain, status lines, files
    {name: (announced size, bytes)} in order, and other directive lines."""

    def __init__(self, text):
        self.text = text
        self.access, self.domain = None, None
        self.display, self.files, self.directives = [], {}, []
        lines = text.split(b"\r\n")
        if lines and lines[-1] == b"":
            lines.pop()
        i = 0
        while i < len(lines):
            line = lines[i]
            i += 1
            if line.startswith(b"+ACCESS "):
                self.access = line[8:].decode()
            elif line.startswith(b"+DOMAIN "):
                self.domain = line[8:].decode()
            elif line.startswith(b"+DISPLAY "):
                self.display.append(line[9:].decode("latin-1"))
            elif line.startswith(b"+FILE "):
                name, size = line[6:].rsplit(b" ", 1)
                body = []
                while i < len(lines) and lines[i].upper() != b"+CUT HERE":
                    body.append(lines[i] + b"\r\n")
                    i += 1
                i += 1
                self.files[name.decode("latin-1")] = (int(size), b"".join(body))
            elif line:
                self.directives.append(line)


def embed(name, data):
    """One embedded file of an upload: its lines ended by CR LF."""
    if data and not data.endswith(b"\n"):
        data += b"\r\n"
    return b"+FILE %s %d\r\n" % (name.encode(), len(data)) + data + b"+CUT HERE\r\n"


def greeted(port, timeout=30, step=0.1, source=None):
    """A greeted session, or None: the port serves one at a time, so this
    waits for the session before to go."""
    end = time.time() + timeout
    while True:
        c = None
        try:
            c = ConfigClient(port, source=source)
            c.greet()
            return c
        except (EOFError, OSError):
            if c:
                c.close()
        if time.time() >= end:
            return None
        time.sleep(step)


class ConfigClient:
    def __init__(self, port, host="127.0.0.1", source=None, timeout=20, rtt=0.0):
        """rtt: seconds each command waits before it leaves, as over a slow line."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.greeting = None
        self.rtt = rtt

    def greet(self):
        self.greeting = self.line()
        return self.greeting

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def line(self):
        while b"\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def closed_without_data(self):
        """True when the server closes the connection without sending anything."""
        try:
            return self.sock.recv(512) == b""
        except ConnectionResetError:
            return True

    def command(self, text):
        if self.rtt:
            time.sleep(self.rtt)
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def logon(self, user, password, version="3.0.1"):
        """(Greeting,) VERS, USER, PASS; answers the PASS reply."""
        if self.greeting is None:
            self.greet()
        self.version_reply = self.command("VERS " + version)
        self.command("USER " + user)
        return self.command("PASS " + password)

    def download(self):
        self.sock.sendall(b"GETF\r\n")
        while END_MARK not in self.buf:
            self._fill()
        data, self.buf = self.buf.split(END_MARK, 1)
        self.raw_download = data
        # The framing stuffs only a lone "." (sent as ".."); nothing else changes.
        lines = [b"." if l == b".." else l for l in data.split(b"\r\n")]
        return Package(b"\r\n".join(lines))

    def start_upload(self, size):
        """SIZE and SETF; answers SETF's reply."""
        reply = self.command("SIZE %d" % size)
        if not reply.startswith("+OK"):
            return reply
        return self.command("SETF")

    def upload(self, package):
        reply = self.start_upload(len(package))
        if reply != "+OK Send file":
            return reply
        self.sock.sendall(package + END_MARK)
        return self.line()
