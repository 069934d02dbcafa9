"""Automatic pruning of bouncing list members, end to end: a list message
sent with swaks is cracked into one copy per member; the receiving host (an
aiosmtpd sink on loopback, found through a small DNS server) refuses one
member with 550. That member leaves the list that prunes, the list's note
address gets the automatic unsubscription notice with the transcript (read
with poplib), the other member gets the message, and a list without
AutoPrune keeps its refused member.

Usage: pruning_e2e.py <build dir>. Exits 77 without swaks, python3-dnslib or
python3-aiosmtpd (Debian's, for /usr/bin/python3)."""
import os
import poplib
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "sessions", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
import outbound_e2e as ob  # noqa: E402  (its receiving host and DNS server)

D = qe.DEFAULT_DOMAIN
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    sys.stdout.flush()
    if not cond:
        failures.append(what)
    return cond


def swaks(port, to, subject):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "poster@remote.test",
                        "--to", to, "--header", "Subject: " + subject, "--body", "List text.", "--timeout", "20"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return check(r.returncode == 0, "swaks to %s accepted" % to)


def mailbox(app, user):
    try:
        p = poplib.POP3("127.0.0.1", app.pop_port, timeout=10)
        p.user("%s@%s" % (user, D))
        p.pass_("secret1")
        out = [b"\r\n".join(p.retr(i)[1]).decode("latin-1") for i in range(1, p.stat()[0] + 1)]
        p.quit()
        return out
    except (OSError, poplib.error_proto):
        return []


def main():
    build = qe.build_dir()
    qe.server_program(build)
    if not shutil.which("swaks"):
        qe.skip("swaks is not installed")
    dns = ob.Dns({("far.test", "MX"): [("mx.far.test", 10)], ("mx.far.test", "A"): [("127.0.0.1", 0)]})
    sink = ob.Sink()
    app = qe.AppDir(build, {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No", "TimerInterval": "1"},
        "Ports": {"SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "3", "ARecord": "3", "Connect": "10", "Protocol": "10"},
    })
    try:
        app.add_account("owner")
        prune = app.sub("prune@%s.grp" % D)
        keep = app.sub("keep@%s.grp" % D)
        with open(prune, "w", newline="\r\n") as f:
            f.write("; CrackMessage = Y\n; AutoPrune = Y\n; UnsubscribeNote = Y\n; SendNotesTo = owner@%s\n\n"
                    "good@far.test\nperm1@far.test\n" % D)
        with open(keep, "w", newline="\r\n") as f:
            f.write("; CrackMessage = Y\n\nperm2@far.test\n")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            swaks(app.smtp_port, "prune@" + D, "Pruning test")
            swaks(app.smtp_port, "keep@" + D, "Keeping test")

            def settled():
                app.touch("PROCREM.SEM")
                return b"perm1@far.test" not in qe.read(prune) and sink.with_subject("Pruning test")
            check(bool(qe.wait_for(settled, 90, 2.0)), "the refused member left the list that prunes")
            text = qe.read(prune).decode("latin-1")
            check("good@far.test" in text, "the other member stays")
            got = sink.with_subject("Pruning test")
            check(len(got) == 1 and got[0][1] == ["good@far.test"], "the other member got the message")

            notes = qe.wait_for(lambda: [m for m in (app.touch("PROCNOW.SEM") or mailbox(app, "owner"))
                                         if "Automatic unsubscription notification" in m], 60, 2.0) or []
            check(len(notes) == 1, "the note address got the automatic unsubscription notice")
            if notes:
                check("<perm1@far.test> has been automatically removed from the [PRUNE@%s] mailing list." % D.upper()
                      in notes[0], "the notice names the member and the list")
                check("--- Session Transcript ---" in notes[0] and "550 no such user" in notes[0],
                      "the notice carries the transcript")
            tried = qe.wait_for(lambda: app.touch("PROCREM.SEM") or "perm2@far.test" in app.log_text() and
                                "550" in app.log_text().split("perm2@far.test", 1)[1], 60, 2.0)
            check(bool(tried), "the second list's member was refused too")
            check(b"perm2@far.test" in qe.read(keep), "a list without AutoPrune keeps its refused member")
            check("perm1@far.test removed from list prune@%s" % D in app.log_text(), "the removal is logged")
    finally:
        dns.stop = True
        sink.controller.stop()
        app.remove()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
