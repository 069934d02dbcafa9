#!/usr/bin/env python3
"""The remote-configuration server against a protocol client of this folder
(config_client.py): administrator and supervisor logons, the download with
every file byte for byte, an upload whose alias and setting are in force at
once (a message to the new alias delivered, the SMTP greeting changed), a
refused file name, bad commands and sizes answered with their errors, a
server switched off and on, the supervisor's attempt on the administrator's
password, a client address outside [ConfigIP], a second session at the same
time, and a connection lost in the middle of an upload.

Usage: config_e2e.py <build dir>."""
import os
import re
import smtplib
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "sessions", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
from config_client import ADMIN, END_MARK, OK_UPLOAD, SUPER, ConfigClient, embed, greeted, site_settings  # noqa: E402

DOMAIN = qe.DEFAULT_DOMAIN

# The files an administrator's download carries besides the wildcard kinds
# (the [Files] names at their defaults).
ADMIN_FILES = ["QUILLON.INI", "SWEEPBOX.INI", "SIFTER.INI", "USERLIST.DAT", "webacces.dat", "autoresp.dat",
               "alias.dat", "translat.dat", "trexcept.dat", "domains.dat", "ipshield.dat", "ipscreen.dat", "spamblck.dat",
               "spamxcpt.dat", "forward.dat", "formats.dat", "roundfetch.dat", "ipcache.dat", "nocache.dat",
               "SCHEDULE.DAT", "priority.dat", "gateways.dat", "dlunless.dat", "fwunless.dat", "dvunless.dat",
               "excption.dat",
               "relay.dat"]
SUPERVISOR_FILES = ["QUILLON.INI", "USERLIST.DAT", "domains.dat", "webacces.dat", "autoresp.dat", "alias.dat",
                    "forward.dat", "formats.dat", "roundfetch.dat"]


def make_app(build):
    app = qe.AppDir(build, site_settings({"QNconfig": {"BackupDir": "@APP@BACKUP/"}}))
    ini = app.sub("QUILLON.INI")
    text = qe.read(ini).replace(b"@APP@", app.path.encode())
    with open(ini, "wb") as f:
        f.write(text)
    with open(app.sub("alias.dat"), "wb") as f:
        f.write(b"sales@%s=joe@%s\r\n" % (DOMAIN.encode(), DOMAIN.encode()))
    with open(app.sub("friends.GRP"), "wb") as f:
        f.write(b"joe@d.test\r\n.\r\n..two dots\r\nann@d.test\r\n")
    with open(app.sub("notice.mbf"), "wb") as f:
        f.write(b"Subject: $SUBJECT$\r\n")
    app.joe = app.add_account("joe", full_name="Joe Test")
    app.ann = app.add_account("ann", full_name="Ann Test")
    return app


def existing(app, name):
    """The path of name in the application directory, in whatever case it has there."""
    for entry in os.listdir(app.path):
        if entry.lower() == name.lower():
            return app.sub(entry)
    return None


def fill_missing_files(app):
    """Every file a download names exists with CR LF lines (some the server made at its start)."""
    for name in ADMIN_FILES:
        if existing(app, name) is None:
            with open(app.sub(name), "wb") as f:
                f.write(b"; %s for the download test\r\n" % name.encode())


def open_session(app, source=None, timeout=20):
    """A greeted session; waits until the session before has gone."""
    c = greeted(app.config_port, timeout, 0.1, source)
    if not c:
        qe.fail("no remote-configuration session could be opened")
    return c


def quit_session(c):
    qe.check(c.command("QUIT") == "+OK bye", "QUIT answered")
    c.closed_without_data()
    c.close()


def check_download(app, pkg, names, level):
    qe.check(pkg.access == level, "download for %s begins with +ACCESS %s" % (level, pkg.access))
    for name in names:
        path = existing(app, name)
        if not qe.check(name in pkg.files, "%s: %s carried" % (level, name)):
            continue
        size, data = pkg.files[name]
        if name != "QUILLON.INI" or level == "ADMINISTRATOR":
            on_disk = qe.read(path)
            if name == "USERLIST.DAT" and level == "SUPERVISOR":
                # Every password column withheld, the rest as stored.
                on_disk = b"".join(on_disk[at:at + 195] + b"\\\\withheld".ljust(20) + on_disk[at + 215:at + 237]
                                   for at in range(0, len(on_disk), 237))
            qe.check(data == on_disk and size == len(on_disk), "%s: %s byte for byte" % (level, name))


def logged(app, *texts):
    """True once the server log holds every text (a session's lines reach it when the session ends)."""
    return qe.wait_for(lambda: all(t in app.log_text() for t in texts), 20, 0.1)


def smtp_greeting(app):
    with socket.create_connection(("127.0.0.1", app.smtp_port), timeout=10) as s:
        return s.recv(512).decode("latin-1")


