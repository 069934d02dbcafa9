#!/usr/bin/env python3
"""Who may make the running server read a file into mail, write outside the
mail root or run a program.

- A response naming a file of the server (%SetAttachment%) is refused on each
  way a non-administrator writes one: the web form of a user with only the
  auto-responder right, the AutoResponder command mailed by the mailbox
  owner, and a supervisor's upload of an .RSP file named by autoresp.dat. An
  outside sender (eve@far.test, whose mail goes to a loopback host through a
  loopback DNS) then mails each account: no answer carries a file, while the
  administrator's response attaches its file from the chosen folder.
- A new account's welcome message, read with poplib, holds the account
  information and help files.
- A supervisor's USERLIST.DAT whose mail directory holds CR, LF, TAB or NUL
  is refused, and nothing is written outside the mail root.
- After a supervisor's webacces.dat granting every right, no account but the
  administrator's own is a web administrator, the user cannot edit
  QUILLON.INI in the browser, and the program it tried to set never runs;
  the web form refuses a TAB or CR in the user's mail directory; and the
  supervisor cannot set the password of the web administrator's account.

Usage: served_files_e2e.py <build dir>."""
import email
import os
import poplib
import shutil
import smtplib
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "sessions", "tests", "e2e"))
import quillon_e2e as qe  # noqa: E402
from config_client import ADMIN, OK_UPLOAD, SUPER, WEB_ADMIN, ConfigClient, embed, site_settings  # noqa: E402

OUTSIDER = "eve@far.test"
PRICE = b"PRICE-LIST-FROM-THE-ADMINISTRATOR"
SECRET = b"SECRET-OUTSIDE-THE-APPLICATION-DIRECTORY"
LIST_MARKER = "Userlist Marker"   # a full name: USERLIST.DAT holds it
check = qe.check


def make_site(build):
    app, dns, sink = qe.remote_site(build, site_settings({
        "Special": {"AttachmentFolders": "ATTACH"},
        # The pre-process program is empty: a web administrator could fill it in.
        "Prepost": {"LocalProcess": "", "LocalDontExecute": "No"},
    }))
    d = app.domain
    app.carol = app.add_account("carol", full_name=LIST_MARKER)
    app.webby = app.add_account("webby", "webbypw1", HelmsiteBits=0x2 | 0x2000)
    app.owner = app.add_account("owner", "ownerpw1", AllowChangeViaEmail=True)
    app.supa = app.add_account("supa")
    app.bob = app.add_account("bob", "bobpw123", HelmsiteBits=0x2)
    app.boss = app.add_account("boss", "bosspw12", HelmsiteBits=0x2 | WEB_ADMIN)
    os.makedirs(app.sub("ATTACH"))
    with open(app.sub("ATTACH", "price.txt"), "wb") as f:
        f.write(PRICE + b"\r\n")
    with open(app.sub("carol.rsp"), "wb") as f:
        f.write(b"%%SetAttachment%% = %sATTACH/price.txt\r\nCarol is away.\r\n" % app.path.encode())
    with open(app.sub("autoresp.dat"), "wb") as f:
        f.write(b"[carol@%s]\r\nMailBackFile=%scarol.rsp\r\n" % (d.encode(), app.path.encode()))
    with open(app.sub("acctinfo.dat"), "wb") as f:
        f.write(b"#Account information\r\nAccount information for $USERNAME$: mailbox $MAILBOX$.\r\n")
    with open(app.sub("help.dat"), "wb") as f:
        f.write(b"HELP-FILE: mail HELP to the server for its commands.\r\n")
    app.outside = tempfile.mkdtemp(prefix="qn_outside_") + "/"
    with open(app.outside + "secret.txt", "wb") as f:
        f.write(SECRET + b"\r\n")
    return app, dns, sink


def mail_run(app):
    """Drops PROCNOW.SEM and waits until the server has taken it."""
    app.touch("PROCNOW.SEM")
    return qe.wait_for(lambda: not os.path.exists(app.sub("PROCNOW.SEM")), 60, 0.1)


def pop_messages(app, user, password):
    box = poplib.POP3("127.0.0.1", app.pop_port, timeout=20)
    try:
        box.user("%s@%s" % (user, app.domain))
        box.pass_(password)
        messages = [email.message_from_bytes(b"\r\n".join(box.retr(n)[1])) for n in range(1, len(box.list()[1]) + 1)]
        box.quit()
        return messages
    finally:
        box.close()


def wait_for_mail(app, user, password, subject):
    def found():
        mail_run(app)
        return [m for m in pop_messages(app, user, password) if subject in m.get("Subject", "")]
    return qe.wait_for(found, 90, 0.5) or []


def session():
    c = None

    def attempt():
        nonlocal c
        c = ConfigClient(APP.config_port)
        try:
            c.greet()
            return c
        except (EOFError, OSError):
            c.close()
            return None
    if not qe.wait_for(attempt, 20, 0.1):
        qe.fail("no remote-configuration session could be opened")
    check(c.logon(*SUPER) == "+OK <super> authorized", "supervisor logon")
    return c


