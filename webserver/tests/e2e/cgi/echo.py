#!/usr/bin/python3
"""A program CGI for the tests: answers with its environment, arguments and request body."""
import os
import sys

body = sys.stdin.buffer.read() if not sys.stdin.closed else b""
out = sys.stdout.buffer
out.write(b"Content-type: text/plain\r\n\r\n")
out.write(b"ARGV=%s\n" % repr(sys.argv[1:]).encode())
out.write(b"CWD=%s\n" % os.getcwd().encode())
for k in sorted(os.environ):
    out.write(("%s=%s\n" % (k, os.environ[k])).encode("utf-8", "replace"))
out.write(b"BODY=" + body + b"\n")
