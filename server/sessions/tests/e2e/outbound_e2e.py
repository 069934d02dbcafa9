#!/usr/bin/env python3
"""Outbound delivery against real peers on loopback: an aiosmtpd receiving
host and a small DNS server (dnslib) answering MX and A queries, with forged
replies sent ahead of every real one. Messages are queued by writing queue
files into the remote queue; PROCREM.SEM asks for a remote run.

Covers: MX delivery (one connection per message, the stored return path,
dots), the relay host, 451 and the retry queue, 550 and the return notice,
the outbound policy (local-only accounts, suppressed senders), routed-list
copies (their envelope sender, a refused member keeps the copy), the gateway
after a refused connect, commands from the reply table, the closing lines,
and the DNS blacklist check at EHLO with its transcript line.

Usage: outbound_e2e.py <build dir>. Exit 77 (skip) without python3-dnslib and
python3-aiosmtpd (Debian's, for /usr/bin/python3)."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

try:
    from dnslib import DNSRecord, RR, QTYPE, A, MX, RCODE
    from aiosmtpd.controller import Controller
except ImportError as e:
    qe.skip("%s (install python3-dnslib and python3-aiosmtpd; run with /usr/bin/python3)" % e)

DOMAIN = qe.DEFAULT_DOMAIN
check = qe.check


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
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
        self.sock.settimeout(0.5)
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
    """Receiving host on 127.0.0.1: RCPT "temp..." gets 451, "perm..." gets 550."""

    def __init__(self):
        self.messages = []   # (mail_from, rcpts, content, helo name)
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
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content,
                                       session.host_name))
                return "250 stored"

        self.port = qe.free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def with_subject(self, subject):
        return [m for m in self.messages if ("Subject: %s\r" % subject).encode() in m[2]
                or ("Subject: %s\n" % subject).encode() in m[2]]


def queue_message(app, number, sender, rcpt, subject, from_header=None, extra="", route=None):
    """Writes a queue file (and its route slip) into the remote queue."""
    remote = app.sub("REMOTEQ")
    os.makedirs(remote, exist_ok=True)
    path = os.path.join(remote, "qn50%09d.msg" % number)
    body = ("X-Return-Path: %s\r\nX-Quillon-Deliver-To: %s\r\n%sFrom: %s\r\nTo: %s\r\n"
            "Subject: %s\r\nMessage-Id: <%d@%s>\r\n\r\nHello.\r\n.leading dot\r\n.\r\nend\r\n"
            % (sender, rcpt, extra, from_header or "Header Sender <header@%s>" % DOMAIN, rcpt, subject, number,
               DOMAIN))
    if route:
        with open(path[:-4] + ".rte", "w", newline="") as f:
            f.write(route)
    with open(path, "w", newline="") as f:
        f.write(body)
    return path


def set_ini(app, section, key, value):
    path = app.sub("QUILLON.INI")
    text = qe.read(path).decode("latin-1")
    text = text.replace("[%s]\r\n" % section, "[%s]\r\n%s=%s\r\n" % (section, key, value), 1)
    with open(path, "w", newline="") as f:
        f.write(text)


def files_with(root, marker, skip=("LOGS",)):
    found = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x not in skip]
        for n in names:
            try:
                if marker in qe.read(os.path.join(d, n)):
                    found.append(os.path.join(d, n))
            except OSError:
                pass
    return found


def make_app(build, dns, sink):
    app = qe.AppDir(build, {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No", "GatewayName": "relay.far.test"},
        "Ports": {"SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "3", "ARecord": "3", "Connect": "10", "Protocol": "10"},
        "Retry": {"MinutesToQueue": "60"},
        "Sessions": {"MaxOutboundSmtp": "10"},
        "SpamBlocker": {"EnableSpamBlocker": "Yes"},
        "Custom-SMTP": {"7058": "EHLO custom-%s"},
    })
    with open(app.sub("spamblck.dat"), "w", newline="") as f:
        f.write("bl.test,mail from $IP$ refused by the test list\r\n")
    # The default exceptions spare loopback clients; the test client is one.
    with open(app.sub("spamxcpt.dat"), "w", newline="") as f:
        f.write("# no exceptions\r\n192.168.*.*\r\n")
    with open(app.sub("domains.dat"), "w", newline="") as f:
        f.write("[All Domains]\r\nSuppress0=spammer@*\r\n")
    app.add_account("joe")
    app.add_account("loc", LocalOnly=True)
    return app


def main():
    build = qe.build_dir()
    zone = {
        ("far.test", "MX"): [("mx.far.test", 10)],
        ("mx.far.test", "A"): [("127.0.0.1", 0)],
        ("relay.far.test", "A"): [("127.0.0.1", 0)],
        ("two.test", "MX"): [("mx1.two.test", 10), ("mx2.two.test", 20)],
        ("mx1.two.test", "A"): [("127.0.0.3", 0)],   # nothing listens there: the connect is refused
        ("mx2.two.test", "A"): [("127.0.0.1", 0)],
        ("1.0.0.127.bl.test", "A"): [("127.0.0.2", 0)],
    }
    dns = Dns(zone)
    sink = Sink()
    app = make_app(build, dns, sink)
    srv = qe.Server(build, app)
    try:
        srv.start()
        srv.wait_smtp()
        joe = "joe@%s" % DOMAIN

        # 1. Delivery by MX, three messages, QUIT after each (one connection each).
        paths = [queue_message(app, n, joe, "user%d@far.test" % n, "mx %d" % n) for n in (1, 2, 3)]
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: len(sink.messages) >= 3, 40), "three messages reach the host found by MX")
        check(qe.wait_for(lambda: all(not os.path.exists(p) for p in paths), 20), "delivered queue files are gone")
        check(len(sink.sessions) == len(sink.messages), "one connection per message (QUIT after each)")
        check(all(m[0] == joe for m in sink.messages), "MAIL FROM is the stored return path")
        check(any(b".leading dot" in m[2] for m in sink.messages), "lines beginning with a dot arrive intact")
        check(all(m[3] == "custom-" + DOMAIN for m in sink.messages), "EHLO built from the custom reply table")
        check(any(q[:2] == ("far.test", "MX") for q in dns.queries), "an MX query was asked")
        log = app.settled_log()
        check("outdated response" in log or "ignored" in log, "forged DNS replies were logged as ignored")
        check(not any(q[0] == "evil.invalid" for q in dns.queries), "no forged exchanger was ever used")
        check(qe.wait_for(lambda: app.log_text().count("SMTP session successful,") >= 3, 60),
              "each outbound connection writes its closing line")

        # 2. Through the relay host: SpoolAllMail sends everything to the gateway.
        set_ini(app, "Domain", "SpoolAllMail", "Yes")
        before = len(sink.messages)
        queue_message(app, 10, joe, "someone@nowhere.test", "relay")
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: len(sink.messages) > before, 40), "a message goes through the relay host")
        check(any(q[0] == "relay.far.test" for q in dns.queries), "the relay host was resolved")
        set_ini(app, "Domain", "SpoolAllMail", "No")

        # 3. A refused connect: the gateway is tried next, ahead of the other exchanger.
        queue_message(app, 11, joe, "user11@two.test", "gateway after refusal")
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: sink.with_subject("gateway after refusal"), 40),
              "after a refused connect the message goes through the gateway")
        log = app.settled_log()
        check("Attempting to send message to gateway." in log, "the gateway attempt is logged")
        check("mx2.two.test" not in log.split("Attempting to send message to gateway.")[0].split("mx1.two.test")[-1],
              "the second exchanger was not tried before the gateway")

        # 4. Outbound policy: a local-only account's message is stopped; a
        #    suppressed sender's message goes to the bad-message queue.
        before = len(sink.messages)
        loc = queue_message(app, 12, "loc@%s" % DOMAIN, "user12@far.test", "local only",
                            from_header="loc@%s" % DOMAIN)
        spam = queue_message(app, 13, "spammer@%s" % DOMAIN, "user13@far.test", "suppressed",
                             from_header="spammer@%s" % DOMAIN)
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: not os.path.exists(loc) and not os.path.exists(spam), 40),
              "both policy messages leave the remote queue")
        # The log reaches its file on the five-second tick.
        check(qe.wait_for(lambda: "[ROUTER] Account is not allowed to send outbound mail." in app.log_text(), 20),
              "local-only account stopped (9396)")
        check(qe.wait_for(lambda: "rejected due to suppression file match." in app.log_text(), 20),
              "suppressed sender stopped (9339)")
        bad = app.sub("BADMSGS")
        check(qe.wait_for(lambda: any(b"Subject: suppressed" in qe.read(p)
                                      for p in qe.files(bad) if os.path.exists(p)), 10),
              "the suppressed sender's message is in the bad-message queue")
        time.sleep(1)
        check(not sink.with_subject("local only") and not sink.with_subject("suppressed"), "neither left the site")

        # 5. Routed-list copies: sent from the list's notification address; a
        #    refused member keeps the group's copy (nothing returned).
        listhdr = ("X-QNMailing-List: staff@%s\r\nX-QNSend-Notifications-To: owner@%s\r\n" % (DOMAIN, DOMAIN))
        queue_message(app, 14, joe, "staff@%s" % DOMAIN, "list copy", extra=listhdr,
                      route="[RemoteHost]\r\nDeliverTo=far.test\r\nIgnoreRcptErrors=No\r\n"
                            "[RemoteRcpts]\r\nRcpt0=member@far.test\r\n")
        refused = queue_message(app, 15, joe, "staff@%s" % DOMAIN, "list refused", extra=listhdr,
                                route="[RemoteHost]\r\nDeliverTo=far.test\r\nIgnoreRcptErrors=No\r\n"
                                      "[RemoteRcpts]\r\nRcpt0=perm-member@far.test\r\nRcpt1=zed@far.test\r\n")
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: sink.with_subject("list copy"), 40), "a routed-list copy is delivered")
        copies = sink.with_subject("list copy")
        check(bool(copies) and copies[0][0] == "owner@%s" % DOMAIN,
              "list copies go out from the list's notification address (%r)" % (copies[0][0] if copies else None))
        check(qe.wait_for(lambda: "550 no such user" in app.log_text(), 20), "a member was refused at RCPT")
        time.sleep(1)
        check(os.path.exists(refused) and os.path.exists(refused[:-4] + ".rte"),
              "the refused member's group copy stays queued with its route slip")
        check(not files_with(app.path, b"Permanent Delivery Failure"), "nothing was returned for the group")

        # 6. A 451 keeps the message; once it is old enough it moves to the retry queue with a warning.
        temp = queue_message(app, 20, joe, "temp@far.test", "temporary")
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: "451 try again later" in app.log_text(), 40), "the host answered 451")
        check(qe.wait_for(lambda: os.path.exists(temp) and not os.path.exists(temp[:-4] + ".lck"), 60),
              "after a 451 the message stays, unlocked")
        set_ini(app, "Retry", "MinutesToQueue", "0")
        app.touch("PROCREM.SEM")
        retry = app.sub("REMOTEQ", "RETRY")
        check(qe.wait_for(lambda: not os.path.exists(temp) and qe.files(retry), 40),
              "the message moves to the retry queue")
        check(qe.wait_for(lambda: files_with(app.path, b"Transient Delivery Failure"), 40), "the sender is warned")

        # 7. A 550 returns the message to the local sender at once.
        perm = queue_message(app, 30, joe, "perm@far.test", "permanent")
        app.touch("PROCREM.SEM")
        check(qe.wait_for(lambda: not os.path.exists(perm), 40), "after a 550 the message leaves the queue")
        check(qe.wait_for(lambda: files_with(app.path, b"Permanent Delivery Failure"), 40),
              "the sender gets the failure notice")
        check(not any("30" in os.path.basename(n) for n in qe.files(retry)), "a refused message is not requeued")

        # 8. A listed client is refused at EHLO by the blacklist zone, and the check is in the log.
        with socket.create_connection(("127.0.0.1", app.smtp_port), timeout=20) as s:
            s.recv(512)
            s.sendall(b"EHLO client.test\r\n")
            reply = s.recv(512)
        check(reply.startswith(b"550 mail from 127.0.0.1 refused"), "a listed client is refused at EHLO: %r" % reply)
        check(qe.wait_for(lambda: "Spam blocker checking 127.0.0.1 using 1.0.0.127.bl.test..." in app.log_text(), 60),
              "the blacklist check writes its transcript line")
    finally:
        srv.stop()
        sink.controller.stop()
        dns.stop = True
        if qe.FAILURES:
            print("app dir kept: " + app.path)
        else:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
