#!/usr/bin/env python3
"""imaplib against a running quillon on loopback: for a digest, a message
forwarded inside a forwarded message and a single-part message, every part
that BODYSTRUCTURE describes is fetched by its section number and must have
the size (and, for text, the lines) BODYSTRUCTURE gives it; a message part's
HEADER and TEXT make up the part, and its envelope names the subject of that
header; numbers below a part that has none answer NIL. Then SEARCH and
APPEND with dates before 1970 and after 2037.

usage: imap_sections_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; else failed.
"""
import imaplib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

DOMAIN = "example.test"
USER, PASSWORD = "dora", "sections pw1"

with open(os.path.join(ROOT, "foundation", "tests", "data", "message", "digest.eml"), "rb") as fh:
    DIGEST = fh.read()
FORWARD_TWICE = (b"From: a@example.org\r\nSubject: outer\r\nDate: Mon, 3 Jun 2024 10:00:00 +0000\r\n"
                 b"Content-Type: message/rfc822\r\n\r\n"
                 b"From: b@example.org\r\nSubject: middle\r\nContent-Type: message/rfc822\r\n\r\n"
                 b"From: c@example.org\r\nSubject: inner\r\n\r\ndeep\r\n")
SINGLE = (b"From: d@example.org\r\nSubject: one part\r\nDate: Fri, 1 Jan 1960 10:00:00 +0000\r\n\r\n"
          b"only body\r\n")


def fill_mail_dir(mail_dir):
    for n, body in ((1, DIGEST), (2, FORWARD_TWICE), (3, SINGLE)):
        with open(os.path.join(mail_dir, "qn50%09d.msg" % n), "wb") as f:
            f.write(body)


def tokens(data):
    """The atoms, strings and parentheses of a FETCH answer as imaplib gives it
    (literals arrive as (prefix, bytes) pairs)."""
    out = []
    for piece in data:
        if isinstance(piece, tuple):
            text, literal = piece
            out.extend(tokens([re.sub(rb"\{\d+\}$", b"", text)]))
            out.append(("str", literal))
            continue
        if piece is None:
            continue
        i = 0
        while i < len(piece):
            c = piece[i:i + 1]
            if c in b" \r\n":
                i += 1
            elif c in b"()":
                out.append(c.decode())
                i += 1
            elif c == b'"':
                j, s = i + 1, b""
                while piece[j:j + 1] != b'"':
                    if piece[j:j + 1] == b"\\":
                        j += 1
                    s += piece[j:j + 1]
                    j += 1
                out.append(("str", s))
                i = j + 1
            else:
                m = re.match(rb"[^ ()\r\n]+", piece[i:])
                atom = m.group(0)
                out.append(None if atom.upper() == b"NIL" else ("atom", atom))
                i += len(atom)
    return out


def nest(toks):
    """Lists from the parenthesised tokens."""
    stack = [[]]
    for t in toks:
        if t == "(":
            stack.append([])
        elif t == ")":
            done = stack.pop()
            stack[-1].append(done)
        else:
            stack[-1].append(t)
    return stack[0]


def text(v):
    return v[1].decode("latin-1") if isinstance(v, tuple) else None


def fetch_items(c, n, item):
    typ, data = c.fetch(str(n), "(%s)" % item)
    assert typ == "OK", (typ, data)
    tree = nest(tokens(data))
    # [seq, [name, value, ...]]
    items = tree[1]
    return {text(items[i]).upper() if isinstance(items[i], tuple) else items[i]: items[i + 1]
            for i in range(0, len(items), 2)}


def section(c, n, name):
    """The bytes of BODY.PEEK[name]; None for NIL."""
    typ, data = c.fetch(str(n), "(BODY.PEEK[%s])" % name)
    assert typ == "OK", (typ, data)
    for piece in data:
        if isinstance(piece, tuple):
            return piece[1]
    return None


def walk(structure, number, out):
    """(section number, body structure) of every part, as RFC 3501 6.4.5 numbers them."""
    if isinstance(structure[0], list):   # multipart: its parts, then the subtype and the extension data
        parts = structure[:next(i for i, p in enumerate(structure) if not isinstance(p, list))]
        for i, part in enumerate(parts):
            walk(part, (number + "." if number else "") + str(i + 1), out)
        out.append((number, structure))
        return
    out.append((number or "1", structure))
    if text(structure[0]).upper() == "MESSAGE" and text(structure[1]).upper() == "RFC822":
        inner = structure[8]
        if isinstance(inner[0], list):
            walk(inner, number or "1", out)
        else:
            # The message's body is its part 1.
            walk(inner, (number or "1") + ".1", out)