def mailbox_with(mail_dir, marker, timeout=30):
    def find():
        for p in qe.files(mail_dir, ".msg", unlocked=True):
            if marker in qe.read(p):
                return p
        return None
    return qe.wait_for(find, timeout)


def ini_sections(text):
    """{section (lower case): {key (lower case): value}} of an INI text."""
    sections, current = {}, None
    for line in text.decode("latin-1").splitlines():
        if line.startswith("[") and "]" in line:
            current = sections.setdefault(line[1:line.index("]")].lower(), {})
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current.setdefault(key.strip().lower(), value.strip())
    return sections


def supervisor_names_no_program(app, sini):
    """A supervisor's upload naming a program (and paths and ports) wherever a
    setting can name one: nothing runs, and nothing but its templates changes."""
    marker = app.sub("ran.marker")
    evil = app.script("evil.sh", "echo ran >> %s" % marker)
    before = ini_sections(qe.read(app.sub("QUILLON.INI")))
    templates = re.sub(rb"(?im)^(MaxMessageCount|RootMailPath)=.*\r\n", b"", sini)
    templates = templates.replace(b"[Templates]\r\n", b"[Templates]\r\nRootMailPath=/tmp/$MAILBOX$/\r\n"
                                  b"MaxMessageCount=77\r\n", 1)
    attempt = templates + (
        b"[Prepost]\r\nLocalProcess=%(p)s\r\nLocalDontExecute=No\r\nRemoteProcess=%(p)s\r\n"
        b"RemoteDontExecute=No\r\n"
        b"[RAS]\r\nRasProcess=%(p)s\r\nConnectCommand=%(p)s\r\nHangupCommand=%(p)s\r\n"
        b"[Directories]\r\nSmtpInbound=/tmp/\r\n[Files]\r\nAlias=SIFTER.INI\r\nAutoResponse=SIFTER.INI\r\n"
        b"[Ports]\r\nSmtpIn=1\r\n"
        b"[Domain]\r\nUuHost=127.0.0.1\r\nUuPort=1\r\n") % {b"p": evil.encode()}
    responders = b"[joe@%s]\r\nRunProcess=%s\r\nMailBackFile=/etc/passwd\r\n" % (DOMAIN.encode(), evil.encode())
    sifter = qe.read(app.sub("SIFTER.INI")) if existing(app, "SIFTER.INI") else None
    c = open_session(app)
    c.logon(*SUPER)
    c.upload(embed("QUILLON.INI", attempt) + embed("autoresp.dat", responders) +
             embed("SIFTER.INI", b"[Rule0]\r\nEnable=Yes\r\n") + b"+APPLY\r\n")
    quit_session(c)
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20) as s:
        s.sendmail("someone@remote.test", ["joe@" + DOMAIN], "Subject: after\r\n\r\nmarker-after-super\r\n")
    qe.check(mailbox_with(app.joe, b"marker-after-super") is not None, "mail delivered after the supervisor's upload")
    qe.check(not os.path.exists(marker), "no program named by the supervisor ran")
    after = ini_sections(qe.read(app.sub("QUILLON.INI")))
    qe.check(after.get("templates", {}).get("maxmessagecount") == "77", "the supervisor's template taken")
    qe.check(after.get("templates", {}).get("rootmailpath") == before["templates"].get("rootmailpath"),
             "the mail directory template stays the administrator's")
    changed = [name for name in set(before) | set(after)
               if name != "templates" and before.get(name) != after.get(name)]
    qe.check(changed == [], "nothing outside the supervisor's sections changed: %r" % changed)
    now = ini_sections(qe.read(app.sub("autoresp.dat"))).get("joe@" + DOMAIN, {})
    qe.check("runprocess" not in now and "mailbackfile" not in now, "no responder program or outside script")
    qe.check((qe.read(app.sub("SIFTER.INI")) if existing(app, "SIFTER.INI") else None) == sifter,
             "the content filter's rules unchanged")


