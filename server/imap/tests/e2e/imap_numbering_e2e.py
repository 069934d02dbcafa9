#!/usr/bin/env python3
"""Real IMAP clients (imaplib) on one mailbox, where one expunges while the
others still number the messages as they saw them: STORE, COPY and FETCH
by sequence number act on the message the client named, never on the one
that moved into its place, and the expunges are reported only where the
protocol lets them be (NOOP, EXPUNGE, the UID commands). Then long command
lines on the wire: a UID set of 8,001 and 8,192 bytes is taken, a line
past the limit gets its tagged BAD, and the connection goes on.

usage: imap_numbering_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; else failed.
"""
import imaplib
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "dora", "numbers pw"
MESSAGES = 10
# A session looks at its folder again at most this often (seconds): the
# waiting sessions must have looked after the expunge for the test to mean anything.
SCAN_INTERVAL = 5
LINE_MAX = 65536   # the server's longest command line, CR LF not counted


def message(n):
    return ("From: sender@example.org\r\nTo: %s@%s\r\nSubject: message %d\r\n"
            "Date: Mon, 3 Jun 2024 10:%02d:00 +0000\r\nMessage-ID: <m%d@example.org>\r\n\r\nbody %d\r\n"
            % (USER, DOMAIN, n, n, n, n)).encode()


def fill(mail_dir):
    # As local delivery names them: file order is message order.
    for n in range(1, MESSAGES + 1):
        with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
            f.write(message(n))


def session(port, folder="INBOX"):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    c.login(USER, PASSWORD)
    typ, _ = c.select(folder)
    if typ != "OK":
        qe.fail("SELECT %s: %s" % (folder, typ))
    return c


