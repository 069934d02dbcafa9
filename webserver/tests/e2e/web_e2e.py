#!/usr/bin/python3
"""Both web server programs with real clients (curl and http.client) on
loopback: static files, HEAD, If-Modified-Since, program CGIs (cgi-bin and
table entries) and a library CGI, the traversal table, request bounds, a CGI
that overruns its time limit while others are served or while its client
does not read, body and head limits, idle and slow clients, Basic credentials, client screening, the busy answer and the
access-log lines."""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

build = qe.build_dir()
CGI = os.path.join(HERE, "cgi")


def ok(cond, what):
    if not cond:
        qe.fail(what)
    print("ok -", what)


def request(port, method, path, body=None, headers=None, source=None):
    """http.client: (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0) if source else None)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def raw(port, data, source=None, timeout=30):
    """Sends bytes as they are; answers everything until the server closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    try:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except ConnectionResetError:
        return out
    finally:
        s.close()


def status_of(response):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", response)
    return int(m.group(1)) if m else None


def curl(*args):
    """curl -s -i: (status, headers, body)."""
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "30", "-H", "Expect:"] + list(args),
                       stdout=subprocess.PIPE, timeout=60)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else None
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def env_of(body):
    out = {}
    for line in body.decode("utf-8", "replace").splitlines():
        k, _, v = line.partition("=")
        out.setdefault(k, v)
    return out


def install_cgi(srv, name, rel="cgi-bin/"):
    return srv.install(rel + name, qe.read(os.path.join(CGI, name)), 0o755)


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


def static_files(srv, port):
    page = b"<html><body><h1>Quillon</h1></body></html>\n"
    path = srv.install("HTML/index.html", page)
    srv.install("HTML/notes.txt", "plain text\n")
    srv.install("HTML/README", "no extension\n")
    srv.install("HTML/sub/index.html", "sub page\n")
    mtime = int(os.stat(path).st_mtime)

    st, h, body = curl(srv.url("/index.html"))
    ok(st == 200 and body == page, "curl GET /index.html answers the page")
    ok(h.get("content-type") == "text/html", "static page is text/html")
    ok(h.get("last-modified") == http_date(mtime), "Last-Modified is the file's time")
    ok(h.get("content-length") == str(len(page)) and h.get("connection") == "close", "length and Connection: close")
    st, h, body = request(port, "GET", "/notes.txt")
    ok(st == 200 and h.get("content-type") == "text/plain" and body == b"plain text\n", "http.client text/plain")
    st, h, _ = request(port, "GET", "/README")
    ok(st == 200 and "content-type" not in h, "a file without '.' has no Content-type")

    st, h, body = curl("-H", "If-Modified-Since: " + http_date(mtime), srv.url("/index.html"))
    ok(st == 304 and body == b"", "If-Modified-Since of the file's time answers 304")
    st, _, body = request(port, "GET", "/index.html", headers={"If-Modified-Since": http_date(mtime - 3600)})
    ok(st == 200 and body == page, "an older If-Modified-Since answers the page")
    st, _, body = request(port, "GET", "/index.html",
                          headers={"If-Modified-Since": "Sun, 01 Jan 2040 00:00:00 GMT"})
    ok(st == 304, "a date past 2038 in If-Modified-Since is read")
    st, h, body = request(port, "HEAD", "/index.html", headers={"If-Modified-Since": http_date(mtime)})
    ok(st == 200 and h.get("content-length") == str(len(page)) and body == b"", "HEAD answers the head only")
    st, _, _ = curl("-I", srv.url("/index.html"))
    ok(st == 200, "curl -I answers 200")

    ok(curl(srv.url("/missing.html"))[0] == 404, "a missing file answers 404")
    ok(request(port, "GET", "/sub")[0] == 404, "a directory without '/' answers 404")
    ok(request(port, "GET", "/sub/")[2] == b"sub page\n", "a directory with '/' gets index.html")
    return page


