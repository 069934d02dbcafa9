"""Automatic pruning of bouncing list members, end to end: list messages sent
with swaks are cracked into one copy per member and delivered to a receiving
host on loopback (found through a small DNS server) that refuses members by
their local part. A member refused for good leaves the list that prunes, at
once after a 5xx at RCPT or when the retry queue gives up after 4xx replies;
the list's note address gets the automatic unsubscription notice with the
transcript (read with poplib). A refusal after the message text is not the
member's address: the member stays. A list without AutoPrune keeps its
refused member.

Usage: pruning_e2e.py <build dir>. Exits 77 without swaks, python3-dnslib or
python3-aiosmtpd (Debian's, for /usr/bin/python3)."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

D = qe.DEFAULT_DOMAIN
check = qe.check

# How the receiving host answers a member, by the start of its local part.
REFUSALS = {"perm": ("RCPT", "550 no such user"), "temp": ("RCPT", "451 try again later"),
            "big": ("DATA", "552 message too big here")}


class RefusingSink:
    """Receiving host: refuses members as REFUSALS says, stores the rest."""

    def __init__(self):
        try:
            from aiosmtpd.controller import Controller
        except ImportError:
            qe.skip("python3-aiosmtpd is missing (run with /usr/bin/python3)")
        self.messages = []
        outer = self

        def refusal(address, stage):
            local = address.split("@")[0].lower()
            for prefix, (at, reply) in REFUSALS.items():
                if local.startswith(prefix) and at == stage:
                    return reply
            return None

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                reply = refusal(address, "RCPT")
                if reply:
                    return reply
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                for rcpt in envelope.rcpt_tos:
                    reply = refusal(rcpt, "DATA")
                    if reply:
                        return reply
                outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
                return "250 stored"

        self.port = qe.free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def with_subject(self, subject):
        return [m for m in self.messages if ("Subject: %s\r\n" % subject).encode() in m[2]]


def swaks(port, to, subject):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "poster@remote.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", "List text.", "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return check(r.returncode == 0, "swaks to %s accepted" % to)


def mailbox(app, user):
    return qe.pop_messages(app.pop_port, "%s@%s" % (user, D))


def queued(app):
    return qe.files(app.sub("REMOTEQ")) + qe.files(app.sub("REMOTEQ", "RETRY"))


def main():
    build = qe.build_dir()
    qe.server_program(build)
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    dns = qe.Dns({("far.test", "MX"): [("mx.far.test", 10)], ("mx.far.test", "A"): [("127.0.0.1", 0)]})
    sink = RefusingSink()
    # A copy that fails with 4xx moves to the retry queue at once and is given up at its first retry.
    app = qe.AppDir(build, {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No", "TimerInterval": "1"},
        "Ports": {"SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "3", "ARecord": "3", "Connect": "10", "Protocol": "10"},
        "Retry": {"MinutesToQueue": "0", "DaysToRetry": "0"},
    })
    try:
        app.add_account("owner")
        prune = app.sub("prune@%s.grp" % D)
        keep = app.sub("keep@%s.grp" % D)
        with open(prune, "w", newline="\r\n") as f:
            f.write("; CrackMessage = Y\n; AutoPrune = Y\n; UnsubscribeNote = Y\n; SendNotesTo = owner@%s\n\n"
                    "good@far.test\nperm1@far.test\ntemp1@far.test\nbig1@far.test\n" % D)
        with open(keep, "w", newline="\r\n") as f:
            f.write("; CrackMessage = Y\n\nperm2@far.test\n")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            swaks(app.smtp_port, "prune@" + D, "Pruning test")
            swaks(app.smtp_port, "keep@" + D, "Keeping test")

            def settled():
                app.touch("PROCREM.SEM")
                app.touch("PROCRETR.SEM")
                log = app.settled_log()
                return ("552 message too big here" in log and "550 no such user" in log and
                        "451 try again later" in log and not queued(app) and
                        sink.with_subject("Pruning test"))
            check(bool(qe.wait_for(settled, 150, 2.0)), "every copy was delivered, refused or given up")

            # Which member the list still holds after which refusal.
            members = qe.read(prune).decode("latin-1")
            cases = [("good@far.test", True, "delivered"),
                     ("perm1@far.test", False, "550 at RCPT: removed at once"),
                     ("temp1@far.test", False, "451 at RCPT until the retry queue gave up: removed"),
                     ("big1@far.test", True, "552 after the message text: not the address, kept")]
            for member, stays, why in cases:
                check((member in members) == stays, "%s %s (%s)" % (member, "stays" if stays else "left", why))
                if not stays:
                    line = "%s removed from list prune@%s" % (member, D)
                    check(bool(qe.wait_for(lambda: line in app.log_text(), 20, 0.5)),
                          "the removal of %s is logged" % member)
            got = sink.with_subject("Pruning test")
            check(len(got) == 1 and got[0][1] == ["good@far.test"], "the good member got the message")
            check(b"perm2@far.test" in qe.read(keep), "a list without AutoPrune keeps its refused member")

            def notes():
                app.touch("PROCNOW.SEM")
                found = [m for m in mailbox(app, "owner") if "Automatic unsubscription notification" in m]
                return found if len(found) >= 2 else None
            found = qe.wait_for(notes, 60, 2.0) or []
            check(len(found) == 2, "the note address got one automatic unsubscription notice per removal")
            for member, reply in (("perm1@far.test", "550 no such user"), ("temp1@far.test", "451 try again later")):
                note = [m for m in found if "<%s>" % member in m]
                check(len(note) == 1 and "<%s> has been automatically removed from the [PRUNE@%s] mailing list."
                      % (member, D.upper()) in note[0], "the notice names %s and the list" % member)
                check(bool(note) and "--- Session Transcript ---" in note[0] and reply in note[0],
                      "the notice on %s carries the transcript with %r" % (member, reply))
            check(not any("Permanent Delivery Failure" in m or "Transient Delivery Failure" in m
                          for m in mailbox(app, "owner")), "no delivery failure notice for list copies")
    finally:
        dns.stop()
        sink.controller.stop()
        app.remove()
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
