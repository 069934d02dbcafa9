#!/usr/bin/env python3
"""Two imaplib sessions on one mailbox changing the same messages, with 0,
0.5 and 1.5 seconds between their steps: a STORE changes only the flags it
names on the flags as stored at that moment, each session sees the other's
flags at its next command, EXPUNGE removes what either marked and keeps
what neither did; a STORE or COPY naming a message the other session
expunged stores nothing for it and sends no FETCH for it; COPY copies the rest.

usage: imap_two_sessions_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; else failed.
"""
import imaplib
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "pair", "pw pair"
COUNT = 40
PAUSES = (0, 0.5, 1.5)


def message(n):
    return ("From: sender%d@example.org\r\nTo: %s@%s\r\nSubject: message %d\r\n"
            "Message-ID: <m%d@example.org>\r\n\r\nbody of message %d\r\n" % (n, USER, DOMAIN, n, n, n)).encode()


def session(port):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    c.login(USER, PASSWORD)
    typ, _ = c.select("INBOX")
    assert typ == "OK"
    return c


def flags_of(responses):
    """{sequence number: flags without \\Recent} of FETCH responses."""
    out = {}
    for r in responses:
        if r is None:
            continue
        r = r[0] if isinstance(r, tuple) else r
        m = re.match(rb"(\d+) \(.*FLAGS \(([^)]*)\)", r)
        if m:
            out[int(m.group(1))] = set(m.group(2).decode().split()) - {"\\Recent"}
    return out


def fetch_flags(c, which):
    typ, data = c.fetch(which, "(FLAGS)")
    assert typ == "OK", (typ, data)
    return flags_of(data)


def stored_flags(port, uid):
    """The flags of one message as a new session finds them."""
    c = session(port)
    typ, data = c.uid("FETCH", str(uid), "(FLAGS)")
    c.logout()
    found = flags_of(data)
    return next(iter(found.values())) if found else None


def uid_of(c, seq):
    typ, data = c.fetch(str(seq), "(UID)")
    for r in data:   # flag updates of other messages may come first
        m = re.match(rb"%d \(.*UID (\d+)" % seq, r[0] if isinstance(r, tuple) else r or b"")
        if m:
            return int(m.group(1))
    raise AssertionError(("no UID for", seq, data))


def store(c, seq, op, flags):
    """STORE's tagged answer and the FETCH lines it sent."""
    c.untagged_responses.pop("FETCH", None)
    typ, data = c.store(str(seq), op, flags)
    return typ, flags_of(data)


def flags_kept(port, a, b, pause):
    """A and B add a flag each to the same message; nothing the other stored goes."""
    seq = 1 + int(pause * 2)   # a message of its own per pause
    uid = uid_of(a, seq)
    typ, _ = store(a, seq, "+FLAGS", "(\\Seen)")
    assert typ == "OK"
    time.sleep(pause)
    typ, answer = store(b, seq, "+FLAGS", "(\\Flagged)")
    assert typ == "OK" and answer.get(seq) == {"\\Seen", "\\Flagged"}, ("B's STORE answered", pause, answer)
    time.sleep(pause)
    # B's next STORE of another flag writes over neither.
    typ, _ = store(b, seq, "-FLAGS", "(\\Draft)")
    assert typ == "OK"
    assert stored_flags(port, uid) == {"\\Seen", "\\Flagged"}, ("stored", pause, stored_flags(port, uid))
    # A sees B's flag at its next command.
    assert fetch_flags(a, str(seq)).get(seq) == {"\\Seen", "\\Flagged"}, ("A's view", pause)
    # A removes its flag over B's view: B's flag stays.
    typ, answer = store(a, seq, "-FLAGS", "(\\Seen)")
    assert typ == "OK" and answer.get(seq) == {"\\Flagged"}, ("A's -FLAGS", pause, answer)
    time.sleep(pause)
    typ, answer = store(b, seq, "+FLAGS", "(\\Answered)")
    assert answer.get(seq) == {"\\Flagged", "\\Answered"}, ("B after A's -FLAGS", pause, answer)
    print("ok   pause %.1f s: both sessions' flags kept, each sees the other's" % pause)