def traversal(srv, port):
    secret = srv.dir + "secret.txt"
    with open(secret, "w") as f:
        f.write("secret\n")
    srv.install("HTML/Sessions.ini", "[ABCDEFG]\r\nEmail=x\r\n")
    os.symlink(srv.dir + "secret.txt", srv.dir + "HTML/link.txt")
    os.symlink("/etc", srv.dir + "HTML/etc")
    cases = [
        ("/../secret.txt", (403,)),
        ("/../../../../etc/passwd", (403,)),
        ("/%2e%2e/secret.txt", (403,)),
        ("/%2E%2E/%2E%2E/etc/passwd", (403,)),
        ("/..%2fsecret.txt", (400,)),
        ("/..%2Fsecret.txt", (400,)),
        ("/%00", (400,)),
        ("/index.html%00.txt", (400,)),
        ("/..\\secret.txt", (403,)),
        ("/..%5csecret.txt", (400,)),
        ("//etc/passwd", (403,)),              # doubled slashes count once
        ("/etc/passwd", (403,)),                 # a link out of the root
        ("/link.txt", (403,)),
        ("/Sessions.ini", (403,)),
        ("etc/passwd", (400,)),
        ("http://127.0.0.1/etc/passwd", (400,)),
        ("/cgi-bin/../secret.txt", (403,)),
        ("/cgi-bin/%2e%2e/secret.txt", (403,)),
        ("/cgi-bin/..%2fsecret.txt", (400,)),
    ]
    for path, want in cases:
        resp = raw(port, ("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        ok(status_of(resp) in want and b"secret" not in resp.split(b"\r\n\r\n", 1)[-1],
           "traversal %r refused with %s" % (path, status_of(resp)))
    st, _, body = curl("--path-as-is", srv.url("/../secret.txt"))
    ok(st == 403 and b"secret" not in body, "curl --path-as-is /../ refused with 403")
    st, _, _ = curl("--path-as-is", srv.url("/%2e%2e/%2e%2e/etc/passwd"))
    ok(st == 403, "curl /%2e%2e/ refused with 403")


def program_cgis(srv, port):
    st, _, body = request(port, "GET", "/cgi-bin/echo.py/extra/info?x=1&y=%20two",
                          headers={"User-Agent": "e2e-agent", "Cookie": "k=v"})
    env = env_of(body)
    ok(st == 200, "cgi-bin GET answers 200")
    want = {"REQUEST_METHOD": "GET", "QUERY_STRING": "x=1&y=%20two", "PATH_INFO": "/extra/info",
            "SCRIPT_NAME": "/cgi-bin/echo.py", "REMOTE_ADDR": "127.0.0.1", "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": str(port), "HTTP_USER_AGENT": "e2e-agent", "HTTP_COOKIE": "k=v",
            "GATEWAY_INTERFACE": "CGI/1.1", "ARGV": "[]", "BODY": ""}
    for k, v in want.items():
        ok(env.get(k) == v, "CGI variable %s=%r (got %r)" % (k, v, env.get(k)))
    ok("CONTENT_TYPE" not in env and "CONTENT_LENGTH" not in env, "GET has no content variables")
    ok("QN_E2E_SECRET" not in env and "HOME" not in env, "the server's own environment stays out")
    ok(env.get("CWD") == os.path.realpath(srv.dir + "cgi-bin"), "the CGI runs in its own folder")

    st, _, body = curl("--data-binary", "a=1&b=" + "z" * 900, srv.url("/cgi-bin/echo.py?post=1"))
    env = env_of(body)
    ok(st == 200 and env.get("REQUEST_METHOD") == "POST", "curl POST runs the CGI")
    ok(env.get("BODY") == "a=1&b=" + "z" * 900, "the POST body reaches the CGI's input")
    ok(env.get("CONTENT_LENGTH") == "906" and env.get("CONTENT_TYPE") == "application/x-www-form-urlencoded",
       "content variables of a POST")
    st, _, body = request(port, "POST", "/cgi-bin/echo.py", body=b"x" * 999,
                          headers={"Content-Type": "application/octet-stream"})
    ok(st == 200 and env_of(body).get("BODY") == "x" * 999, "http.client POST of 999 bytes delivered")
    st, _, _ = request(port, "POST", "/cgi-bin/echo.py", body=b"x" * 2000,
                       headers={"Content-Type": "application/octet-stream"})
    ok(st == 413, "a body above MaxRequestBody answers 413")
    ok(not [n for n in os.listdir(srv.dir + "Temp") if n.startswith("CGI")], "no request-body file stays behind")

    # A table CGI also serves the root.
    st, _, body = request(port, "GET", "/")
    ok(st == 200 and env_of(body).get("SCRIPT_NAME") == "/Helmsite.cgi", "the root runs CgiBase1")
    st, _, body = request(port, "GET", "/helmsite.CGI/more?q")
    env = env_of(body)
    ok(env.get("SCRIPT_NAME") == "/helmsite.CGI/more" and env.get("PATH_INFO") == "/more",
       "a table base matches in any case and keeps the path info")
    ok(request(port, "GET", "/Helmsite.cgix")[0] == 404, "a path that only starts with a base is a file")

    srv.install("cgi-bin/notes.txt", "not a program\n", 0o644)
    ok(request(port, "GET", "/cgi-bin/notes.txt")[0] == 403, "a file that is not executable never runs")
    ok(request(port, "GET", "/cgi-bin/none.py")[0] == 404, "a missing program answers 404")
    ok(request(port, "GET", "/cgi-bin/")[0] == 404, "the bare alias answers 404")


def time_limit(srv, port):
    pidfile = srv.dir + "sleep.pid"
    result = {}

    def slow():
        t0 = time.time()
        result["resp"] = raw(port, ("GET /cgi-bin/sleep.py?%s HTTP/1.0\r\n\r\n" % pidfile).encode())
        result["secs"] = time.time() - t0

    t = threading.Thread(target=slow)
    t.start()
    ok(qe.wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().strip(), 20), "the endless CGI runs")
    served = []
    for i in range(20):
        t0 = time.time()
        st = request(port, "GET", "/index.html")[0]
        served.append((st, time.time() - t0))
    ok(all(st == 200 for st, _ in served), "other requests are served while the CGI runs")
    ok(t.is_alive(), "... all of them before the CGI's limit")
    t.join(60)
    ok(status_of(result.get("resp", b"")) == 504, "the CGI at its limit answers 504")
    ok(2.5 <= result["secs"] < 30, "after the limit of 3 s (took %.1f s)" % result["secs"])
    pid = int(open(pidfile).read())
    ok(qe.wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                   "Z" in open("/proc/%d/stat" % pid).read().split()[2], 10), "the CGI process was ended")
    ok("CGI time limit reached" in srv.log_text(), "the time limit is logged")