def subjects(c, what="1:*"):
    """{sequence number: subject number} of what, by FETCH."""
    typ, data = c.fetch(what, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    if typ != "OK":
        data = c.untagged_responses.pop("FETCH", [])   # imaplib leaves them there after a NO
    out = {}
    for item in data:
        if isinstance(item, tuple):
            seq = int(item[0].split()[0])
            m = re.search(rb"message (\d+)", item[1])
            out[seq] = int(m.group(1)) if m else None
    return typ, out


def flagged_subjects(c, flag):
    """The subject numbers of the messages with flag, seen by a fresh search."""
    typ, data = c.search(None, flag[1:].upper())
    nums = data[0].split() if typ == "OK" and data[0] else []
    found = []
    for n in nums:
        found.extend(subjects(c, n.decode())[1].values())
    return sorted(found)


def expunges(c):
    """The EXPUNGE responses imaplib collected since the last call."""
    return c.untagged_responses.pop("EXPUNGE", [])


def run_numbering(port):
    watcher = session(port)
    watcher.create("Kept")
    storer, copier, fetcher, stale = (session(port) for _ in range(4))
    for c in (storer, copier, fetcher, stale):
        expunges(c)
    # Another client removes messages 1 to 3.
    remover = session(port)
    remover.store("1:3", "+FLAGS", "(\\Deleted)")
    typ, data = remover.expunge()
    qe.check(typ == "OK" and len(data) == 3, "the other client expunges messages 1 to 3")
    remover.logout()
    time.sleep(SCAN_INTERVAL + 1)

    # STORE 5 means message 5 as this client saw it.
    typ, data = storer.store("5", "+FLAGS", "(\\Deleted)")
    qe.check(typ == "OK" and any(d.startswith(b"5 ") for d in data if d), "STORE 5 answers for message 5: %r" % data)
    qe.check(expunges(storer) == [], "STORE sends no EXPUNGE")
    typ, data = storer.expunge()
    qe.check(typ == "OK" and data[0] == b"5", "its EXPUNGE removes message 5 first, then the three gone: %r" % data)
    qe.check(sorted(int(d) for d in data if d) == [1, 2, 3, 5], "four EXPUNGE lines in all")
    storer.logout()
    fresh = session(port)
    _, left = subjects(fresh)
    fresh.logout()
    qe.check(sorted(left.values()) == [4, 6, 7, 8, 9, 10], "message 5 is gone and 8 stays: %r" % sorted(left.values()))

    # COPY 6 copies message 6.
    typ, data = copier.copy("6", "Kept")
    qe.check(typ == "OK", "COPY 6 Kept: %s %r" % (typ, data))
    qe.check(expunges(copier) == [], "COPY sends no EXPUNGE")
    kept = session(port, "Kept")
    _, copied = subjects(kept)
    qe.check(list(copied.values()) == [6], "the copy is message 6: %r" % copied)
    kept.logout()
    # A message gone meanwhile is not copied, and nothing in its place.
    typ, data = copier.copy("2", "Kept")
    kept = session(port, "Kept")
    _, copied = subjects(kept)
    qe.check(list(copied.values()) == [6], "COPY of an expunged message copies nothing: %s %r" % (typ, copied))
    kept.logout()
    copier.logout()

    # FETCH 7 fetches message 7; message 2 gone meanwhile is not answered with another.
    typ, got = subjects(fetcher, "7")
    qe.check(typ == "OK" and got == {7: 7}, "FETCH 7 answers message 7: %s %r" % (typ, got))
    typ, got = subjects(fetcher, "2")
    qe.check(typ == "NO" and got == {}, "FETCH 2 of an expunged message answers NO and no data: %s %r" % (typ, got))
    typ, got = subjects(fetcher, "1:10")
    qe.check(got == {n: n for n in range(4, 11) if n != 5}, "FETCH 1:10 answers each message by its old number: %r" % got)
    qe.check(expunges(fetcher) == [], "FETCH sends no EXPUNGE")
    # A UID command may report them, and does.
    fetcher.uid("FETCH", "1:*", "(FLAGS)")
    got = expunges(fetcher)
    qe.check(got == [b"5", b"3", b"2", b"1"], "UID FETCH reports the expunges first: %r" % got)
    fetcher.logout()

    # STORE on a message gone meanwhile marks nothing.
    typ, data = stale.store("2", "+FLAGS", "(\\Flagged)")
    qe.check(typ == "OK", "STORE 2 of an expunged message is answered OK: %s %r" % (typ, data))
    qe.check(flagged_subjects(watcher, "\\Flagged") == [], "and no other message is flagged")
    qe.check(expunges(stale) == [], "STORE sends no EXPUNGE")
    typ, _ = stale.noop()
    got = expunges(stale)
    qe.check(got == [b"5", b"3", b"2", b"1"], "NOOP reports the expunges: %r" % got)
    stale.logout()
    watcher.logout()


def uid_fetch_line(tag, total):
    """A UID FETCH command line of exactly total bytes, CR LF included."""
    line = tag + b" UID FETCH 1"
    tail = b" (FLAGS)\r\n"
    line += b",1" * ((total - len(line) - len(tail)) // 2)
    if len(line) + len(tail) < total:
        line += b"0"
    return line + tail


def run_long_lines(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")

    def send(text, tag):
        s.sendall(text)
        lines = []
        while True:
            line = f.readline()
            if not line:
                return lines, None
            lines.append(line)
            if line.startswith(tag + b" "):
                return lines, line

    f.readline()
    send(b"a LOGIN %s \"%s\"\r\n" % (USER.encode(), PASSWORD.encode()), b"a")
    send(b"b SELECT INBOX\r\n", b"b")
    for total in (8001, 8190, 8192, LINE_MAX + 2):
        tag = b"t%d" % total
        text = uid_fetch_line(tag, total)
        assert len(text) == total
        _, reply = send(text, tag)
        qe.check(reply is not None and reply.startswith(tag + b" OK"), "a line of %d bytes is taken: %r" % (total, reply))
    for total in (LINE_MAX + 3, 3 * LINE_MAX):
        tag = b"x%d" % total
        _, reply = send(uid_fetch_line(tag, total), tag)
        qe.check(reply == tag + b" BAD Command line too long\r\n", "a line of %d bytes gets its tagged BAD: %r"
                 % (total, reply))
    _, reply = send(b"z NOOP\r\n", b"z")
    qe.check(reply == b"z OK NOOP completed\r\n", "the connection goes on")
    s.close()


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, domain=DOMAIN,
                    prefix="qn-imap-numbering-")
    fill(app.add_account(USER, PASSWORD))
    with qe.Server(build, app) as srv:
        srv.wait_imap()
        run_numbering(app.imap_port)
        run_long_lines(app.imap_port)
    sys.exit(qe.finish(app))


if __name__ == "__main__":
    main()
