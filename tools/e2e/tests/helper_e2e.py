#!/usr/bin/env python3
"""The shared end-to-end helper: the ports it hands out, and a server whose
SMTP port another program took between the choice and the start: the server
logs the port it could not bind, and the helper starts it again on other
ports instead of failing the test.

Usage: helper_e2e.py <build dir>."""
import os
import smtplib
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import quillon_e2e as qe  # noqa: E402


def main():
    build = qe.build_dir()
    ports = [qe.free_port() for _ in range(200)]
    qe.check(len(set(ports)) == len(ports), "no port is handed out twice")
    low, high = qe._outgoing_port_range()
    qe.check(low <= 11000 or all(p < low or p > high for p in ports),
             "ports are chosen outside the range of outgoing connections")

    app = qe.AppDir(build)
    taken = app.smtp_port
    holder = socket.socket()
    holder.bind(("127.0.0.1", taken))
    holder.listen(1)
    try:
        with qe.Server(build, app) as srv:
            srv.wait_smtp()
            qe.check(app.smtp_port != taken, "the server was started again on another SMTP port")
            with smtplib.SMTP("127.0.0.1", app.smtp_port, timeout=30) as s:
                qe.check(s.noop()[0] == 250, "the new SMTP port answers")
            srv.wait_pop()
    finally:
        holder.close()
        app.remove()
    sys.exit(qe.exit_code())


if __name__ == "__main__":
    main()