def supervisor_upload(package):
    c = session()
    reply = c.upload(package)
    c.command("QUIT")
    c.close()
    return reply


def file_parts(raw):
    """(file name, decoded content) of every part of a message that carries a file."""
    parts = []
    for part in email.message_from_bytes(raw).walk():
        if part.get_filename() or part.get_content_disposition() == "attachment":
            parts.append((part.get_filename(), part.get_payload(decode=True) or b""))
    return parts


def responses_name_no_file(app, sink, web):
    d = app.domain
    # The web form: a user with only the auto-responder right.
    client = qe.HelmsiteClient(web.port)
    token = client.logon("webby@" + d, "webbypw1")
    check(token, "webby logs on to the web configuration")
    page = client.call("POST", form={"Token": token or "", "View": "EditUser", "Save": "1",
                                     "AutoResponder": "%%SetAttachment%% = %sUSERLIST.DAT\r\nThank you" % app.path})[1]
    check("only the administrator may name a file" in page, "the web form refuses a response naming a file")
    check(not os.path.exists(app.sub("webby@%s.rsp" % d)), "no response file written from the web form")

    # The mailed command of the mailbox owner.
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.sendmail("owner@" + d, ["Quillon@" + d],
                   "From: owner@%s\r\nSubject: owner@%s,ownerpw1\r\n\r\nBegin AutoResponder\r\n"
                   "%%SetAttachment%% = %ssecret.txt\r\nThank you\r\nEnd\r\n" % (d, d, app.outside))
    refused = wait_for_mail(app, "owner", "ownerpw1", "Account modification refused")
    check(refused and "only the administrator may name a file" in refused[0].get_payload(),
          "the mailed AutoResponder command is refused and the owner told why")

    # The supervisor's upload of a response and of autoresp.dat naming it.
    responders = qe.read(app.sub("autoresp.dat")) + b"[supa@%s]\r\nMailBackFile=%sEVIL.RSP\r\n" % (
        d.encode(), app.path.encode())
    reply = supervisor_upload(embed("EVIL.RSP", b"%%SetAttachment%% = %sUSERLIST.DAT\r\nThank you\r\n" %
                                    app.path.encode()) + embed("autoresp.dat", responders) + b"+APPLY\r\n")
    check(reply != OK_UPLOAD and "EVIL.RSP" in reply, "the supervisor's response is refused: " + reply)
    check(not os.path.exists(app.sub("EVIL.RSP")), "no EVIL.RSP written")

    # An outside sender mails each account.
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        for user in ("carol", "webby", "owner", "supa"):
            s.sendmail(OUTSIDER, ["%s@%s" % (user, d)],
                       "From: %s\r\nTo: %s@%s\r\nSubject: hello %s\r\n\r\nHello.\r\n" % (OUTSIDER, user, d, user))

    def carol_answered():
        mail_run(app)
        return [m for m in sink.messages if b"Carol is away." in m[2]]
    answered = qe.wait_for(carol_answered, 90, 0.5)
    check(answered, "the administrator's response reaches the outside sender")
    check(answered and any(PRICE in body for _, body in file_parts(answered[0][2])),
          "it carries the file of the chosen folder")
    for _ in range(2):
        mail_run(app)
    for who, _, raw in sink.messages:
        for name, body in file_parts(raw):
            if b"Carol is away." in raw:
                continue
            check(False, "an answer carries the file %s" % name)
        check(SECRET not in raw and LIST_MARKER.encode() not in raw, "no answer holds a file of the server")
        for name, body in file_parts(raw):
            check(SECRET not in body and LIST_MARKER.encode() not in body, "no attachment is a file of the server")


def welcome_holds_both_files(app):
    app.add_account("newbie", "newbiepw", full_name="Nora Newbie")
    welcome = wait_for_mail(app, "newbie", "newbiepw", "Welcome to the email system")
    text = welcome[0].get_payload() if welcome else ""
    check(welcome, "the new account's welcome message is read with poplib")
    check("Account information for Nora Newbie: mailbox newbie." in text, "it holds the account information file")
    check("HELP-FILE: mail HELP to the server" in text, "it holds the help file")
    check("ACCTINFOFILE" not in text and "HELPFILE" not in text, "no macro is left in it: %r" % text[-300:])


def user_record(domain, mailbox, full_name, mail_dir):
    line = bytearray(b" " * 237)

    def put(col, width, value):
        line[col:col + len(value)] = value[:width]
    put(0, 45, domain.encode())
    put(45, 30, mailbox.encode())
    put(75, 30, full_name.encode())
    put(105, 90, mail_dir)
    put(195, 20, b"planted1" + b" " * 10 + b" Y")   # a plain password of an older file
    put(215, 10, b"NNYNNNNNNN")
    put(225, 4, b"9999")
    put(229, 6, b"999999")
    line[235:237] = b"\r\n"
    return bytes(line)


