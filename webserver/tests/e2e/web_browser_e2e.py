#!/usr/bin/python3
"""Headless Chromium (Debian's chromium, driven through chromium-driver and
python3-selenium) loads a static page and a CGI form through Helmsite, fills
the form in and submits it; the CGI's answer shows the submitted values."""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

build = qe.build_dir()


def browser(artifacts):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        qe.skip("python3-selenium is not installed")
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        qe.skip("chromium or chromium-driver is not installed")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + os.path.join(artifacts, "chromium-profile")):
        opts.add_argument(a)
    try:
        return webdriver.Chrome(service=Service(driver_path), options=opts)
    except Exception as e:  # the browser itself cannot start here
        qe.skip("headless Chromium cannot start: %s" % str(e).splitlines()[0])


def main():
    artifacts = os.path.join(build, "test-artifacts", "web_browser")
    os.makedirs(artifacts, exist_ok=True)
    app = qe.AppDir(build)
    srv = qe.WebServer(build, app, "Helmsite")
    srv.install("HTML/index.html", "<html><head><title>Helmsite test</title></head>"
                "<body><a id='go' href='/cgi-bin/form.py'>the form</a></body></html>")
    srv.install("cgi-bin/form.py", qe.read(os.path.join(HERE, "cgi", "form.py")), 0o755)
    driver = None
    try:
        with srv:
            driver = browser(artifacts)
            driver.set_page_load_timeout(60)
            driver.get(srv.url("/index.html"))
            if driver.title != "Helmsite test":
                qe.fail("the static page did not load: %r" % driver.title)
            driver.find_element("id", "go").click()
            qe.wait_for(lambda: driver.title == "Form", 60)
            if driver.title != "Form":
                qe.fail("the CGI form did not load: %r" % driver.title)
            driver.find_element("id", "name").send_keys("Ada <Lovelace> & co")
            driver.save_screenshot(os.path.join(artifacts, "form.png"))
            driver.find_element("id", "send").click()
            qe.wait_for(lambda: driver.title == "Thanks", 60)
            driver.save_screenshot(os.path.join(artifacts, "answer.png"))
            if driver.find_element("id", "f-name").text != "Ada <Lovelace> & co":
                qe.fail("the CGI did not get the typed value: %r" % driver.find_element("id", "f-name").text)
            if driver.find_element("id", "f-colour").text != "green":
                qe.fail("the CGI did not get the form's default value")
            print("ok - Chromium loaded the page and the form and submitted it through Helmsite")
            if '"POST /cgi-bin/form.py HTTP/1.1" 200' not in srv.access_log():
                qe.fail("the POST is not in the access log")
    finally:
        if driver:
            driver.quit()
        srv.remove()
        app.remove()
    print("PASS")


if __name__ == "__main__":
    main()
