#!/usr/bin/env python3
"""Dial-up through the command backend, with small scripts as the connect
and hang-up commands: the remote cycle brings the link up (the post-dial
program runs), sends a local user's message to a receiving host (aiosmtpd,
found through a loopback DNS server) and the link is hung up; a connect
command that fails is logged, tried again as configured, and ends with
POSTDIAL.SEM and a notice."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402



def send(app, subject):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as c:
        c.sendmail("alice@%s" % app.domain, ["bob@far.test"],
                   "From: alice@%s\r\nTo: bob@far.test\r\nSubject: %s\r\n\r\nHello.\r\n" % (app.domain, subject))


def make_app(build, dns, sink, connect_exit):
    app = qe.AppDir(build, {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No"},
        "Ports": {"SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "5", "Connect": "10"},
    })
    record = app.sub("dial.log")
    connect = app.script("connect.sh", 'echo "connect $*" >> %s\nexit %d' % (record, connect_exit))
    hangup = app.script("hangup.sh", 'echo "hangup $*" >> %s' % record)
    post = app.script("postdial.sh", 'echo "link is up" > %s' % app.sub("postdial.txt"))
    with open(app.sub("QUILLON.INI"), "a", newline="\r\n") as f:
        f.write("[RAS]\nBackend=Command\nConnectCommand=%s\nHangupCommand=%s\nHostProfile=provider\n"
                "ConnectFirst=Yes\nRedialAttempts=2\nWaitForConnect=10\nMinutesActive=1\nRasProcess=%s\nRasWait=10\n"
                % (connect, hangup, post))
    app.add_account("alice")
    # The site's own clients may send out: loopback is a trusted address.
    with open(app.sub("relay.dat"), "w", newline="\r\n") as f:
        f.write("%127.0.0.1\n")
    return app, record


def lines(path):
    return qe.read(path).decode().split("\n")[:-1] if os.path.exists(path) else []


def connects_and_hangs_up(build, dns, sink):
    app, record = make_app(build, dns, sink, 0)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            send(app, "over the link")
            qe.check(not sink.messages, "nothing goes out before a remote cycle")
            app.touch("PROCNOW.SEM")
            qe.check(qe.wait_for(lambda: sink.messages, 40), "the message reaches the receiving host")
            qe.check(lines(record)[:1] == ["connect provider"], "the connect command ran with the profile")
            qe.check(os.path.exists(app.sub("ONLINE.SEM")), "ONLINE.SEM marks the link as up")
            qe.check(qe.wait_for(lambda: os.path.exists(app.sub("postdial.txt")), 60),
                     "the post-dial program ran once the link was up")
            log = app.settled_log()
            qe.check("[RAS] Dialing provider (attempt 1 of 2)" in log and "[RAS] Session established" in log,
                  "dialing and the link are logged")
            app.touch("HANGUPG.SEM")
            qe.check(qe.wait_for(lambda: "hangup provider" in lines(record), 30), "the hang-up command ran")
            qe.check(qe.wait_for(lambda: not os.path.exists(app.sub("ONLINE.SEM")), 60), "ONLINE.SEM is gone")
            qe.check(os.path.exists(app.sub("POSTDIAL.SEM")), "POSTDIAL.SEM is written at the hang-up")
            # A loop turn's log lines reach the file at the turn's end, after what it did.
            qe.check(qe.wait_for(lambda: "[RAS] Hangup due to HANGUPG.SEM file" in app.log_text(), 10),
                     "the hang-up's reason is logged")
    finally:
        if not qe.FAILURES:
            app.remove()


def failing_connect(build, dns, sink):
    before = len(sink.messages)
    app, record = make_app(build, dns, sink, 1)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            send(app, "no link")
            app.touch("PROCNOW.SEM")
            qe.check(qe.wait_for(lambda: len(lines(record)) >= 2, 40), "the connect command is tried twice")
            qe.check(qe.wait_for(lambda: os.path.exists(app.sub("POSTDIAL.SEM")), 20),
                  "POSTDIAL.SEM follows the last failed attempt")
            log = app.settled_log()
            qe.check("[RAS] The RAS sub-system has encountered an error!" in log, "the failure is logged")
            qe.check("[RAS] Dialing provider (attempt 2 of 2)" in log, "the second attempt is logged")
            qe.check(len(lines(record)) == 2, "no third attempt")
            qe.check(len(sink.messages) == before, "nothing was sent")
            qe.check(qe.files(app.sub("REMOTEQ")), "the message waits in the remote queue")
            raws = lambda: [p for p in qe.files(app.sub("RAWFILES"), ".raw") if b"RAS dialup error" in qe.read(p)]
            qe.check(qe.wait_for(raws, 60), "the postmaster's notice is spooled")
    finally:
        if not qe.FAILURES:
            app.remove()


def main():
    build = qe.build_dir()
    dns = qe.Dns({("far.test", "MX"): [("mx.far.test", 10)], ("mx.far.test", "A"): [("127.0.0.1", 0)]})
    sink = qe.Sink()
    try:
        connects_and_hangs_up(build, dns, sink)
        failing_connect(build, dns, sink)
    finally:
        sink.stop()
        dns.stop()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
