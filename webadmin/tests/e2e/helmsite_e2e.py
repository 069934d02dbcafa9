#!/usr/bin/python3
"""The web configuration program end to end: the real Helmsite web server runs
the real Helmsite CGI beside a running mail server. Headless Chromium (Debian's
chromium, chromium-driver and python3-selenium) logs on as the administrator,
creates an account, changes its password and forwarding, edits a mailing list
and a setting of QUILLON.INI, and logs off; each change is checked in the
files, the account by logging on with poplib. The session lives only in an
HttpOnly, SameSite=Strict cookie: no link, page or log holds its id.
Screenshots of the main pages go to <build>/test-artifacts/helmsite/. With
http.client: a full name holding <script> shows as text on every page, a
forged POST without the session's token and a guessed session id are
refused, a GET changes nothing, a user cannot point its mail directory at
another account's mail, a logon form posted from elsewhere is refused,
wrong passwords are slowed per address, an alias saved in the file editor
is in force at once, and forwarding set on the pages reaches a local
account."""
import glob
import http.client
import os
import poplib
import re
import shutil
import smtplib
import stat
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

build = qe.build_dir()
ADMIN_BITS = 0x2 | 0x4 | 0x7FF8   # web configuration, administrator, every Edit right
USER_BITS = 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x2000   # includes editing the mail directory
EVIL = "<script>alert(1)</script>"


def ok(cond, what):
    if not cond:
        qe.fail(what)
    print("ok -", what)


