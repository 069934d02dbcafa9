#!/usr/bin/python3
"""The web configuration program end to end: the real Helmsite web server runs
the real Helmsite CGI beside a running mail server. Headless Chromium (Debian's
chromium, chromium-driver and python3-selenium) logs on as the administrator,
creates an account, changes its password and forwarding, edits a mailing list
and a setting of QUILLON.INI, and logs off; each change is checked in the
files, the account by logging on with poplib. Screenshots of the main pages
go to <build>/test-artifacts/helmsite/. With http.client: a full name holding
<script> shows as text on every page, a forged POST without the session's
token and a guessed session id are refused, a GET changes nothing."""
import glob
import http.client
import os
import poplib
import re
import shutil
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

build = qe.build_dir()
ADMIN_BITS = 0x2 | 0x4 | 0x7FF8   # web configuration, administrator, every Edit right
USER_BITS = 0x2 | 0x8 | 0x10 | 0x40 | 0x2000
EVIL = "<script>alert(1)</script>"


def ok(cond, what):
    if not cond:
        qe.fail(what)
    print("ok -", what)


class Client:
    """http.client against the CGI: pages by GET and POST."""

    def __init__(self, port):
        self.port = port

    def call(self, method, query=None, form=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        path = "/Helmsite.cgi" + ("?" + urllib.parse.urlencode(query) if query else "")
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode("utf-8", "replace")
        c.close()
        return r.status, data

    def logon(self, user, password):
        st, page = self.call("POST", form={"View": "Logon", "User": user, "Password": password})
        m = re.search(r'name="Session" value="([A-Z]{15})".*?name="Token" value="([0-9a-f]{32})"', page, re.S)
        return (m.group(1), m.group(2), page) if m else (None, None, page)


def setup():
    app = qe.AppDir(build)
    app.add_account("admin", "adminpw1", full_name="Site Admin", HelmsiteBits=ADMIN_BITS)
    app.add_account("mallory", "mallorypw", full_name=EVIL, HelmsiteBits=USER_BITS)
    with open(app.sub("staff@d.test.grp"), "w", newline="") as f:
        f.write("; Mailing list\r\nann@d.test\r\n")
    web = qe.WebServer(build, app, "Helmsite", env={"ASAN_OPTIONS": "detect_leaks=0:log_path=" + app.path + "asan"})
    cgi = web.dir + "HelmsiteCGI"
    shutil.copy2(qe.program(build, "webadmin", "HelmsiteCGI"), cgi)
    with open(web.dir + "FileList.dat", "w", newline="") as f:
        f.write("# The files of the test\r\nProgram=Quillon, %s, The mail server\r\n"
                "File=$DIR$QUILLON.INI, Main settings, \r\nFile=$DIR$staff@d.test.grp, Staff list, \r\n" % app.path)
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
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    d = browser(artifacts)
    by_id = lambda i: d.find_element("id", i)  # noqa: E731
    shot = lambda name: d.save_screenshot(os.path.join(artifacts, name + ".png"))  # noqa: E731

    def go(element):
        """Clicks something that loads a page and waits for the new page."""
        old = d.find_element("tag name", "html")
        element.click()
        WebDriverWait(d, 120).until(EC.staleness_of(old))
        WebDriverWait(d, 120).until(lambda drv: drv.execute_script("return document.readyState") == "complete")

    try:
        d.set_page_load_timeout(120)
        d.get(web.url("/"))
        ok(d.title == "Helmsite - Log on", "the root shows the logon page")
        shot("01-logon")
        by_id("User").send_keys("admin")
        by_id("Password").send_keys("adminpw1")
        go(by_id("LogonButton"))
        ok(d.title == "Helmsite - Administration", "the administrator logs on to the administration page")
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
    finally:
        d.quit()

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


def http_checks(app, web):
    c = Client(web.port)
    sid, token, page = c.logon("admin", "adminpw1")
    ok(sid and token, "http.client logs on")
    st, page = c.call("GET", {"Session": sid, "View": "UserList"})
    ok(EVIL not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page, "the account list escapes the full name")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "UserList", "Edit:mallory@d.test": "1"})
    ok(EVIL not in page and 'value="&lt;script&gt;alert(1)&lt;/script&gt;"' in page, "the account page escapes it")
    msid, mtoken, mpage = c.logon("mallory", "mallorypw")
    ok(msid and EVIL not in mpage and "&lt;script&gt;" in mpage, "the user's own page escapes it")
    ok("mallorypw" not in mpage and 'name="Password"' in mpage, "a stored password is never sent")
    st, page = c.call("GET", {"Session": msid, "View": "UserList"})
    ok("Access Denied!" in page and "mallory" not in page, "a user without the administrator right gets no list")

    before = qe.read(app.sub("USERLIST.DAT"))
    st, page = c.call("POST", form={"Session": msid, "View": "EditUser", "Save": "1", "FullName": "Forged"})
    ok("nothing was changed" in page, "a POST without the token is refused")
    st, page = c.call("POST", form={"Session": msid, "View": "EditUser", "Save": "1", "FullName": "Forged",
                                    "Token": token})
    ok("nothing was changed" in page, "a POST with another session's token is refused")
    st, page = c.call("GET", {"Session": msid, "View": "EditUser", "Save": "1", "FullName": "Forged",
                              "Token": mtoken})
    ok(qe.read(app.sub("USERLIST.DAT")) == before and b"Forged" not in before, "a GET changes nothing")
    for guess in ("AAAAAAAAAAAAAAA", msid[:-1] + ("A" if msid[-1] != "A" else "B"), "ABCDEFG", "../../etc"):
        st, page = c.call("GET", {"Session": guess, "View": "EditUser"})
        ok(page.strip().endswith("Access Denied!</BODY></HTML>") and "mallory" not in page,
           "a guessed session id %s is refused" % guess)
    st, page = c.call("GET", {"Session": msid, "View": "Logout"})
    ok(c.call("GET", {"Session": msid, "View": "EditUser"})[1].find("mallory@d.test") >= 0,
       "a GET of Logout keeps the session")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "EditUser", "Save": "1",
                                    "FullName": "Line\r\n[Evil]"})
    ok("may not hold line breaks" in page and b"[Evil]" not in qe.read(app.sub("USERLIST.DAT")),
       "a value with a line break is refused")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "EditUser", "Save": "1",
                                    "MailDir": "/etc/"})
    ok("must lie under" in page, "a mail directory outside the root mail path is refused")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "NewUser", "Save": "1",
                                    "Mailbox": "admin", "Domain": "d.test", "Password": "x1", "FullName": "Again"})
    ok("Unable to create the account" in page, "a failed account creation is reported")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "EditUser", "Save": "1",
                                    "AutoResponder": "Away until Monday."})
    rsp = app.sub("mallory@d.test.rsp")
    ok(os.path.exists(rsp) and qe.read(rsp) == b"Away until Monday.", "the auto-responder file is named from the address")
    resp = qe.read(app.sub("AutoResp.dat")) if os.path.exists(app.sub("AutoResp.dat")) else b""
    ok(("MailBackFile=" + rsp).encode() in resp, "AutoResp.dat names it")
    st, page = c.call("POST", form={"Session": sid, "Token": token, "View": "UserList",
                                    "Delete:mallory@d.test": "1"})
    ok("User Deleted!" in page and b"mallory" not in qe.read(app.sub("USERLIST.DAT")), "an account is deleted")


def main():
    artifacts = os.path.join(build, "test-artifacts", "helmsite")
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    app, web = setup()
    srv = qe.Server(build, app)
    try:
        with srv:
            srv.wait_pop()
            with web:
                browser_road(app, web, srv, artifacts)
                http_checks(app, web)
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