def account_list_stays_in_the_mail_root(app):
    elsewhere = tempfile.mkdtemp(prefix="qn_elsewhere_") + "/"
    users = app.sub("USERS") + "/"
    for name, char in (("CR", b"\r"), ("LF", b"\n"), ("TAB", b"\t"), ("NUL", b"\0")):
        depth = len([p for p in users.split("/") if p]) + 1
        mail_dir = users.encode() + char + b"/" + b"../" * depth + elsewhere.lstrip("/").encode()
        check(len(mail_dir) <= 90, "%s: the planted mail directory fits its field" % name)
        before = qe.read(app.sub("USERLIST.DAT"))
        listed = before + user_record(app.domain, "planted", "Planted One", mail_dir)
        reply = supervisor_upload(embed("USERLIST.DAT", listed) + b"+APPLY\r\n")
        check(reply != OK_UPLOAD, "%s in the mail directory: the account list is refused (%s)" % (name, reply))
        check(b"planted" not in qe.read(app.sub("USERLIST.DAT")), "%s: the account list is unchanged" % name)
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        try:
            s.sendmail(OUTSIDER, ["planted@" + app.domain], "Subject: planted\r\n\r\nplanted\r\n")
        except smtplib.SMTPException:
            pass
    mail_run(app)
    check(os.listdir(elsewhere) == [], "nothing written outside the mail root: %r" % os.listdir(elsewhere))
    try:
        pop_messages(app, "planted", "planted1")
        check(False, "the planted account logs on to POP3")
    except poplib.error_proto:
        pass
    shutil.rmtree(elsewhere, ignore_errors=True)


def no_web_administrator_from_a_supervisor(app, web):
    d = app.domain
    marker = app.sub("program.ran")
    program = app.script("program.sh", "echo ran >> %s" % marker)
    everything = b"Y" * 16
    reply = supervisor_upload(embed("webacces.dat", b"[_Default_]\r\nAccess=%s\r\n[bob@%s]\r\nAccess=%s\r\n" % (
        everything, d.encode(), everything)) + b"+APPLY\r\n")
    check(reply == OK_UPLOAD, "the supervisor's web access file is taken: " + reply)
    rights = app.web_rights()
    check(rights.get("bob@" + d, 0) & 0x2, "bob may use the web configuration: %r" % rights)
    admins = [a for a, bits in rights.items() if bits & WEB_ADMIN]
    check(rights and admins == ["boss@" + d], "no account but the administrator's is a web administrator: %r" % admins)

    client = qe.HelmsiteClient(web.port)
    token = client.logon("bob@" + d, "bobpw123")
    check(token, "bob logs on to the web configuration")
    ini = app.sub("QUILLON.INI")
    before = qe.read(ini)
    check(b"LocalProcess=\r\n" in before, "QUILLON.INI has the empty program setting")
    client.call("POST", form={"Token": token or "", "View": "EditFile", "File": ini, "Save": "1",
                              "Prepost:LocalProcess": program})
    check(program.encode() not in qe.read(ini), "bob cannot set a program in QUILLON.INI")
    for name, char in (("TAB", "\t"), ("CR", "\r")):
        page = client.call("POST", form={"Token": token or "", "View": "EditUser", "Save": "1",
                                         "MailDir": app.bob + char + "x/"})[1]
        check("may not hold line breaks or control characters" in page and
              char.encode() + b"x/" not in qe.read(app.sub("USERLIST.DAT")),
              "the web form refuses a %s in the mail directory" % name)
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.sendmail(OUTSIDER, ["bob@" + d], "Subject: run\r\n\r\nrun\r\n")
    for _ in range(2):
        mail_run(app)
    check(not os.path.exists(marker), "the program never runs")

    # Nor may it take over the administrator's account by its password.
    listed = qe.read(app.sub("USERLIST.DAT"))
    at = listed.find(b"boss" + b" " * 26)
    record = bytearray(listed[at - 45:at - 45 + 237])
    record[195:215] = b"mine" + b" " * 14 + b" Y"   # a plain password of an older file
    reply = supervisor_upload(embed("USERLIST.DAT", listed[:at - 45] + bytes(record) + listed[at - 45 + 237:]) +
                              b"+APPLY\r\n")
    check(reply != OK_UPLOAD and qe.read(app.sub("USERLIST.DAT")) == listed,
          "the administrator's account keeps its password: " + reply)
    check(qe.HelmsiteClient(web.port).logon("boss@" + d, "mine") is None, "the supervisor cannot log on as it")


def main():
    global APP
    build = qe.build_dir()
    app, dns, sink = make_site(build)
    APP = app
    web = qe.helmsite(build, app, [app.sub("QUILLON.INI")])
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            srv.wait_pop()
            with web:
                responses_name_no_file(app, sink, web)
                welcome_holds_both_files(app)
                account_list_stays_in_the_mail_root(app)
                no_web_administrator_from_a_supervisor(app, web)
    finally:
        web.remove()
        shutil.rmtree(app.outside, ignore_errors=True)
        code = qe.finish(app, sink, dns)
    return code


if __name__ == "__main__":
    sys.exit(main())