def bounds(srv, port):
    ok(status_of(raw(port, b"GET /" + b"a" * 3000 + b" HTTP/1.0\r\n\r\n")) == 414, "a long URL answers 414")
    many = b"".join(b"X-H%d: v\r\n" % i for i in range(101))
    ok(status_of(raw(port, b"GET / HTTP/1.0\r\n" + many + b"\r\n")) == 431, "too many header lines answer 431")
    ok(status_of(raw(port, b"GET / HTTP/1.0\r\nX-Big: " + b"b" * 5000 + b"\r\n\r\n")) == 431,
       "a head above 4095 bytes answers 431")
    ok(status_of(raw(port, b"GET / HTTP/1.0\r\nNo colon\r\n\r\n")) == 400, "a malformed header answers 400")
    ok(status_of(raw(port, b"PUT /x HTTP/1.0\r\n\r\n")) == 501, "PUT answers 501")
    ok(status_of(raw(port, b"get /index.html HTTP/1.0\r\n\r\n")) == 200, "a method in lower case is served")
    ok(status_of(raw(port, b"GET /index.html\r\n\r\n")) == 400, "a request line without version answers 400")
    ok(status_of(raw(port, b"GET //index.html HTTP/1.0\r\n\r\n")) == 200, "a path beginning with // is served")
    ok(status_of(raw(port, b"GET /index.html HTTP/2.0\r\n\r\n")) == 505, "HTTP/2.0 answers 505")
    ok(status_of(raw(port, b"POST /cgi-bin/echo.py HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"))
       == 400, "two different Content-Length values answer 400")
    ok(status_of(raw(port, b"GET / HTTP/1.0\r\nX-A: b\r\n folded\r\n\r\n")) == 400, "a folded header answers 400")
    ok(status_of(raw(port, b"POST /cgi-bin/echo.py HTTP/1.0\r\nContent-Length: 1x\r\n\r\n")) == 400,
       "a malformed Content-Length answers 400")
    resp = raw(port, b"HEAD /cgi-bin/head.py HTTP/1.0\r\n\r\n")
    ok(status_of(resp) == 200 and b"Content-Length: 39\r\n" in resp and resp.endswith(b"\r\n\r\n")
       and b"counted page" not in resp, "HEAD of a CGI sends its header lines and no body")
    st, h, body = request(port, "GET", "/cgi-bin/head.py")
    ok(st == 200 and h.get("content-length") == "39" and body.endswith(b"counted page</body></html>\n"),
       "a CGI's Content-Length reaches the client")
    ok(status_of(raw(port, b"GET /index.html HTTP/1.0\n\n")) == 200, "LF-only line ends are read")

    # A slow client is dropped after the head time-out.
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    t0 = time.time()
    s.sendall(b"GET /index.html HTTP/1.0\r\n")
    data = s.recv(100)
    s.close()
    ok(data == b"" and time.time() - t0 < 20, "a client that never ends its head is dropped (%.1f s)" % (time.time() - t0))
    ok("Connection timed out" in srv.log_text(), "the drop is logged")


