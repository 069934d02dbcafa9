#!/usr/bin/python3
"""Web server benchmark: requests per second for static files of 1 KB and
100 KB at 1 and at 50 concurrent clients, Helmsite against nginx serving the
same files from the same folder, with the ratio of the two in one run; then
a program CGI that gives its Content-Length, which wrk must read without
errors. Load comes from wrk; every request closes its connection (the web
servers speak HTTP/1.0), and nginx is told to do the same. nginx-light and
wrk are installed when missing (Debian packages; the bench's alone, not the
build's).

usage: web_bench.py <build dir> [seconds per run]
  (a Release build, e.g. `make bench` leaves one in build-bench/)
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "e2e"))
import quillon_e2e as qe  # noqa: E402

FILE_SIZES = (1024, 100 * 1024)
CONCURRENCY = (1, 50)
CGI = os.path.join(HERE, "..", "webserver", "tests", "e2e", "cgi", "head.py")


def ensure_packages():
    missing = [p for p, exe in (("nginx-light", "/usr/sbin/nginx"), ("wrk", "wrk"))
               if not shutil.which(exe)]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def wrk(url, clients, seconds):
    threads = min(clients, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % clients, "-d%ds" % seconds,
                          "-H", "Connection: close", url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*read [1-9]", out)
    if not m or errors:
        qe.fail("wrk against %s failed:\n%s" % (url, out))
    return float(m.group(1))


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start_nginx(work, html, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes auto;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log %(w)s/nginx-access.log;
    client_body_temp_path %(w)s/body;
    proxy_temp_path %(w)s/proxy;
    fastcgi_temp_path %(w)s/fastcgi;
    uwsgi_temp_path %(w)s/uwsgi;
    scgi_temp_path %(w)s/scgi;
    keepalive_timeout 0;
    server { listen 127.0.0.1:%(p)d; root %(h)s; }
}
""" % {"w": work, "h": html, "p": port})
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    if not qe.wait_for(lambda: listening(port) or proc.poll() is not None, 20) or proc.poll() is not None:
        qe.fail("nginx did not start")
    return proc


def main():
    build = qe.build_dir()
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ensure_packages()
    app = qe.AppDir(build)
    # The server's own default log level (the test helper asks for every line).
    srv = qe.WebServer(build, app, "Helmsite", settings={"General": {"LogLevel": 2}})
    for size in FILE_SIZES:
        page = srv.install("HTML/file%dk.html" % (size // 1024), ("<p>" + "x" * size)[:size - 5] + "</p>\n")
        assert os.path.getsize(page) == size
    srv.install("cgi-bin/head.py", qe.read(CGI), 0o755)
    work = tempfile.mkdtemp(prefix="qn_nginx_")
    nginx_port = qe.free_port()
    nginx = start_nginx(work, srv.dir + "HTML", nginx_port)
    results = []
    try:
        with srv:
            for size in FILE_SIZES:
                path = "/file%dk.html" % (size // 1024)
                for clients in CONCURRENCY:
                    ours = wrk(srv.url(path), clients, seconds)
                    theirs = wrk("http://127.0.0.1:%d%s" % (nginx_port, path), clients, seconds)
                    results.append((size, clients, ours, theirs))
            cgi = wrk(srv.url("/cgi-bin/head.py"), 1, seconds)
    finally:
        nginx.terminate()
        nginx.wait(30)
        shutil.rmtree(work, ignore_errors=True)
        srv.remove()
        app.remove()
    print("static files, one request per connection, %d s per run" % seconds)
    print("%8s %8s %14s %14s %8s" % ("size", "clients", "Helmsite r/s", "nginx r/s", "ratio"))
    for size, clients, ours, theirs in results:
        print("%7dK %8d %14.0f %14.0f %8.2f" % (size // 1024, clients, ours, theirs, ours / theirs))
    print("program CGI with Content-Length, 1 client: %.0f r/s, no read errors" % cgi)


if __name__ == "__main__":
    main()