def expunge_takes_both_marks(port, a, b, pause):
    """A marks messages deleted, B marks others seen and expunges: A's go, the rest stay."""
    typ, data = a.search(None, "UNDELETED")
    seqs = [int(x) for x in data[0].split()][-4:]
    uids = [uid_of(a, s) for s in seqs]
    for s in seqs[:2]:
        assert store(a, s, "+FLAGS", "(\\Deleted)")[0] == "OK"
    time.sleep(pause)
    for s in seqs:
        assert store(b, s, "+FLAGS", "(\\Seen)")[0] == "OK"
    typ, _ = b.expunge()
    assert typ == "OK"
    assert [stored_flags(port, u) for u in uids[:2]] == [None, None], ("A's marked messages kept", pause)
    for u in uids[2:]:
        assert stored_flags(port, u) == {"\\Seen"}, ("an unmarked message", pause, stored_flags(port, u))
    # B's mark and A's expunge: a mark set a moment before counts too.
    for c in (a, b):
        c.noop()   # both number the messages alike again
    typ, data = a.search(None, "ALL")
    last = int(data[0].split()[-1])
    uid = uid_of(a, last)
    assert store(b, last, "+FLAGS", "(\\Deleted)")[0] == "OK"
    time.sleep(pause)
    assert store(a, last, "+FLAGS", "(\\Answered)")[0] == "OK"
    assert a.expunge()[0] == "OK"
    assert stored_flags(port, uid) is None, ("B's mark lost by A's STORE and EXPUNGE", pause)
    for c in (a, b):
        c.noop()
    print("ok   pause %.1f s: EXPUNGE removed what either session marked, nothing else" % pause)


def expunged_under_store_and_copy(port, a, b, pause):
    """A expunges a message B still numbers: B's STORE sends no FETCH for it, its COPY copies the rest."""
    typ, data = a.search(None, "ALL")
    first, second = [int(x) for x in data[0].split()][:2]
    gone_uid, kept_uid = uid_of(a, first), uid_of(a, second)
    b.noop()
    assert store(a, first, "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert a.expunge()[0] == "OK"
    time.sleep(pause)
    # Sequence numbers: B still numbers the expunged message.
    typ, answer = store(b, first, "+FLAGS", "(\\Flagged)")
    assert first not in answer, ("a FETCH for an expunged message", pause, answer)
    assert typ == "OK", ("STORE of an expunged message alone", pause, typ)
    typ, answer = store(b, "%d:%d" % (first, second), "+FLAGS", "(\\Flagged)")
    assert typ == "OK" and set(answer) == {second}, ("STORE of one expunged and one kept", pause, typ, answer)
    typ, data = b.copy("%d:%d" % (first, second), "Copies")
    assert typ == "OK" and b"no longer exist" in data[0], ("COPY with one expunged message", pause, typ, data)
    # The same by UID, after B learned of the expunge.
    b.noop()
    typ, data = b.uid("COPY", "%d,%d" % (gone_uid, kept_uid), "Copies")
    assert typ == "OK", ("UID COPY with one expunged message", pause, typ, data)
    print("ok   pause %.1f s: STORE and COPY over a message the other session expunged" % pause)


def copies_in(port):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    c.login(USER, PASSWORD)
    typ, data = c.select("Copies")
    c.logout()
    return int(data[0])


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, domain=DOMAIN,
                    prefix="qn-imap-pair-")
    try:
        mail_dir = app.add_account(USER, PASSWORD)
        for n in range(1, COUNT + 1):
            with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
                f.write(message(n))
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            port = app.imap_port
            a, b = session(port), session(port)
            assert a.create("Copies")[0] == "OK"
            for pause in PAUSES:
                flags_kept(port, a, b, pause)
            for pause in PAUSES:
                expunge_takes_both_marks(port, a, b, pause)
            for pause in PAUSES:
                expunged_under_store_and_copy(port, a, b, pause)
            # Each COPY and UID COPY above copied the one message left.
            assert copies_in(port) == 2 * len(PAUSES), ("copies", copies_in(port))
            a.logout()
            b.logout()
    except AssertionError as e:
        os.environ["QN_KEEP_E2E"] = "1"
        qe.fail(repr(e))
    finally:
        app.remove()
    print("PASS")


if __name__ == "__main__":
    main()