def blocked_send(srv, port):
    """A CGI that writes to a client that does not read is still ended at its limit, and the
    client sees the cut as a reset, not as the end of a complete answer."""
    pidfile = srv.dir + "flood.pid"
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /cgi-bin/flood.py?%s HTTP/1.0\r\n\r\n" % pidfile).encode())
    ok(qe.wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().strip(), 20), "the flooding CGI runs")
    pid = int(open(pidfile).read())
    ok(qe.wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                   "Z" in open("/proc/%d/stat" % pid).read().split()[2], 40),
       "the CGI is ended at its limit while the client does not read")
    reset = False
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        reset = True
    s.close()
    ok(reset, "the cut answer ends with a reset (%d bytes came before it)" % len(got))
    ok("Response cut at the CGI time limit" in srv.log_text(), "the cut is logged")


def secrets_out_of_logs(srv, port):
    """Query strings may carry a session id or a password: no log keeps them; logs are private."""
    secret = "S3ss10nS3cr3t"
    st, _, body = request(port, "GET", "/cgi-bin/echo.py?sid=%s&pw=hunter2" % secret,
                          headers={"Cookie": "sid=" + secret})
    ok(st == 200 and env_of(body).get("HTTP_COOKIE") == "sid=" + secret, "the Cookie header reaches the CGI")
    request(port, "GET", "/index.html?sid=" + secret)
    raw(port, ("GET /missing.html?sid=%s HTTP/1.0\r\n\r\n" % secret).encode())
    logs = srv.log_text() + srv.access_log()
    ok(secret not in logs and "hunter2" not in logs, "no query text reaches a log")
    # The line is written once the connection is closed: a client with its whole answer may look first.
    ok(qe.wait_for(lambda: '"GET /index.html? HTTP/1.1" 200' in srv.access_log(), 60), "the access log keeps the path")
    for name in os.listdir(srv.dir + "Logs"):
        mode = os.stat(srv.dir + "Logs/" + name).st_mode & 0o777
        ok(mode & 0o077 == 0, "log %s is its owner's alone (%o)" % (name, mode))


def slow_clients():
    """Hundreds of idle or slow clients hold no worker: a real client is served at once; a
    body that trickles in is cut at the request's time bound."""
    app = qe.AppDir(build)
    srv = qe.WebServer(build, app, "Helmsite", settings={
        "WebServer": {"HeadTimeout": 120, "RequestTimeout": 120, "CgiTimeLimit": 30}})
    srv.install("HTML/index.html", "served\n")
    install_cgi(srv, "echo.py")
    idle = []
    try:
        with srv:
            port = srv.port
            fds = lambda: len(os.listdir("/proc/%d/fd" % srv.proc.pid))  # noqa: E731
            before = fds()
            for i in range(300):
                c = socket.create_connection(("127.0.0.1", port), timeout=30)
                if i % 2:
                    c.sendall(b"GET /index.html HTTP/1.0\r\nX-Slow: ")   # a head that never ends
                idle.append(c)
            # Those that sent part of a head are taken in at once; the silent
            # ones may wait in the kernel until they send something.
            qe.wait_for(lambda: fds() >= before + 150, 30)
            st, _, body = request(port, "GET", "/index.html")
            ok(st == 200 and body == b"served\n", "a client is served while 300 idle ones are open")
            ok(all(status_of(raw(port, b"GET /index.html HTTP/1.0\r\n\r\n")) == 200 for _ in range(5)),
               "... and again")
            ok(fds() >= before + 150, "the idle clients are still open")

            srv.set("WebServer", "RequestTimeout", 4)
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"POST /cgi-bin/echo.py HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n")
            t0 = time.time()
            cut = False
            while time.time() - t0 < 40:
                try:
                    s.sendall(b"x")
                except OSError:
                    cut = True
                    break
                time.sleep(0.5)
            s.close()
            ok(cut and time.time() - t0 < 30, "a trickling body is cut at RequestTimeout (%.1f s)" % (time.time() - t0))
    finally:
        for c in idle:
            c.close()
        srv.remove()
        app.remove()


