#!/usr/bin/env python3
"""Outbound delivery against real peers on loopback: an aiosmtpd receiving
host and a small DNS server (dnslib) answering MX and A queries, with forged
replies sent ahead of every real one. Runs the built quillon on a temporary
application directory and queues messages by writing queue files into its
remote queue, then asks for a remote run (PROCREM.SEM).
Exit 77 (skip) while the pieces it needs are missing."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    from dnslib import DNSRecord, RR, QTYPE, A, MX, RCODE
    from aiosmtpd.controller import Controller
except ImportError as e:  # Debian's python3-dnslib / python3-aiosmtpd for /usr/bin/python3
    print("SKIP: %s (install python3-dnslib and python3-aiosmtpd; run with /usr/bin/python3)" % e)
    sys.exit(77)

DOMAIN = "example.test"
FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dns:
    """MX/A answers from a small table; before each real answer it sends one
    reply with a wrong identifier and one from another socket, both pointing
    at a host that does not exist."""

    def __init__(self, zone):
        self.zone = zone  # (name, "MX"/"A") -> list of (value, pref)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.impostor = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.impostor.bind(("127.0.0.1", 0))
        self.queries = []
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def answer(self, q, forged=False):
        r = q.reply()
        name = str(q.q.qname).rstrip(".").lower()
        qtype = QTYPE[q.q.qtype]
        if forged:
            if qtype == "MX":
                r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("evil.invalid", 1), ttl=600))
            else:
                r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A("127.0.0.1"), ttl=600))
            return r
        records = self.zone.get((name, qtype))
        if records is None and not any(k[0] == name for k in self.zone):
            r.header.rcode = RCODE.NXDOMAIN
        for value, pref in records or []:
            if qtype == "MX":
                r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX(value, pref), ttl=600))
            else:
                r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(value), ttl=600))
        return r

    def run(self):
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(600)
                q = DNSRecord.parse(data)
            except Exception:
                continue
            self.queries.append((str(q.q.qname).rstrip(".").lower(), QTYPE[q.q.qtype], peer))
            wrong_id = self.answer(q, forged=True)
            wrong_id.header.id = (q.header.id + 1) & 0xFFFF
            self.sock.sendto(wrong_id.pack(), peer)
            self.impostor.sendto(self.answer(q, forged=True).pack(), peer)
            time.sleep(0.05)
            self.sock.sendto(self.answer(q).pack(), peer)


class Sink:
    """Receiving host: RCPT "temp..." gets 451, "perm..." gets 550."""

    def __init__(self):
        self.messages = []
        self.sessions = set()
        outer = self

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                local = address.split("@")[0].lower()
                if local.startswith("temp"):
                    return "451 try again later"
                if local.startswith("perm"):
                    return "550 no such user"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                outer.sessions.add(id(session))
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
                return "250 stored"

        self.port = free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()


def write_app_dir(app, dns_port, sink_port, smtp_in):
    ports = {"SmtpIn": smtp_in, "SmtpOut": sink_port, "Dns": dns_port, "PopIn": free_port(),
             "ImapIn": free_port(), "QNconfig": free_port()}
    with open(os.path.join(app, "QUILLON.INI"), "w") as f:
        f.write("[Domain]\r\nDomainName=%s\r\nDomainIP=127.0.0.1\r\nDnsServer=127.0.0.1\r\n"
                "UseInternalDnsServer=No\r\nGatewayName=relay.far.test\r\n" % DOMAIN)
        f.write("[Ports]\r\n" + "".join("%s=%d\r\n" % kv for kv in ports.items()))
        f.write("[Timeouts]\r\nDns=3\r\nARecord=3\r\nConnect=10\r\nProtocol=10\r\n")
        f.write("[Retry]\r\nMinutesToQueue=60\r\n[Sessions]\r\nMaxOutboundSmtp=10\r\n")
        f.write("[SpamBlocker]\r\nEnableSpamBlocker=Yes\r\n")
    with open(os.path.join(app, "spamblck.dat"), "w") as f:
        f.write("bl.test,mail from $IP$ refused by the test list\r\n")
    # The default exceptions spare loopback clients; the test client is one.
    with open(os.path.join(app, "spamxcpt.dat"), "w") as f:
        f.write("# no exceptions\r\n192.168.*.*\r\n")
    line = ("%-45s%-30s%-30s%-90s%-20s" % (DOMAIN, "joe", "Joe Test", os.path.join(app, "mail", "joe") + "/",
                                            "rpTHt8DH5Q==")) + "NNYYYNNNNN9999999999\r\n"
    with open(os.path.join(app, "USERLIST.DAT"), "w", newline="") as f:
        f.write(line)


def set_ini(app, section, key, value):
    path = os.path.join(app, "QUILLON.INI")
    with open(path, newline="") as f:
        text = f.read()
    text = text.replace("[%s]\r\n" % section, "[%s]\r\n%s=%s\r\n" % (section, key, value), 1)
    with open(path, "w", newline="") as f:
        f.write(text)


def queue_message(app, number, sender, rcpt, subject):
    remote = os.path.join(app, "REMOTEQ")
    os.makedirs(remote, exist_ok=True)
    path = os.path.join(remote, "qn50%09d.msg" % number)
    body = ("X-Return-Path: %s\r\nX-Quillon-Deliver-To: %s\r\nFrom: Header Sender <header@%s>\r\nTo: %s\r\n"
            "Subject: %s\r\nMessage-Id: <%d@%s>\r\n\r\nHello.\r\n.leading dot\r\n.\r\nend\r\n"
            % (sender, rcpt, DOMAIN, rcpt, subject, number, DOMAIN))
    with open(path, "w", newline="") as f:
        f.write(body)
    return path


def poke(app, sem="PROCREM.SEM"):
    with open(os.path.join(app, sem), "w") as f:
        f.write("go\r\n")


def wait(cond, seconds=40):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.2)
    return False


def files_with(root, marker, skip=("LOGS",)):
    found = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x not in skip]
        for n in names:
            try:
                with open(os.path.join(d, n), "rb") as f:
                    if marker in f.read():
                        found.append(os.path.join(d, n))
            except OSError:
                pass
    return found


def log_text(app):
    out = b""
    for d, _, names in os.walk(os.path.join(app, "LOGS")):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                out += f.read()
    return out


def wired(source_dir):
    entry = os.path.join(source_dir, "server", "console", "console_entry.cpp")
    try:
        return "InstallRemoteCycle" in open(entry).read()
    except OSError:
        return False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QN_BINARY_DIR", "")
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
    quillon = os.environ.get("QN_QUILLON") or os.path.join(build, "apps", "quillon")
    if not os.path.exists(quillon):
        print("SKIP: no quillon program at %s" % quillon)
        return 77
    if not os.environ.get("QN_QUILLON") and not wired(source):
        print("SKIP: the remote cycle is not registered with the engine yet (InstallRemoteCycle)")
        return 77
    zone = {
        ("far.test", "MX"): [("mx.far.test", 10)],
        ("mx.far.test", "A"): [("127.0.0.1", 0)],
        ("relay.far.test", "A"): [("127.0.0.1", 0)],
        ("1.0.0.127.bl.test", "A"): [("127.0.0.2", 0)],
    }
    dns = Dns(zone)
    sink = Sink()
    app = tempfile.mkdtemp(prefix="qn_outbound_")
    smtp_in = free_port()
    write_app_dir(app, dns.port, sink.port, smtp_in)
    env = dict(os.environ, QUILLON_HOME=app)
    proc = subprocess.Popen([quillon, "--app-dir", app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    try:
        end = time.time() + 30
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", smtp_in), timeout=1).close()
                break
            except OSError:
                time.sleep(0.2)
        check(proc.poll() is None, "server runs")

        # 1. Delivery by MX, three messages, QUIT after each (one connection each).
        paths = [queue_message(app, n, "joe@%s" % DOMAIN, "user%d@far.test" % n, "mx %d" % n) for n in (1, 2, 3)]
        poke(app)
        check(wait(lambda: len(sink.messages) >= 3), "three messages reach the host found by MX")
        check(all(not os.path.exists(p) for p in paths), "delivered queue files are gone")
        check(len(sink.sessions) == len(sink.messages), "one connection per message (QUIT after each)")
        check(all(m[0] == "joe@%s" % DOMAIN for m in sink.messages), "MAIL FROM is the stored return path")
        check(any(b"\r\n.leading dot\r\n.\r\nend" in m[2].replace(b"\n", b"\r\n").replace(b"\r\r", b"\r")
                  or b".leading dot" in m[2] for m in sink.messages), "lines beginning with a dot arrive intact")
        check(any(q[:2] == ("far.test", "MX") for q in dns.queries), "an MX query was asked")
        log = log_text(app)
        check(b"outdated response" in log or b"ignored" in log, "forged DNS replies were logged as ignored")
        check(not any(q[0] == "evil.invalid" for q in dns.queries), "no forged exchanger was ever used")

        # 2. Through the relay host: SpoolAllMail sends everything to the gateway.
        set_ini(app, "Domain", "SpoolAllMail", "Yes")
        before = len(sink.messages)
        queue_message(app, 10, "joe@%s" % DOMAIN, "someone@nowhere.test", "relay")
        poke(app)
        check(wait(lambda: len(sink.messages) > before), "a message goes through the relay host")
        check(any(q[0] == "relay.far.test" for q in dns.queries), "the relay host was resolved")
        set_ini(app, "Domain", "SpoolAllMail", "No")

        # 3. A 451 keeps the message; once it is old enough it moves to the retry queue with a warning.
        temp = queue_message(app, 20, "joe@%s" % DOMAIN, "temp@far.test", "temporary")
        poke(app)
        check(wait(lambda: b"451 try again later" in log_text(app)), "the host answered 451")
        time.sleep(1)
        check(os.path.exists(temp) and not os.path.exists(temp[:-4] + ".lck"), "after a 451 the message stays, unlocked")
        set_ini(app, "Retry", "MinutesToQueue", "0")
        poke(app)
        retry = os.path.join(app, "REMOTEQ", "RETRY")
        check(wait(lambda: not os.path.exists(temp) and any(n.endswith(".msg") for n in os.listdir(retry))),
              "the message moves to the retry queue")
        check(wait(lambda: files_with(app, b"Transient Delivery Failure")), "the sender is warned")

        # 4. A 550 returns the message to the local sender at once.
        perm = queue_message(app, 30, "joe@%s" % DOMAIN, "perm@far.test", "permanent")
        poke(app)
        check(wait(lambda: not os.path.exists(perm)), "after a 550 the message leaves the queue")
        check(wait(lambda: files_with(app, b"Permanent Delivery Failure")), "the sender gets the failure notice")
        check(not any(n.endswith(".msg") and "30" in n for n in os.listdir(retry)), "a refused message is not requeued")

        # 5. A listed client is refused at HELO by the blacklist zone.
        services = os.path.join(source, "server", "router", "router_services.cpp")
        if "checkBlacklistAsync" not in open(services).read() and not os.environ.get("QN_QUILLON"):
            print("SKIP blacklist: the engine does not call the asynchronous blacklist check yet")
        else:
            with socket.create_connection(("127.0.0.1", smtp_in), timeout=20) as s:
                s.recv(512)
                s.sendall(b"EHLO client.test\r\n")
                reply = s.recv(512)
            check(reply.startswith(b"550 mail from 127.0.0.1 refused"), "a listed client is refused at EHLO: %r" % reply)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        sink.controller.stop()
        dns.stop = True
        if FAILURES:
            print("app dir kept: " + app)
        else:
            shutil.rmtree(app, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