class Client:
    """http.client against the CGI: pages by GET and POST, with a cookie jar
    of its own (one browser)."""

    def __init__(self, port, cookies=None):
        self.port = port
        self.cookies = dict(cookies or {})
        self.set_cookie_lines = []

    def call(self, method, query=None, form=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        path = "/Helmsite.cgi" + ("?" + urllib.parse.urlencode(query) if query else "")
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        for line in r.headers.get_all("Set-Cookie") or []:
            self.set_cookie_lines.append(line)
            name, _, rest = line.partition("=")
            value = rest.split(";")[0]
            if "Max-Age=0" in line:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        data = r.read().decode("utf-8", "replace")
        c.close()
        return r.status, data

    def logon_token(self):
        st, page = self.call("GET")
        m = re.search(r'name="Token" value="([0-9a-f]{32})"', page)
        return m.group(1) if m else ""

    def logon(self, user, password):
        st, page = self.call("POST", form={"View": "Logon", "User": user, "Password": password,
                                           "Token": self.logon_token()})
        m = re.search(r'name="Token" value="([0-9a-f]{32})"', page)
        sid = self.cookies.get("HelmsiteSession")
        return (sid, m.group(1), page) if sid and m else (None, None, page)


def setup():
    app = qe.AppDir(build)
    app.add_account("admin", "adminpw1", full_name="Site Admin", HelmsiteBits=ADMIN_BITS)
    app.add_account("mallory", "mallorypw", full_name=EVIL, HelmsiteBits=USER_BITS)
    app.add_account("dave", "davepw1", full_name="Dave Example")
    with open(app.sub("staff@d.test.grp"), "w", newline="") as f:
        f.write("; Mailing list\r\nann@d.test\r\n")
    with open(app.sub("alias.dat"), "w", newline="") as f:
        f.write("# Aliases\r\n")
    web = qe.WebServer(build, app, "Helmsite", env={"ASAN_OPTIONS": "detect_leaks=0:log_path=" + app.path + "asan"})
    cgi = web.dir + "HelmsiteCGI"
    shutil.copy2(qe.program(build, "webadmin", "HelmsiteCGI"), cgi)
    with open(web.dir + "FileList.dat", "w", newline="") as f:
        f.write("# The files of the test\r\nProgram=Quillon, %s, The mail server\r\n"
                "File=$DIR$QUILLON.INI, Main settings, \r\nFile=$DIR$staff@d.test.grp, Staff list, \r\n"
                "File=$DIR$alias.dat, Aliases, \r\n" % app.path)
    web.set("WebServer", "CgiBase1", "/Helmsite.cgi")
    web.set("WebServer", "CgiFile1", cgi)
    return app, web


def browser(artifacts):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        qe.skip("python3-selenium is not installed")
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        qe.skip("chromium or chromium-driver is not installed")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1100,900", "--user-data-dir=" + os.path.join(artifacts, "profile")):
        opts.add_argument(a)
    try:
        return webdriver.Chrome(service=Service(driver), options=opts)
    except Exception as e:
        qe.skip("headless Chromium cannot start: %s" % str(e).splitlines()[0])


def browser_road(app, web, srv, artifacts):
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait
    d = browser(artifacts)
    by_id = lambda i: d.find_element("id", i)  # noqa: E731
    shot = lambda name: d.save_screenshot(os.path.join(artifacts, name + ".png"))  # noqa: E731

    sid = []

    def go(element):
        """Clicks something that loads a page and waits for the new page, which
        never shows the session id in its address or text."""
        old = d.find_element("tag name", "html")
        element.click()

        def replaced(_):
            # Chrome may answer a look at a node of the page being replaced
            # with an inspector error instead of a stale reference.
            try:
                old.is_enabled()
                return False
            except StaleElementReferenceException:
                return True
            except WebDriverException as e:
                if "does not belong to the document" in str(e):
                    return True
                raise
        WebDriverWait(d, 120).until(replaced)
        WebDriverWait(d, 120).until(lambda drv: drv.execute_script("return document.readyState") == "complete")
        if sid and (sid[0] in d.current_url or sid[0] in d.page_source):
            qe.fail("the session id shows in %s" % d.current_url)

    try:
        d.set_page_load_timeout(120)
        d.get(web.url("/"))
        ok(d.title == "Helmsite - Log on", "the root shows the logon page")
        shot("01-logon")
        by_id("User").send_keys("admin")
        by_id("Password").send_keys("adminpw1")
        go(by_id("LogonButton"))
        ok(d.title == "Helmsite - Administration", "the administrator logs on to the administration page")
        cookie = d.get_cookie("HelmsiteSession")
        ok(cookie and cookie.get("httpOnly") and cookie.get("sameSite") == "Strict",
           "the session lives in an HttpOnly, SameSite=Strict cookie (%r)" % cookie)
        sid.append(cookie["value"])
        ok(sid[0] not in d.page_source and "Session=" not in d.page_source, "no link or field holds the session id")
        ok(d.execute_script("return document.cookie").find(sid[0]) < 0, "scripts cannot read the session cookie")
        shot("02-administration")

        go(by_id("NewUserLink"))
        by_id("Mailbox").send_keys("carol")
        by_id("FullName").send_keys("Carol Example")
        by_id("Password").send_keys("carolpw1")
        shot("03-new-account")
        go(by_id("SaveButton"))
        ok(by_id("email").text == "carol@d.test", "the new account opens for editing")
        userlist = qe.read(app.sub("USERLIST.DAT")).decode("latin-1")
        ok("carol" in userlist and "Carol Example" in userlist, "the account is in USERLIST.DAT")

        by_id("Password").send_keys("carolpw2")
        if not by_id("IsForwarding").is_selected():
            by_id("IsForwarding").click()
        by_id("FwdAddresses").clear()
        by_id("FwdAddresses").send_keys("carol@elsewhere.test")
        go(by_id("SaveButton"))
        ok(by_id("status").text == "", "the account is saved (%r)" % by_id("status").text)
        shot("04-edit-account")
        fwd = qe.read(app.sub("forward.dat")).decode("latin-1") if os.path.exists(app.sub("forward.dat")) else ""
        ok("carol@elsewhere.test" in fwd, "the forwarding address is in forward.dat")

        go(by_id("HomeLink"))
        go(by_id("FileListLink"))
        shot("05-files")
        go(d.find_element("link text", "staff@d.test.grp"))
        area = d.find_element("name", "Content")
        area.send_keys("dave@d.test\n")
        go(d.find_element("name", "Save"))
        ok("dave@d.test" in qe.read(app.sub("staff@d.test.grp")).decode(), "the list file holds the new member")
        shot("06-list")

        go(by_id("FileListLink"))
        go(d.find_element("link text", "QUILLON.INI"))
        field = d.find_element("name", "Timeouts:Connect")
        field.clear()
        field.send_keys("45")
        shot("07-settings")
        go(d.find_element("name", "Save"))
        ini = qe.read(app.sub("QUILLON.INI")).decode("latin-1")
        ok(re.search(r"\[Timeouts\][^\[]*\nConnect=45\r", ini), "QUILLON.INI holds the new setting")

        go(by_id("HomeLink"))
        go(by_id("UserListLink"))
        shot("08-accounts")
        ok(EVIL in d.find_element("id", "accounts").text, "the <script> full name shows as text in the list")
        try:
            d.switch_to.alert
            qe.fail("a script from an account's full name ran")
        except NoAlertPresentException:
            ok(True, "no script from the full name ran")

        go(by_id("HomeLink"))
        go(by_id("LogoutButton"))
        ok(d.title == "Helmsite - Log on", "log off returns to the logon page")
        sessions = qe.read(web.dir + "Sessions.ini").decode("latin-1") if os.path.exists(web.dir + "Sessions.ini") else ""
        ok("admin@d.test" not in sessions, "the session is gone from Sessions.ini")
        ok(d.get_cookie("HelmsiteSession") is None, "log off drops the session cookie")
    finally:
        d.quit()
    check_logs_hold_no_session(web, sid[0])

    pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
    pop.user("carol@d.test")
    pop.pass_("carolpw2")
    pop.stat()
    pop.quit()
    ok(True, "poplib logs on to the new account with the changed password")
    try:
        pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
        pop.user("carol@d.test")
        pop.pass_("carolpw1")
        qe.fail("the old password still logs on")
    except poplib.error_proto:
        ok(True, "the old password is refused")


def check_logs_hold_no_session(web, sid, no_session_field=True):
    logs = glob.glob(web.dir + "Logs/*")
    ok(logs and web.access_log(), "the web server wrote its logs")
    for path in logs:
        text = qe.read(path).decode("latin-1")
        ok(sid not in text and not (no_session_field and "Session=" in text),
           "%s holds no session id" % os.path.basename(path))
    mode = stat.S_IMODE(os.stat(web.dir + "Sessions.ini").st_mode)
    ok(mode == 0o600, "Sessions.ini is private to the server (%o)" % mode)


def http_checks(app, web):
    c = Client(web.port)
    sid, token, page = c.logon("admin", "adminpw1")
    ok(sid and token, "http.client logs on")
    line = [x for x in c.set_cookie_lines if x.startswith("HelmsiteSession=")][-1]
    ok("HttpOnly" in line and "SameSite=Strict" in line, "the session cookie is HttpOnly and SameSite=Strict")
    st, page = c.call("GET", {"View": "UserList"})
    ok(EVIL not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page, "the account list escapes the full name")
    ok(sid not in page, "the account list holds no session id")
    st, page = Client(web.port).call("GET", {"Session": sid, "View": "UserList"})
    ok("mallory" not in page and "Helmsite - Log on" in page, "a session id in a link opens nothing")
    st, page = c.call("POST", form={"Token": token, "View": "UserList", "Edit:mallory@d.test": "1"})
    ok(EVIL not in page and 'value="&lt;script&gt;alert(1)&lt;/script&gt;"' in page, "the account page escapes it")
    m = Client(web.port)
    msid, mtoken, mpage = m.logon("mallory", "mallorypw")
    ok(msid and EVIL not in mpage and "&lt;script&gt;" in mpage, "the user's own page escapes it")
    ok("mallorypw" not in mpage and 'name="Password"' in mpage, "a stored password is never sent")
    st, page = m.call("GET", {"View": "UserList"})
    ok("Access Denied!" in page and "mallory" not in page, "a user without the administrator right gets no list")

    before = qe.read(app.sub("USERLIST.DAT"))
    st, page = m.call("POST", form={"View": "EditUser", "Save": "1", "FullName": "Forged"})
    ok("nothing was changed" in page, "a POST without the token is refused")
    st, page = m.call("POST", form={"View": "EditUser", "Save": "1", "FullName": "Forged", "Token": token})
    ok("nothing was changed" in page, "a POST with another session's token is refused")
    st, page = m.call("GET", {"View": "EditUser", "Save": "1", "FullName": "Forged", "Token": mtoken})
    ok(qe.read(app.sub("USERLIST.DAT")) == before and b"Forged" not in before, "a GET changes nothing")
    for guess in ("AAAAAAAAAAAAAAA", msid[:-1] + ("A" if msid[-1] != "A" else "B"), "ABCDEFG", "../../etc"):
        st, page = Client(web.port, {"HelmsiteSession": guess}).call("GET", {"View": "EditUser"})
        ok(page.strip().endswith("Access Denied!</BODY></HTML>") and "mallory" not in page,
           "a guessed session id %s is refused" % guess)
    st, page = m.call("GET", {"View": "Logout"})
    ok(m.call("GET", {"View": "EditUser"})[1].find("mallory@d.test") >= 0, "a GET of Logout keeps the session")
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "FullName": "Line\r\n[Evil]"})
    ok("may not hold line breaks" in page and b"[Evil]" not in qe.read(app.sub("USERLIST.DAT")),
       "a value with a line break is refused")
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "MailDir": "/etc/"})
    ok("must lie under" in page, "a mail directory outside the root mail path is refused")

    # The library's password limit, said on the page and in the forms.
    ok('maxlength="12"' in page and 'maxlength="20"' not in page, "the password field takes the library's 12")
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "Password": "thirteenchars"})
    ok("the password may hold at most 12 characters" in page, "a password too long for the library is named")
    st, page = c.call("GET", {"View": "NewUser"})
    ok('maxlength="12"' in page, "the new-account form takes the library's 12 too")
    st, page = c.call("POST", form={"Token": token, "View": "NewUser", "Save": "1",
                                    "Mailbox": "admin", "Domain": "d.test", "Password": "x1", "FullName": "Again"})
    ok("Unable to create the account" in page, "a failed account creation is reported")
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1",
                                    "AutoResponder": "Away until Monday."})
    rsp = app.sub("mallory@d.test.rsp")
    ok(os.path.exists(rsp) and qe.read(rsp) == b"Away until Monday.", "the auto-responder file is named from the address")
    resp = qe.read(app.sub("AutoResp.dat")) if os.path.exists(app.sub("AutoResp.dat")) else b""
    ok(("MailBackFile=" + rsp).encode() in resp, "AutoResp.dat names it")
    mail_directories(app, web, m, mtoken, c, token)
    st, page = c.call("POST", form={"Token": token, "View": "UserList", "Delete:mallory@d.test": "1"})
    ok("User Deleted!" in page and b"mallory" not in qe.read(app.sub("USERLIST.DAT")), "an account is deleted")
    alias_in_force(app, c, token)
    local_forwarding(app, c, token)
    return msid


