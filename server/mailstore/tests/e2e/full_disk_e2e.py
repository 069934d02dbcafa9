#!/usr/bin/env python3
"""Reading and deleting mail on a full disk, with poplib and imaplib: the
whole application directory (settings, accounts, log, mail) lives on a small
tmpfs the test mounts (root only; otherwise it skips with a message), filled
to the last byte once the mailbox was used normally. While full: good
passwords log on; POP3 lists, retrieves and deletes; IMAP selects, fetches,
marks and expunges; what cannot work (appending, a folder never opened
before) fails with a message that says the disk is full, leaving no cut or
empty file. Once space is freed, the same server takes new mail again.

usage: full_disk_e2e.py <build directory>   (or QN_BINARY_DIR)
Exit 0: passed; 77: skipped (no root, or no tmpfs can be mounted); else failed.
"""
import imaplib
import os
import poplib
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

FS_SIZE = "40m"
MESSAGES = 12
USER, PASSWORD = "full", "pw full"
check = qe.check


def message(n, lines=600):
    return ("From: sender@remote.test\r\nTo: %s@%s\r\nSubject: message %d\r\n\r\n" % (USER, qe.DEFAULT_DOMAIN, n)
            + "".join("line %d of message %d, long enough to take room on the disk\r\n" % (i, n)
                      for i in range(lines)))


def mail_files(mail_dir):
    return sorted(os.path.basename(p) for p in qe.files(mail_dir, ".msg"))


def all_whole(mail_dir, where):
    """Every message file in the folder is one the test wrote, complete."""
    written = {message(n).encode() for n in range(1, MESSAGES + 3)}
    bad = [os.path.basename(p) for p in qe.files(mail_dir, ".msg") if qe.read(p) not in written]
    check(not bad, "%s: no cut or empty message file %s" % (where, bad or ""))


def refill(filler):
    qe.fill_fs(filler, 0, to_the_last_byte=True)
    return qe.free_bytes(os.path.dirname(filler)) == 0


def pop_on_a_full_disk(port, mail_dir):
    before = mail_files(mail_dir)
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user(USER)
    try:
        answer = p.pass_(PASSWORD)
    except poplib.error_proto as e:
        answer = e.args[0]
    check(answer.startswith(b"+OK"), "POP3: a good password logs on with the disk full (%r)" % answer)
    if not answer.startswith(b"+OK"):
        return
    count, _ = p.stat()
    check(count == len(before), "POP3: STAT counts every message (%d)" % count)
    _, lines, _ = p.retr(1)
    check(b"\r\n".join(lines) + b"\r\n" == qe.read(os.path.join(mail_dir, before[0])),
          "POP3: RETR sends the stored bytes")
    check(p.dele(1).startswith(b"+OK"), "POP3: DELE is taken")
    check(p.quit().startswith(b"+OK"), "POP3: QUIT answers +OK")
    check(qe.wait_for(lambda: before[0] not in mail_files(mail_dir), 60), "POP3: the deleted message is gone")


