#!/usr/bin/env python3
"""ETRN releases a gateway's stored mail to its owner, and only to an owner
the gateway admits: mail for the gateway domain, sent by smtplib, waits in
the gateway's store; an ETRN from an address the gateway does not list
(127.0.0.2) gets 459 and nothing moves; ETRN from the listed address
(127.0.0.1) gets 253 and every stored message reaches the owner's SMTP host
(aiosmtpd on the requester's address, the gateway's ETRN port) with its own
recipient; a second ETRN finds nothing waiting. A node that is no domain
name is a syntax error."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

GATEWAY = "gw.test"


def etrn(app, node, source="127.0.0.1"):
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30, source_address=(source, 0)) as c:
        c.ehlo("owner.test")
        return c.docmd("ETRN", node)


def main():
    build = qe.build_dir()
    # The gateway file keeps a port of at most four digits.
    sink = qe.Sink(qe.free_short_port())
    app = qe.AppDir(build, {"Domain": {"TimerInterval": "1"}, "Timeouts": {"Connect": "10"}})
    store = app.sub("GWSTORE") + "/"
    qe.write_ini(app.sub("gateways.dat"), {GATEWAY: {
        "Present": "Yes", "Messages": store, "EnableEtrn": "Yes", "UseSpecificHost": "No",
        "HonorIps": "Yes", "Ip0": "127.0.0.1", "EtrnPort": str(sink.port)}})
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as c:
                for rcpt, subject in (("bob@" + GATEWAY, "held for bob"), ("amy@" + GATEWAY, "held for amy")):
                    c.sendmail("sender@far.test", [rcpt],
                               "From: sender@far.test\r\nTo: %s\r\nSubject: %s\r\n\r\nHeld.\r\n" % (rcpt, subject))
            app.touch("PROCNOW.SEM")
            qe.check(qe.wait_for(lambda: len(qe.files(store, unlocked=True)) == 2, 60),
                     "both messages wait in the gateway's store")

            code, text = etrn(app, GATEWAY, source="127.0.0.2")
            qe.check(code == 459 and b"127.0.0.2" in text, "an address the gateway does not list is refused: %d %r"
                     % (code, text))
            code, text = etrn(app, "other.test")
            qe.check(code == 458, "a node that stores no mail here: %d %r" % (code, text))
            for bad in ("<gw.test]>", "*.gw.test", "a" * 300):
                code, _ = etrn(app, bad)
                qe.check(code == 501, "a node that is no domain name (%s...) is a syntax error" % bad[:12])
            app.touch("PROCNOW.SEM")
            qe.check(not qe.wait_for(lambda: sink.messages, 8), "nothing was released to anybody")
            qe.check(len(qe.files(store)) == 2, "the store still holds both messages")

            code, text = etrn(app, "<@%s>" % GATEWAY)
            qe.check(code == 253 and b"<2> pending messages" in text, "the listed owner starts the release: %d %r"
                     % (code, text))
            qe.check(qe.wait_for(lambda: len(sink.messages) >= 2, 60), "both messages reach the owner's host")
            rcpts = sorted(r for m in sink.messages for r in m[1])
            qe.check(rcpts == ["amy@" + GATEWAY, "bob@" + GATEWAY], "each with its own recipient: %r" % rcpts)
            qe.check(all(b"Held." in m[2] for m in sink.messages), "the message text arrives")
            qe.check(not qe.files(store), "the store is empty")
            code, text = etrn(app, GATEWAY)
            qe.check(code == 251, "a second ETRN finds nothing waiting: %d %r" % (code, text))
    finally:
        sink.stop()
        if not qe.FAILURES:
            app.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