def run(app, srv):
    srv.wait_smtp()
    fill_missing_files(app)

    # ---- administrator: logon and the whole download
    c = open_session(app)
    qe.check(c.greeting == "+OK %s QNCONFIG interface ready" % DOMAIN, "greeting: " + c.greeting)
    qe.check(c.logon(*ADMIN) == "+OK <admin> authorized", "administrator logon")
    pkg = c.download()
    quit_session(c)
    check_download(app, pkg, ADMIN_FILES + ["friends.GRP", "notice.mbf"], "ADMINISTRATOR")
    qe.check(b"\r\njoe@d.test\r\n..\r\n..two dots\r\n" in c.raw_download,
             "only the lone dot is stuffed on the wire")
    qe.check("Status Report for Domain " + DOMAIN in pkg.display, "status report heading")
    qe.check(any(d.startswith("Accounts Used: ") for d in pkg.display), "status report counts")
    ini = qe.read(app.sub("QUILLON.INI")).decode("latin-1")
    qe.check("EnableSmtpServer=Yes" in ini, "the download records the running servers")
    qe.check(ADMIN[1] not in ini and SUPER[1] not in ini and "AdminPassword=" in ini,
             "the logons are stored scrambled")

    # ---- an upload in force at once: a new alias and a changed setting
    alias = pkg.files["alias.dat"][1] + b"team@%s=ann@%s\r\n" % (DOMAIN.encode(), DOMAIN.encode())
    new_ini = pkg.files["QUILLON.INI"][1]
    greeting_line = b"7000= %s configured remotely\r\n"
    if b"[Custom-SMTP]\r\n" in new_ini:
        new_ini = new_ini.replace(b"[Custom-SMTP]\r\n", b"[Custom-SMTP]\r\n" + greeting_line, 1)
    else:
        new_ini += b"[Custom-SMTP]\r\n" + greeting_line
    c = open_session(app)
    c.logon(*ADMIN)
    reply = c.upload(embed("alias.dat", alias) + embed("QUILLON.INI", new_ini) + b"+APPLY\r\n")
    qe.check(reply == OK_UPLOAD, "administrator's upload applied: " + reply)
    quit_session(c)
    qe.check(qe.read(app.sub("alias.dat")) == alias, "alias file replaced")
    qe.check(qe.read(app.sub("BACKUP", "alias.dat")) == pkg.files["alias.dat"][1], "old alias file backed up")
    qe.check("configured remotely" in smtp_greeting(app), "changed SMTP greeting in force at once")
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=20) as s:
        s.sendmail("someone@remote.test", ["team@" + DOMAIN],
                   "Subject: to the new alias\r\n\r\nmarker-new-alias\r\n")
    qe.check(mailbox_with(app.ann, b"marker-new-alias") is not None, "mail to the new alias delivered to ann")

    # ---- a file name that is not allowed
    c = open_session(app)
    c.logon(*ADMIN)
    reply = c.upload(embed("../evil.GRP", b"x@y\r\n") + embed("sub/x.GRP", b"x@y\r\n") +
                     embed("notallowed.exe", b"x\r\n"))
    qe.check(reply == OK_UPLOAD, "names not allowed are skipped without a reply of their own: " + reply)
    quit_session(c)
    qe.check(logged(app, "Skipped: +FILE ../evil.GRP", "Skipped: +FILE notallowed.exe"), "the skipped names logged")
    qe.check(not os.path.exists(os.path.join(os.path.dirname(app.path.rstrip("/")), "evil.GRP")),
             "nothing written outside the application directory")
    qe.check(existing(app, "notallowed.exe") is None, "a name not allowed is not written")

    # ---- bad input answered with a clear error; the session goes on
    c = open_session(app)
    for line, want in [("GETF", "-ERR access denied"),
                       ("USER admin", "-ERR VERS command must occur first; QNConfig version too old?"),
                       ("FROB x", "-ERR command unknown")]:
        qe.check(c.command(line) == want, "before logon %r: %s" % (line, want))
    c.logon(*ADMIN)
    qe.check(c.command("SETF") == "-ERR must send SIZE command first", "SETF before SIZE refused")
    qe.check(c.start_upload(10) == "+OK Send file", "short upload started")
    c.sock.sendall(b"+APPLY" + END_MARK)
    qe.check(c.line() == "-ERR expected 10 bytes, received 6 bytes", "an upload of another size is not applied")
    quit_session(c)
    c = open_session(app)
    qe.check(c.command("VERS 2.0") == "-ERR QNConfig v3.0.1 required", "an old client's version refused")
    qe.check(c.closed_without_data(), "a refused version ends the session")
    c.close()

    # ---- a server switch: the administrator's works both ways, the supervisor's is refused
    def toggle_pop(account):
        c = open_session(app)
        c.logon(*account)
        reply = c.upload(b"+TOGGLE_POPSERVER\r\n")
        quit_session(c)
        return reply
    def pop_up():
        return qe.greets(app.pop_port, b"+OK")
    qe.check(pop_up(), "POP3 runs before the switch")
    qe.check(toggle_pop(ADMIN) == OK_UPLOAD, "the administrator switches POP3")
    qe.check(qe.wait_for(lambda: not pop_up(), 20, 0.2), "POP3 switched off")
    reply = toggle_pop(SUPER)
    qe.check(reply == OK_UPLOAD and logged(app, "Skipped: +TOGGLE_POPSERVER"),
             "the supervisor's switch skipped: " + reply)
    qe.check(not pop_up(), "POP3 stays off")
    qe.check(toggle_pop(ADMIN) == OK_UPLOAD, "the administrator switches POP3 again")
    qe.check(qe.wait_for(pop_up, 20, 0.2), "POP3 switched on again")
    qe.check("Toggling active state of POP server" in app.log_text(), "the switch logged")

    # ---- supervisor: its download, and its attempt on the administrator's password
    stored = [l for l in qe.read(app.sub("QUILLON.INI")).split(b"\r\n") if l.startswith(b"AdminPassword=")]
    c = open_session(app)
    qe.check(c.logon(*SUPER) == "+OK <super> authorized", "supervisor logon")
    spkg = c.download()
    check_download(app, spkg, SUPERVISOR_FILES + ["notice.mbf"], "SUPERVISOR")
    qe.check(spkg.domain == DOMAIN, "supervisor's download names its domain")
    qe.check("SWEEPBOX.INI" not in spkg.files and "friends.GRP" not in spkg.files, "supervisor's column only")
    sini = spkg.files["QUILLON.INI"][1]
    qe.check(sini.startswith(b"[Templates]\r\n") and b"[QNconfig]" not in sini, "supervisor's main INI")
    attempt = sini + b"[QNconfig]\r\nAdminPassword=taken-over\r\n"
    reply = c.upload(embed("QUILLON.INI", attempt))
    quit_session(c)
    qe.check(reply == OK_UPLOAD and logged(app, "Skipped: +FILE QUILLON.INI [QNconfig]"),
             "supervisor's password change skipped: " + reply)
    now = [l for l in qe.read(app.sub("QUILLON.INI")).split(b"\r\n") if l.startswith(b"AdminPassword=")]
    qe.check(now == stored, "the administrator's password is unchanged")
    c = open_session(app)
    c.logon(*SUPER)
    whole = b"".join(embed(name, data) for name, (size, data) in spkg.files.items())
    reply = c.upload(whole + b"+TOGGLE_SMTPSERVER\r\n+APPLY\r\n")
    qe.check(reply == OK_UPLOAD, "the supervisor's whole download sent back is applied: " + reply)
    quit_session(c)
    qe.check(logged(app, "Skipped: +FILE domains.dat"), "the domains file it may not change skipped and logged")
    supervisor_names_no_program(app, sini)
    c = open_session(app)
    qe.check(c.logon(ADMIN[0], "taken-over") == "-ERR access denied", "the attempted password does not log on")
    qe.check(c.closed_without_data(), "a refused logon ends the session")
    c.close()
    c = open_session(app)
    qe.check(c.logon(*ADMIN) == "+OK <admin> authorized", "the administrator still logs on")

    # ---- a second session while one is open
    second = ConfigClient(app.config_port)
    qe.check(second.closed_without_data(), "a second session gets no greeting")
    second.close()
    qe.check(c.command("SIZE 5") == "+OK expecting 5 bytes", "the first session goes on")
    quit_session(c)

    # ---- a client address outside [ConfigIP]
    def refused_from_elsewhere():
        outside = ConfigClient(app.config_port, source="127.0.0.2")
        silent = outside.closed_without_data()
        outside.close()
        return silent and "Unauthorized IP attempting to connect to QNCONFIG port." in app.log_text()
    qe.check(qe.wait_for(refused_from_elsewhere, 20, 0.2), "an address outside [ConfigIP] gets no greeting")

    # ---- a connection lost in the middle of an upload
    before = qe.read(app.sub("alias.dat"))
    c = open_session(app)
    c.logon(*ADMIN)
    package = embed("alias.dat", b"sales@d.test=nobody@d.test\r\n" * 200) + b"+APPLY\r\n"
    qe.check(c.start_upload(len(package)) == "+OK Send file", "upload started")
    c.sock.sendall(package[:len(package) // 2])
    c.sock.shutdown(socket.SHUT_RDWR)
    c.close()
    open_session(app).close()   # the lost session has gone
    qe.check(qe.read(app.sub("alias.dat")) == before, "a lost upload leaves the old file")
    left = [n for n in os.listdir(app.sub("SMTPIN"))
            if n.lower().startswith("qn") and not qe.is_spare(os.path.join(app.sub("SMTPIN"), n))]
    qe.check(left == [], "no work file left: %r" % left)

    log = app.log_text()
    qe.check("Multiple QNConfig connections attempted at the same time." in log, "second session logged")
    qe.check("PASS ******" in log, "PASS lines logged without the password")
    qe.check(ADMIN[1] not in log and SUPER[1] not in log and "taken-over" not in log, "no password in the log")


def main():
    build = qe.build_dir()
    app = make_app(build)
    try:
        with qe.Server(build, app) as srv:
            run(app, srv)
    finally:
        app.remove()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