def imap_on_a_full_disk(port, mail_dir, filler):
    m = imaplib.IMAP4("127.0.0.1", port)
    m.sock.settimeout(30)
    check(m.login(USER, PASSWORD)[0] == "OK", "IMAP: a good password logs on with the disk full")
    status, data = m.select("INBOX")
    check(status == "OK", "IMAP: SELECT works on a full disk (%s %s)" % (status, data))
    if status != "OK":
        return
    count = int(data[0])
    before = mail_files(mail_dir)
    check(count == len(before), "IMAP: every message is there (%d)" % count)
    status, data = m.fetch("1", "(BODY.PEEK[])")
    check(status == "OK" and data[0][1] == qe.read(os.path.join(mail_dir, before[0])),
          "IMAP: FETCH BODY[] sends the stored bytes")
    check(m.store("1", "+FLAGS", "(\\Deleted)")[0] == "OK", "IMAP: STORE \\Deleted is taken")
    status, data = m.expunge()
    check(status == "OK" and data == [b"1"], "IMAP: EXPUNGE answers the expunged message (%s %s)" % (status, data))
    check(before[0] not in mail_files(mail_dir), "IMAP: the expunged message is gone")
    m.logout()

    # What was freed is taken again: the disk is full once more.
    check(refill(filler), "the disk is full again")
    m = imaplib.IMAP4("127.0.0.1", port)
    m.sock.settimeout(30)
    m.login(USER, PASSWORD)
    status, data = m.select("INBOX")
    check(status == "OK" and int(data[0]) == len(before) - 1,
          "IMAP: after the expunge the folder holds the rest (%s %s)" % (status, data))
    status, data = m.fetch("1:*", "(FLAGS UID RFC822.SIZE)")
    check(status == "OK" and len(data) == len(before) - 1, "IMAP: metadata of every message is fetched")
    status, data = m.append("INBOX", None, None, message(MESSAGES + 1).encode())
    check(status == "NO" and b"disk is full" in data[0],
          "IMAP: APPEND is refused saying the disk is full (%s %s)" % (status, data))
    check(mail_files(mail_dir) == before[1:], "IMAP: the refused APPEND left no file behind")
    # Room for the message and nothing more: it is stored whole, and stored is
    # said OK (a NO would make the client send it again), even though the
    # folder's records could not be written; a new session lists it.
    new = message(MESSAGES + 1).encode()
    os.truncate(filler, os.path.getsize(filler) - (len(new) + 4095) // 4096 * 4096)
    status, data = m.append("INBOX", None, None, new)
    added = [n for n in mail_files(mail_dir) if n not in before]
    check(status == "OK" and len(added) == 1 and qe.read(os.path.join(mail_dir, added[0])) == new,
          "IMAP: an APPEND that just fits is stored whole and answered OK (%s %s)" % (status, data))
    m.logout()
    m = imaplib.IMAP4("127.0.0.1", port)
    m.sock.settimeout(30)
    m.login(USER, PASSWORD)
    status, data = m.select("INBOX")
    check(status == "OK" and int(data[0]) == len(before), "IMAP: the next session lists it (%s %s)" % (status, data))
    status, data = m.select("Archive")
    check(status == "OK" or (status == "NO" and b"disk is full" in data[0]),
          "IMAP: a folder never opened before opens or says the disk is full (%s %s)" % (status, data))
    m.logout()


def main():
    build = qe.build_dir()
    mnt = qe.mount_small_fs(FS_SIZE, prefix="qn_mailstore_full_")
    app = log_dir = None
    try:
        # The log stays on the machine's disk: every other file the server writes is on the small one.
        log_dir = tempfile.mkdtemp(prefix="qn_mailstore_full_log_") + "/"
        app = qe.AppDir(build, {"Startup": {"SMTP": "No", "POP": "Yes", "IMAP": "Yes"},
                                "Directories": {"LogFiles": log_dir}}, prefix=os.path.join(mnt, "app-"))
        mail_dir = app.add_account(USER, PASSWORD)
        for n in range(1, MESSAGES + 1):
            with open(os.path.join(mail_dir, "qn5%010d.msg" % n), "wb") as f:
                f.write(message(n).encode())
        filler = os.path.join(mnt, "filler")
        with qe.Server(build, app) as srv:
            srv.wait_pop()
            srv.wait_imap()
            # Used once as usual: markers and the folder's state exist.
            m = imaplib.IMAP4("127.0.0.1", app.imap_port)
            m.login(USER, PASSWORD)
            m.select("INBOX")
            m.fetch("1:*", "(FLAGS RFC822.SIZE)")
            m.create("Archive")
            m.logout()
            p = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
            p.user(USER)
            p.pass_(PASSWORD)
            p.quit()
            archive = [d for d in os.listdir(mail_dir) if d.lower().startswith("archive")]
            if archive:
                with open(os.path.join(mail_dir, archive[0], "qn5%010d.msg" % 99), "wb") as f:
                    f.write(message(99).encode())

            check(refill(filler), "the disk is full")
            pop_on_a_full_disk(app.pop_port, mail_dir)
            all_whole(mail_dir, "after POP3")
            check(refill(filler), "the disk is full again")
            imap_on_a_full_disk(app.imap_port, mail_dir, filler)
            all_whole(mail_dir, "after IMAP")

            # Room again: the same server takes and serves new mail.
            os.remove(filler)
            m = imaplib.IMAP4("127.0.0.1", app.imap_port)
            m.login(USER, PASSWORD)
            check(m.append("INBOX", None, None, message(MESSAGES + 2).encode())[0] == "OK",
                  "with room again APPEND is taken")
            m.logout()
            p = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
            p.user(USER)
            p.pass_(PASSWORD)
            check(p.stat()[0] == MESSAGES, "with room again POP3 lists the rest and the new messages")
            p.quit()
            all_whole(mail_dir, "with room again")
            check(srv.alive(), "the server kept running")
    finally:
        if app:
            if qe.FAILURES:
                os.environ["QN_KEEP_E2E"] = "1"
            app.remove()
        if log_dir and not os.environ.get("QN_KEEP_E2E"):
            shutil.rmtree(log_dir, ignore_errors=True)
        if not os.environ.get("QN_KEEP_E2E"):
            qe.unmount_small_fs(mnt)
        else:
            print("kept the file system at", mnt)
    return qe.exit_code()


if __name__ == "__main__":
    sys.exit(main())
