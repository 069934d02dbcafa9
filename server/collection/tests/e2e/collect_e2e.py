#!/usr/bin/env python3
"""Collecting remote POP mailboxes with two real servers on loopback: a second
Quillon holds the remote mailboxes (filled by smtplib), the server under test
collects them through a small proxy that records the commands and can hold a
DELE or stall a retrieval.

  1. Roundfetch into an account, read back with poplib; with mail left on the
     server the next collection finds every message old and copies nothing;
     a header that cannot be read goes to the bad-message queue; an entry
     without a host ends its session with a log line.
  2. Sweepbox: recipients by To:/Cc:, by a Received " for " line and by a
     routing rule; a message with a Message-ID seen before is dropped, one
     with no local address goes to the postmaster's notice; a
     queue file that cannot be written leaves the message on the server and
     the next collection gives every recipient one copy.
  3. kill -9 of the collecting server after the copy and before the DELE,
     and again half way through a retrieval: after each restart every remote
     message is in the local mailbox exactly once and gone from the server.
  4. POP before send: the logon to the remote server comes before the
     outbound queue goes out.

usage: collect_e2e.py <build dir>
"""
import base64
import os
import poplib
import smtplib
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

REMOTE, LOCAL = "b.test", "a.test"
BOX_PASSWORD = "popsecret1"
KEY = "CollectKey"   # the collecting server's scramble key (site.key)


def scramble(value):
    """The stored form of a credential under KEY."""
    data = bytes((b + ord(KEY[i % len(KEY)])) & 0xFF for i, b in enumerate(value.encode()))
    return base64.b64encode(data).decode()