def pop_count(app, user, password):
    pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
    pop.user(user)
    pop.pass_(password)
    count = pop.stat()[0]
    pop.quit()
    return count


def pop_texts(app, user, password):
    pop = poplib.POP3("127.0.0.1", app.pop_port, timeout=30)
    pop.user(user)
    pop.pass_(password)
    texts = [b"\r\n".join(pop.retr(i + 1)[1]).decode("latin-1") for i in range(pop.stat()[0])]
    pop.quit()
    return texts


def mail_directories(app, web, m, mtoken, c, token):
    """A user may move its mail only within its own folder; no account's
    folder may overlap another's."""
    # The administrator's saves above left every unposted checkbox of mallory's cleared.
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "AllowPopAccess": "on"})
    with open(app.mail_dir("admin") + "qn1.msg", "w", newline="") as f:
        f.write("Subject: for admin only\r\n\r\nsecret\r\n")
    ok(pop_count(app, "mallory@d.test", "mallorypw") == 0, "mallory starts without mail")
    users = app.path + "USERS/d.test/"
    for target in (users + "admin/", users + "ADMIN", users + "admin/inbox/", users, users + "mallory/../admin/"):
        st, page = m.call("POST", form={"Token": mtoken, "View": "EditUser", "Save": "1", "MailDir": target})
        ok("Unable to save settings" in page, "the user cannot point its mail directory at %s" % target)
    ok(pop_count(app, "mallory@d.test", "mallorypw") == 0, "POP3 still shows mallory none of admin's mail")
    st, page = m.call("POST", form={"Token": mtoken, "View": "EditUser", "Save": "1", "MailDir": users + "elsewhere/"})
    ok("only an administrator" in page, "only an administrator places mail outside the account's own folder")
    st, page = m.call("POST", form={"Token": mtoken, "View": "EditUser", "Save": "1",
                                    "MailDir": users + "mallory/box/"})
    ok("Unable" not in page and "mallory/box/" in qe.read(app.sub("USERLIST.DAT")).decode("latin-1"),
       "the user may move its mail within its own folder")
    st, page = c.call("POST", form={"Token": token, "View": "UserList", "Edit:mallory@d.test": "1"})
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "MailDir": users + "admin/"})
    ok("overlaps that of admin@d.test" in page, "not even an administrator gives one account another's folder")
    st, page = c.call("POST", form={"Token": token, "View": "EditUser", "Save": "1", "MailDir": users + "shared-m/"})
    ok("Unable" not in page and "shared-m/" in qe.read(app.sub("USERLIST.DAT")).decode("latin-1"),
       "an administrator places an account's mail outside its own folder")