def check_message(c, n, name):
    got = fetch_items(c, n, "BODYSTRUCTURE")
    structure = got["BODYSTRUCTURE"]
    parts = []
    walk(structure, "", parts)
    for number, part in parts:
        if not number or isinstance(part[0], list):
            continue
        body = section(c, n, number)
        what = "%s: BODY[%s] (%s/%s)" % (name, number, text(part[0]), text(part[1]))
        if not qe.check(body is not None, what + " exists"):
            continue
        size = int(part[6][1])
        qe.check(len(body) == size, what + " has the %d bytes BODYSTRUCTURE says (%d)" % (size, len(body)))
        kind = text(part[0]).upper()
        if kind == "TEXT":
            # Lines are line ends: a last line without one (a section's, before its delimiter) counts none.
            lines = int(part[7][1])
            qe.check(body.count(b"\n") == lines, what + " has %d lines" % lines)
        if kind == "MESSAGE" and text(part[1]).upper() == "RFC822":
            header = section(c, n, number + ".HEADER")
            body_text = section(c, n, number + ".TEXT")
            qe.check(header is not None and body_text is not None and header + body_text == body,
                     what + ": HEADER and TEXT make up the part")
            subject = text(part[7][1])
            qe.check(header is not None and ("Subject: %s\r\n" % subject).encode() in header,
                     what + ": the envelope's subject is the header's (%s)" % subject)
            lines = int(part[9][1])
            qe.check(body.count(b"\n") == lines, what + " has %d lines" % lines)
        else:
            # Neither multipart nor message: nothing below it.
            qe.check(section(c, n, number + ".1") is None, what + ": BODY[%s.1] is NIL" % number)


def run_checks(port):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    c.login(USER, PASSWORD)
    c.select("INBOX")
    for n, name in ((1, "digest"), (2, "forwarded twice"), (3, "single part")):
        check_message(c, n, name)
    qe.check(section(c, 1, "1.1.HEADER") == b"From: Ann <ann@example.org>\r\nSubject: first\r\n\r\n",
             "digest: BODY[1.1.HEADER] is the first message's header")
    qe.check(section(c, 1, "1.1.TEXT") == b"one", "digest: BODY[1.1.TEXT] is its text")
    qe.check(section(c, 2, "1.1") == b"From: c@example.org\r\nSubject: inner\r\n\r\ndeep\r\n",
             "forwarded twice: BODY[1.1] is the innermost message whole")
    for name in ("1.1", "1.2", "2"):
        qe.check(section(c, 3, name) is None, "single part: BODY[%s] is NIL" % name)

    # Dates of any four-digit year.
    for criteria, expected in ((("SENTBEFORE", "1-Jan-1970"), b"3"), (("SINCE", "1-Jan-2038"), b""),
                               (("BEFORE", "1-Jan-1960"), b""), (("SENTSINCE", "31-Dec-9999"), b"")):
        typ, data = c.search(None, *criteria)
        qe.check(typ == "OK" and (data[0] or b"") == expected, "SEARCH %s %s: %r" % (criteria + (data,)))
    try:
        c.search(None, "SINCE", "31-Feb-2024")
        qe.check(False, "SEARCH SINCE 31-Feb-2024 is refused")
    except imaplib.IMAP4.error as e:
        qe.check("BAD" in str(e) or "parse" in str(e), "SEARCH SINCE 31-Feb-2024 is refused (%s)" % e)
    typ, data = c.append("INBOX", None, '"01-Jan-1960 12:00:00 +0000"', b"Subject: appended\r\n\r\nold\r\n")
    qe.check(typ == "OK", "APPEND with a date of 1960")
    c.noop()
    typ, data = c.search(None, "BEFORE", "1-Jan-1970")
    qe.check(typ == "OK" and data[0] == b"4", "SEARCH BEFORE 1-Jan-1970 finds it: %r" % data)
    typ, data = c.fetch("4", "(INTERNALDATE)")
    qe.check(typ == "OK" and (b"-1960 " in data[0] or b"-1959 " in data[0]), "its INTERNALDATE: %r" % data)
    c.logout()


def main():
    build = qe.build_dir()
    app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "No", "IMAP": "Yes"}}, domain=DOMAIN,
                    prefix="qn-imap-sections-")
    mail_dir = app.add_account(USER, PASSWORD)
    fill_mail_dir(mail_dir)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_imap()
            run_checks(app.imap_port)
    except Exception as e:  # a broken answer is a failure, with the server stopped and the folder kept
        qe.check(False, "unexpected %r" % e)
    finally:
        if qe.FAILURES:
            os.environ["QN_KEEP_E2E"] = "1"
        app.remove()
    if qe.FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