def access_log(srv, page):
    stamp = r"\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}"
    want = [
        r'^127\.0\.0\.1 - - \[%s\] "GET /index.html HTTP/1.1" 200 %d\r$' % (stamp, len(page)),
        r'^127\.0\.0\.1 - - \[%s\] "GET /missing.html HTTP/1.1" 404 \d+\r$' % stamp,
        r'^127\.0\.0\.1 - - \[%s\] "GET /\.\./secret.txt HTTP/1.0" 403 \d+\r$' % stamp,
        r'^127\.0\.0\.1 - - \[%s\] "PUT /x HTTP/1.0" 501 \d+\r$' % stamp,
    ]
    for pattern in want:
        ok(qe.wait_for(lambda: any(re.match(pattern, l) for l in srv.access_log().split("\n")), 60),
           "access-log line %s" % pattern)


def auth_and_screening(srv, port):
    # Settings are read at each request: the file is edited in place.
    srv.set("WebServer", "Auth", "-admin:Secret")
    ok(request(port, "GET", "/index.html")[0] == 200, "127.0.0.1 passes the logon while LocalAuth is No")
    ini = qe.read(srv.ini).decode()
    ok("admin:Secret" not in ini and re.search(r"Auth=[A-Za-z0-9+/]+\r", ini), "Auth is stored scrambled")
    srv.set("WebServer", "LocalAuth", "Yes")
    st, h, _ = curl(srv.url("/index.html"))
    ok(st == 401 and h.get("www-authenticate") == 'BASIC realm="Secure Area"', "LocalAuth Yes asks for a logon")
    ok(curl("-u", "admin:Secret", srv.url("/index.html"))[0] == 200, "right credentials pass")
    ok(curl("-u", "ADMIN:Secret", srv.url("/index.html"))[0] == 200, "the user name in any case passes")
    ok(curl("-u", "admin:secret", srv.url("/index.html"))[0] == 401, "a password in another case is refused")
    ok(qe.wait_for(lambda: " - admin [" in srv.access_log(), 60), "the user name reaches the access log")
    ok("Global authentication failed (admin)" in srv.log_text(), "the failed logon is logged")
    srv.set("WebServer", "LocalAuth", "No")
    srv.set("WebServer", "Auth", "")

    main_ini = srv.app.sub("QUILLON.INI")
    before = qe.read(main_ini)
    with open(main_ini, "ab") as f:
        f.write(b"[ConfigIP]\r\nIp0=10.*.*.*\r\n")
    ok(raw(port, b"GET /index.html HTTP/1.0\r\n\r\n") == b"", "a client outside [ConfigIP] gets nothing")
    ok("Connection rejected from 127.0.0.1" in srv.log_text(), "the refusal is logged")
    with open(main_ini, "wb") as f:
        f.write(before + b"[ConfigIP]\r\nIp0=10.*.*.*\r\nIp1=127.0.0.?\r\n")
    ok(request(port, "GET", "/index.html")[0] == 200, "a client in [ConfigIP] is served")
    with open(main_ini, "wb") as f:
        f.write(before)


def helmsite():
    app = qe.AppDir(build)
    srv = qe.WebServer(build, app, "Helmsite", settings={
        "WebServer": {"CgiTimeLimit": 3, "MaxRequestBody": 1, "HeadTimeout": 2,
                      "CgiBase1": "/Helmsite.cgi"}},
        env={"QN_E2E_SECRET": "must-not-reach-a-cgi"})
    srv.set("WebServer", "CgiFile1", install_cgi(srv, "echo.py", "programs/"))
    install_cgi(srv, "echo.py")
    install_cgi(srv, "sleep.py")
    install_cgi(srv, "flood.py")
    install_cgi(srv, "head.py")
    try:
        with srv:
            port = srv.port
            page = static_files(srv, port)
            secrets_out_of_logs(srv, port)
            traversal(srv, port)
            program_cgis(srv, port)
            bounds(srv, port)
            time_limit(srv, port)
            blocked_send(srv, port)
            auth_and_screening(srv, port)
            access_log(srv, page)
        ok("Gantrel exiting." in srv.log_text(), "Helmsite stops cleanly")
    finally:
        srv.remove()
        app.remove()