def alias_in_force(app, c, token):
    """An alias saved in the file editor is in force while the server runs."""
    st, page = c.call("POST", form={"Token": token, "View": "EditFile", "File": app.sub("alias.dat"), "Save": "1",
                                    "Content": "# Aliases\r\nteam@d.test = admin@d.test\r\n"})
    ok("reads the file again" in page, "the page says the server reads the aliases again")
    ok(qe.wait_for(lambda: not os.path.exists(app.sub("ALIAS.SEM")), 60), "the server takes up ALIAS.SEM")
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.ehlo("client.test")
        s.mail("someone@outside.test")
        code, _ = s.rcpt("team@d.test")
    ok(code == 250, "the new alias is accepted at once (%d)" % code)


def local_forwarding(app, c, token):
    """Forwarding to a local account set on the pages delivers there."""
    st, page = c.call("POST", form={"Token": token, "View": "UserList", "Edit:dave@d.test": "1"})
    form = {"Token": token, "View": "EditUser", "Save": "1", "IsForwarding": "on", "FwdAddresses": "carol@d.test",
            "FwdHost": "", "FwdFrom": "", "FwdPort": "25", "AllowPopAccess": "on"}
    st, page = c.call("POST", form=form)
    ok("Unable" not in page, "dave forwards to carol")
    with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
        s.sendmail("someone@outside.test", ["dave@d.test"], "Subject: forwarded\r\n\r\nhello carol\r\n")
    ok(qe.wait_for(lambda: any("hello carol" in t for t in pop_texts(app, "carol@d.test", "carolpw2")), 90, 1),
       "the forwarded message reaches carol's mailbox")