def close_both(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class PopProxy:
    """Forwards POP3 connections to the remote server, recording the client's
    commands; can hold the first DELE (the server never sees it) or stop the
    server's reply to a RETR after a few bytes."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.commands = []            # (time, line)
        self.replies = []             # (time, first line of a reply)
        self.hold_dele = False
        self.stall_retr = False
        self.held = threading.Event()
        self.stalled = threading.Event()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.target), timeout=60)
        except OSError:
            client.close()
            return
        state = {"retr": False, "blocked": False}

        def up():
            buf = b""
            try:
                while True:
                    data = client.recv(4096)
                    if not data:
                        break
                    buf += data
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        text = line.decode("latin-1").rstrip("\r")
                        self.commands.append((time.time(), text))
                        if self.hold_dele and text.upper().startswith("DELE"):
                            self.hold_dele = False
                            state["blocked"] = True
                            self.held.set()
                        if self.stall_retr and text.upper().startswith("RETR"):
                            self.stall_retr = False
                            state["retr"] = True
                        if not state["blocked"]:
                            server.sendall(line + b"\n")
            except OSError:
                pass
            close_both(server, client)

        def down():
            try:
                while True:
                    data = server.recv(4096)
                    if not data:
                        break
                    self.replies.append((time.time(), data.split(b"\r\n", 1)[0].decode("latin-1")))
                    if state["retr"]:
                        state["retr"] = False
                        state["blocked"] = True
                        client.sendall(data[:200])
                        self.stalled.set()
                    if not state["blocked"]:
                        client.sendall(data)
            except OSError:
                pass
            close_both(server, client)

        threading.Thread(target=up, daemon=True).start()
        down()

    def sent(self, prefix):
        return [t for t, c in self.commands if c.upper().startswith(prefix.upper())]

    def stop(self):
        self.stopped = True
        self.listener.close()


def send(port, to, message):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.sendmail("someone@far.test", [to], message)


def message(subject, to="x@far.test", extra="", msgid=None, body="Hello."):
    msgid = msgid or "<%s@far.test>" % subject.replace(" ", "-")
    return ("From: Someone <someone@far.test>\r\nTo: %s\r\n%sSubject: %s\r\nMessage-ID: %s\r\n\r\n%s\r\n"
            % (to, extra, subject, msgid, body))


def mailbox(port, user, password="secret1"):
    """Every message of a mailbox through poplib, as text."""
    pop = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        pop.user(user)
        pop.pass_(password)
        count = pop.stat()[0]
        return [b"\r\n".join(pop.retr(i + 1)[1]).decode("latin-1") for i in range(count)]
    finally:
        pop.quit()


def subjects(texts):
    out = []
    for t in texts:
        for line in t.split("\r\n"):
            if line.startswith("Subject: "):
                out.append(line[9:])
                break
    return sorted(out)


def set_ini(path, section, values):
    """Sets keys of one section of an INI file, keeping the rest of it."""
    with open(path, newline="") as f:
        lines = f.read().splitlines()
    out, current, done = [], None, set()

    def rest():
        for k, v in values.items():
            if k not in done:
                out.append("%s=%s" % (k, v))
                done.add(k)

    for line in lines:
        if line.startswith("["):
            if current and current.lower() == section.lower():
                rest()
            current = line.strip()[1:-1]
        elif current and current.lower() == section.lower() and "=" in line:
            key = line.split("=", 1)[0].strip()
            match = [k for k in values if k.lower() == key.lower()]
            if match:
                line = "%s=%s" % (match[0], values[match[0]])
                done.add(match[0])
        out.append(line)
    if current and current.lower() == section.lower():
        rest()
    if len(done) < len(values):
        out.append("[%s]" % section)
        rest()
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(out) + "\r\n")


def unlocked(mail_dir):
    return not any(n.lower() == "poplock.lck" for n in os.listdir(mail_dir))


def count_in_log(app, text):
    return app.log_text().count(text)


def notice_with_original(app_dir, subject, original):
    """True when some file below app_dir (the RAW queue, a queue, a mailbox) is the
    notice with subject that carries the message whose Subject is original."""
    for root, _, names in os.walk(app_dir):
        for name in names:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if subject.encode() in data and original.encode() in data:
                return True
    return False


def collect_and_wait(app, marker, before, timeout=60):
    """Starts a remote cycle with collection and waits until marker appears once more in the log."""
    app.touch("PROCREM.SEM")
    return qe.wait_for(lambda: count_in_log(app, marker) > before, timeout)


def main():
    build = qe.build_dir()
    dns = qe.Dns({("far.test", "MX"): [("mx.far.test", 10)], ("mx.far.test", "A"): [("127.0.0.1", 0)]})
    sink = qe.Sink()
    remote = qe.AppDir(build, domain=REMOTE, prefix="qn_collect_remote_")
    proxy = PopProxy(remote.pop_port)
    local = qe.AppDir(build, {
        "Domain": {"DnsServer": "127.0.0.1", "UseInternalDnsServer": "No", "TimerInterval": "60"},
        "Ports": {"PopOut": proxy.port, "SmtpOut": sink.port, "Dns": dns.port},
        "Timeouts": {"Dns": "5", "Connect": "10"},
        "Special": {"ScrambleKeyFile": "site.key"},
    }, domain=LOCAL, prefix="qn_collect_local_")
    with open(local.sub("site.key"), "w") as f:
        f.write(KEY + "\n")
    with open(local.sub("relay.dat"), "w", newline="\r\n") as f:
        f.write("%127.0.0.1\n")
    for box in ("boxa", "boxc", "sweep", "pbs"):
        remote.add_account(box, BOX_PASSWORD)
    alice = local.add_account("alice", EnableRoundfetch=True)
    bob = local.add_account("bob")
    carol = local.add_account("carol", EnableRoundfetch=True)
    roundfetch = local.sub("roundfetch.dat")

    def entries(*lines):
        with open(roundfetch, "w", newline="\r\n") as f:
            f.write("# Roundfetch Settings\n")
            for line in lines:
                f.write(line + "\n")

    pw = scramble(BOX_PASSWORD)
    signoff = "POP Server signing off"
    srv_remote = qe.Server(build, remote)
    srv = qe.Server(build, local)
    try:
        srv_remote.start()
        srv_remote.wait_smtp()
        srv_remote.wait_pop()
        srv.start()
        srv.wait_smtp()
        srv.wait_pop()

        # ---- 1. Roundfetch with mail left on the server ----
        send(remote.smtp_port, "boxa@" + REMOTE, message("first collected"))
        send(remote.smtp_port, "boxa@" + REMOTE, message("second collected"))
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("boxa"))) == 2, 30),
                 "the remote server holds two messages for boxa")
        entries("alice, 127.0.0.1, boxa, %s, Yes, No" % pw)
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a Roundfetch session ran")
        got = mailbox(local.pop_port, "alice")
        qe.check(subjects(got) == ["first collected", "second collected"],
                 "both messages read back with poplib from alice: %s" % subjects(got))
        qe.check(all("with Roundfetch" in t for t in got), "each carries a Received line with Roundfetch")
        qe.check(len(mailbox(remote.pop_port, "boxa", BOX_PASSWORD)) == 2, "the remote copies were left")
        qe.check(not proxy.sent("DELE"), "no DELE was sent")
        qe.check("PASS ******" in local.log_text() and pw not in local.log_text()
                 and BOX_PASSWORD not in local.log_text(), "the remote password is never logged")
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a second Roundfetch session ran")
        qe.check(len(qe.files(alice)) == 2, "the second collection copied nothing again")
        qe.check(count_in_log(local, " - old, matched") >= 2, "both were matched in the store of collected ids")

        # A header that cannot be read (too many hops) is kept in the bad-message queue, never dropped.
        hops = "".join("Received: from h%d by h%d; Mon, 1 Jan 2024 10:00:00 +0000\r\n" % (i, i + 1) for i in range(30))
        with open(remote.mail_dir("boxa") + "qn50000000777.msg", "w", newline="") as f:
            f.write(hops + message("looping"))
        entries("alice, 127.0.0.1, boxa, %s, Yes, Yes" % pw)
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a Roundfetch session ran over the unreadable message")
        bad = [p for p in qe.files(local.sub("BADMSGS")) if b"Subject: looping" in qe.read(p)]
        qe.check(len(bad) == 1, "the unreadable message is in the bad-message queue")
        qe.check("cannot be read; kept in the bad-message queue" in local.settled_log(), "with a log line")
        qe.check(len(qe.files(alice)) == 2, "alice got no copy of it")
        qe.check(qe.wait_for(lambda: not qe.files(remote.mail_dir("boxa")), 20),
                 "the remote mailbox is empty (old mail deleted, the kept one too)")

        # An entry without a host ends its session at once with a log line; the next entry is still collected.
        send(remote.smtp_port, "boxa@" + REMOTE, message("after no host"))
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("boxa"))) == 1, 30), "one more for boxa")
        entries("alice, , boxa, %s, Yes, Yes" % pw, "alice, 127.0.0.1, boxa, %s, Yes, Yes" % pw)
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a Roundfetch session ran after the entry without host")
        qe.check(count_in_log(local, "names no host; session ended") == 1, "the entry without host was logged")
        qe.check("after no host" in subjects(mailbox(local.pop_port, "alice")), "the next entry was collected")
        entries()

        # ---- 2. Sweepbox ----
        sweep_msgs = [
            message("to and cc", to="alice@" + LOCAL, extra="Cc: bob@%s\r\n" % LOCAL),
            "Received: from relay.far.test by mx.far.test\r\n\tfor <bob@%s>; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            % LOCAL + message("by received", to="list@far.test"),
            message("by rule", to="team@" + LOCAL),
            message("duplicate", to="bob@" + LOCAL, msgid="<to-and-cc@far.test>"),
            message("for nobody here", to="nobody@far.test"),
        ]
        for m in sweep_msgs:
            send(remote.smtp_port, "sweep@" + REMOTE, m)
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("sweep"))) == 5, 30),
                 "the remote server holds five messages for the domain mailbox")
        qe.write_ini(local.sub("SWEEPBOX.INI"), {
            "Sweepbox": {"UseSweepbox": "Yes", "HostName": "127.0.0.1", "EncryptName": "Yes", "UserName": "sweep",
                         "EncryptPassword": "Yes", "Password": BOX_PASSWORD, "LeaveMail": "No"},
            "ParseHeaders": {"Section": "Present", "Hdr0": "TO:", "Hdr1": "CC:"},
            "MailRouting": {"Section": "Present",
                            "Rule0": '[0] (RT=1) if address <is equal to> "team@%s" then send message to '
                                     '{alice@%s}.' % (LOCAL, LOCAL)},
        })
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a Sweepbox session ran")
        qe.check(qe.wait_for(lambda: len(qe.files(bob)) == 2 and len(qe.files(alice)) == 5, 30),
                 "local delivery put the routed copies into the mailboxes")
        qe.check(subjects(mailbox(local.pop_port, "bob")) == ["by received", "to and cc"],
                 "bob has the Cc: copy and the Received copy")
        qe.check(subjects(mailbox(local.pop_port, "alice"))
                 == ["after no host", "by rule", "first collected", "second collected", "to and cc"],
                 "alice has the To: copy and the routing rule's copy")
        qe.check("value of header [Message-ID] matched previously downloaded message" in local.settled_log(),
                 "the duplicate Message-ID was dropped")
        qe.check(qe.wait_for(lambda: not qe.files(remote.mail_dir("sweep")), 20),
                 "the domain mailbox was emptied")
        qe.check(qe.wait_for(lambda: notice_with_original(local.sub(), "Warning: No addresses survived", "for nobody here"),
                             30), "a message with no local address went to the postmaster's notice, attached")

        # One recipient's queue file cannot be written: nobody gets the message yet, it stays on the
        # server, and the next collection gives each recipient one copy.
        # (The remote server's own Received line, naming the domain mailbox, is skipped.)
        set_ini(local.sub("SWEEPBOX.INI"), "Sweepbox",
                {"DeleteRemoteMail": "No", "DeliverRemoteMail": "Yes", "SkipCount": "1"})
        send(remote.smtp_port, "sweep@" + REMOTE, message("for two", to="alice@%s, dan@far.test" % LOCAL))
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("sweep"))) == 1, 30), "one more for the domain")
        os.rename(local.sub("REMOTEQ"), local.sub("REMOTEQ.away"))
        open(local.sub("REMOTEQ"), "w").close()
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "a Sweepbox session ran with the remote queue broken")
        qe.check("could not be stored; it stays on the server" in local.settled_log(), "the failure is logged")
        qe.check(len(qe.files(remote.mail_dir("sweep"))) == 1, "the message stayed on the server")
        os.remove(local.sub("REMOTEQ"))
        os.rename(local.sub("REMOTEQ.away"), local.sub("REMOTEQ"))
        qe.check("for two" not in subjects(mailbox(local.pop_port, "alice")), "alice has no partial copy")
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "the next Sweepbox session ran")
        qe.check(qe.wait_for(lambda: any(b"Subject: for two" in m[2] for m in sink.messages), 60),
                 "the remote recipient got it")
        qe.check(qe.wait_for(lambda: subjects(mailbox(local.pop_port, "alice")).count("for two") == 1, 30),
                 "alice got it once")
        qe.check(sum(b"Subject: for two" in m[2] for m in sink.messages) == 1, "the remote recipient once")
        qe.check(not qe.files(remote.mail_dir("sweep")), "then it left the server")
        qe.write_ini(local.sub("SWEEPBOX.INI"), {"Sweepbox": {"UseSweepbox": "No"}})

        # ---- 3. kill -9 between the copy and the DELE, then during a retrieval ----
        send(remote.smtp_port, "boxc@" + REMOTE, message("survives a crash"))
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("boxc"))) == 1, 30), "boxc holds one message")
        entries("carol, 127.0.0.1, boxc, %s, Yes, Yes" % pw)
        proxy.hold_dele = True
        local.touch("PROCREM.SEM")
        qe.check(proxy.held.wait(60), "the collecting server sent its DELE")
        srv.kill()
        qe.check(len(qe.files(carol)) == 1, "the copy was in carol's mailbox before the DELE went out")
        qe.check(len(qe.files(remote.mail_dir("boxc"))) == 1, "the remote copy is still there")
        qe.wait_for(lambda: unlocked(remote.mail_dir("boxc")), 30)
        srv.start()
        srv.wait_pop()
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "the restarted server collected again")
        qe.check(qe.wait_for(lambda: not qe.files(remote.mail_dir("boxc")), 20), "the remote copy is gone now")
        qe.check(subjects(mailbox(local.pop_port, "carol")) == ["survives a crash"],
                 "carol has the message exactly once")

        send(remote.smtp_port, "boxc@" + REMOTE, message("cut short", body="line\r\n" * 20000))
        qe.check(qe.wait_for(lambda: len(qe.files(remote.mail_dir("boxc"))) == 1, 30), "boxc holds a large message")
        proxy.stall_retr = True
        local.touch("PROCREM.SEM")
        qe.check(proxy.stalled.wait(60), "the retrieval was cut short")
        srv.kill()
        qe.check(len(qe.files(carol)) == 1, "nothing of the cut message reached carol")
        qe.wait_for(lambda: unlocked(remote.mail_dir("boxc")), 30)
        srv.start()
        srv.wait_pop()
        n = count_in_log(local, signoff)
        qe.check(collect_and_wait(local, signoff, n), "the restarted server collected it whole")
        qe.check(qe.wait_for(lambda: not qe.files(remote.mail_dir("boxc")), 20), "and deleted the remote copy")
        got = mailbox(local.pop_port, "carol")
        qe.check(subjects(got) == ["cut short", "survives a crash"], "carol has each message once: %s" % subjects(got))
        qe.check(any(t.split("\r\n").count("line") == 20000 for t in got), "the large message arrived whole")
        entries()

        # ---- 4. POP before send ----
        set_ini(local.sub("QUILLON.INI"), "POPBeforeSend", {"POPBeforeSend": "Yes", "HostName": "127.0.0.1",
                                                            "UserName": scramble("pbs"), "Password": pw})
        with smtplib.SMTP("127.0.0.1", local.smtp_port, timeout=30) as c:
            c.sendmail("alice@" + LOCAL, ["dan@far.test"],
                       "From: alice@%s\r\nTo: dan@far.test\r\nSubject: after pop\r\n\r\nHi.\r\n" % LOCAL)
        local.touch("PROCREM.SEM")
        qe.check(qe.wait_for(lambda: any(b"Subject: after pop" in m[2] for m in sink.messages), 60, 0.02),
                 "the outbound queue went out")
        arrived = time.time()
        logons = proxy.sent("USER pbs")
        qe.check(bool(logons), "the server logged on to the remote POP server as pbs")
        qe.check(bool(logons) and logons[0] <= arrived, "the logon came before the sends")
        qe.check(BOX_PASSWORD not in local.log_text(),
                 "the logon's password is not logged")
    finally:
        srv.stop()
        srv_remote.stop()
        proxy.stop()
        sink.stop()
        dns.stop()
        if not qe.FAILURES:
            local.remove()
            remote.remove()
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