def twstandard():
    app = qe.AppDir(build)
    lib = os.path.join(build, "testlibs", "libqntestcgi.so")
    if not os.path.exists(lib):
        qe.fail("no test CGI library at " + lib)
    srv = qe.WebServer(build, app, "TWStandard", settings={
        "WebServer": {"CgiBase1": "/Tidewell.cgi", "CgiFile1": lib, "CgiTimeLimit": 3,
                      "MinThreads": 1, "MaxThreads": 2}},
        env={"QN_E2E_SECRET": "must-not-reach-a-cgi"})
    srv.set("WebServer", "CgiBase2", "/Helmsite.cgi")
    srv.set("WebServer", "CgiFile2", install_cgi(srv, "sleep.py", "programs/"))
    srv.install("HTML/page.html", "tw page\n")
    with open(app.sub("ipscreen.dat"), "w", newline="") as f:
        f.write("[All IPs]\r\nIPScreen0=127.0.0.2,Deny\r\nIPScreenDefault=Allow\r\n")
    try:
        with srv:
            port = srv.port
            st, _, body = curl(srv.url("/"))
            env = env_of(body)
            ok(st == 200 and body.startswith(b"library CGI"), "curl: the root runs the library CGI")
            ok(env.get("SCRIPT_NAME") == "/Tidewell.cgi" and env.get("REQUEST_METHOD") == "GET",
               "library CGI variables")
            ok("QN_E2E_SECRET" not in env, "the library's environment block is the CGI's alone")
            st, _, body = request(port, "POST", "/Tidewell.cgi/inbox?folder=1", body=b"user=a&pw=b",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
            env = env_of(body)
            ok(st == 200 and env.get("BODY") == "user=a&pw=b" and env.get("PATH_INFO") == "/inbox",
               "http.client POST reaches the library's Main")
            ok(request(port, "GET", "/page.html")[2] == b"tw page\n", "TWStandard serves static files")

            ok(raw(port, b"GET /page.html HTTP/1.0\r\n\r\n", source="127.0.0.2") == b"",
               "a client the IP screen denies gets nothing")
            ok(status_of(raw(port, b"GET /page.html HTTP/1.0\r\n\r\n", source="127.0.0.3")) == 200,
               "another client is served")
            ok("Connection rejected from 127.0.0.2" in srv.log_text(), "the screen's refusal is logged")

            # Both workers busy: two more connections wait for them, the next gets the busy text.
            pidfiles = [srv.dir + "s%d.pid" % i for i in range(2)]
            threads = [threading.Thread(target=raw, args=(port, ("GET /Helmsite.cgi?%s HTTP/1.0\r\n\r\n" % p)
                                                          .encode())) for p in pidfiles]
            for t in threads:
                t.start()
            ok(qe.wait_for(lambda: all(os.path.exists(p) for p in pidfiles), 20), "two endless CGIs run")
            queued = {}

            def wait_in_queue(i):
                queued[i] = raw(port, b"GET /page.html HTTP/1.0\r\n\r\n")

            taken = lambda: qe.accepted_connections(srv.proc.pid, port)  # noqa: E731
            ok(qe.wait_for(lambda: taken() == 2, 20), "the two CGI requests hold their connections")
            waiting = [threading.Thread(target=wait_in_queue, args=(i,)) for i in range(2)]
            for t in waiting:
                t.start()
            ok(qe.wait_for(lambda: taken() == 4, 20), "two more connections are taken in to wait")
            busy = raw(port, b"GET /page.html HTTP/1.0\r\n\r\n")
            ok(busy.startswith(b"HTTP/1.1 503 Server Too Busy\r\n"), "a fifth connection gets 503")
            ok("Could not dispatch HTTP thread!" in srv.log_text(), "the refusal is logged")
            for t in threads + waiting:
                t.join(60)
            ok(all(status_of(queued.get(i, b"")) == 200 for i in range(2)),
               "the waiting connections are served once a worker is free")
            ok(request(port, "GET", "/page.html")[0] == 200, "served again once the workers are free")
        ok("Telling CGI DLLs to shut down..." in srv.log_text(), "the library is shut down at the end")
    finally:
        srv.remove()
        app.remove()


if __name__ == "__main__":
    if not shutil.which("curl"):
        qe.skip("curl is not installed")
    helmsite()
    slow_clients()
    twstandard()
    print("PASS")