def logon_guard(web):
    """A logon form from elsewhere is refused; wrong passwords are slowed per address."""
    x = Client(web.port)
    st, page = x.call("POST", form={"View": "Logon", "User": "admin", "Password": "adminpw1"})
    ok("did not come from Helmsite" in page and "HelmsiteSession" not in x.cookies,
       "a logon posted without the form's own token starts no session")
    st, page = Client(web.port, {"HelmsiteLogon": "0" * 32}).call(
        "POST", form={"View": "Logon", "User": "admin", "Password": "adminpw1", "Token": "1" * 32})
    ok("did not come from Helmsite" in page, "a logon whose token is not its cookie's starts no session")
    g = Client(web.port)
    token = g.logon_token()
    checked = waited = 0
    long_wait = False
    # Bounded by time, not by tries: on a fast run fifty tries fit inside one wait.
    end = time.monotonic() + 90
    i = 0
    while time.monotonic() < end:
        i += 1
        st, page = g.call("POST", form={"View": "Logon", "User": "admin", "Password": "wrong%d" % i, "Token": token})
        if "Invalid Username or Password!" in page:
            checked += 1
        w = re.search(r"try again in (\d+) second", page)
        if w:
            waited += 1
            if int(w.group(1)) >= 5:
                long_wait = True
                break
            time.sleep(0.1)
    ok(waited and checked <= 6, "wrong passwords are slowed: %d checked before a long wait" % checked)
    ok(long_wait, "the wait grows with each failure")
    st, page = g.call("POST", form={"View": "Logon", "User": "admin", "Password": "adminpw1", "Token": token})
    ok("try again in" in page and "HelmsiteSession" not in g.cookies, "while the address waits, no try is checked")
    mode = stat.S_IMODE(os.stat(web.dir + "Logons.ini").st_mode)
    ok(mode == 0o600, "Logons.ini is private to the server (%o)" % mode)
    os.remove(web.dir + "Logons.ini")


def main():
    artifacts = os.path.join(build, "test-artifacts", "helmsite")
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    app, web = setup()
    srv = qe.Server(build, app)
    try:
        with srv:
            srv.wait_pop()
            srv.wait_smtp()
            with web:
                browser_road(app, web, srv, artifacts)
                msid = http_checks(app, web)
                logon_guard(web)
                # (one request above put an id into a link on purpose)
                check_logs_hold_no_session(web, msid, no_session_field=False)
        reports = glob.glob(app.path + "asan*")
        if reports:
            print(qe.read(reports[0]).decode("latin-1")[-4000:])
            qe.fail("the CGI reported a sanitizer error")
    finally:
        web.remove()
        app.remove()
    print("PASS")


if __name__ == "__main__":
    main()
