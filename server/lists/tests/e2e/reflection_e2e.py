"""Mailed commands cannot turn the server into a reflector: one message of
100 Subscribe lines for other people's addresses, and one whose Results To
names a long list, make the server mail at most three addresses other than
the sender's (counted at a loopback receiving host); the sender is told
what was refused.

Usage: reflection_e2e.py <build dir>. Exits 77 when aiosmtpd is missing."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

D = qe.DEFAULT_DOMAIN
SYSTEM = "Quillon@" + D
ALICE = "alice@" + D
FAR = "far.test"
MOST = 3   # addresses other than the sender's one message may reach


def send(port, subject, body):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.sendmail(ALICE, [SYSTEM], "From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\n%s" % (ALICE, SYSTEM, subject, body))


def far_recipients(sink):
    return sorted({r.lower() for _, rcpts, _ in sink.messages for r in rcpts if r.lower().endswith("@" + FAR)})


def settle(app, sink, want_local, seconds=20):
    """Mail runs until alice has want_local answers and nothing new reached
    the sink for a while; answers alice's messages."""
    got, last, seen = [], time.time(), -1
    end = time.time() + 120
    while time.time() < end:
        app.touch("PROCNOW.SEM")
        got.extend(qe.pop_messages(app.pop_port, ALICE, delete=True))
        if len(sink.messages) != seen:
            seen, last = len(sink.messages), time.time()
        if len(got) >= want_local and time.time() - last > seconds:
            break
        time.sleep(1)
    return got


def main():
    build = qe.build_dir()
    qe.server_program(build)
    app, dns, sink = qe.remote_site(build, {"Domain": {"TimerInterval": "1"}}, domain=FAR)
    try:
        app.add_account("alice")
        with open(app.sub("open@%s.grp" % D), "w", newline="\r\n") as f:
            f.write("; Subscribe = Y\n; Unsubscribe = Y\n\n")
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()

            body = "".join("Subscribe open u%d@%s\r\n" % (i, FAR) for i in range(100))
            send(app.smtp_port, "join", body)
            got = settle(app, sink, 1)
            far = far_recipients(sink)
            qe.check(0 < len(far) <= MOST, "100 Subscribe lines reach at most %d others (%d: %s)" % (MOST, len(far), far))
            qe.check(any("refused: one message may cause mail to at most 3" in m for m in got),
                     "the sender is told the rest was refused (%d answers)" % len(got))

            before = len(sink.messages)
            rcpts = ",".join("r%d@%s" % (i, FAR) for i in range(14))
            send(app.smtp_port, "results", "Results To %s\r\nHelp\r\nMail Formats\r\n" % rcpts)
            got = settle(app, sink, 1)
            later = [r for _, rs, _ in sink.messages[before:] for r in rs]
            qe.check(later == [], "a Results To list mails none of its addresses (%s)" % later)
            qe.check(any("HELP command recognized" in m for m in got), "the sender still gets the answers")
            qe.check(any("only one \"Results To\" address" in m for m in got), "and is told the list was refused")
    finally:
        qe.finish(app, dns, sink)
    print("%d failed" % len(qe.FAILURES))
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
