#!/usr/bin/python3
"""A program CGI that writes without end: notes its process id, then sends body bytes for ever."""
import os
import sys

with open(os.environ.get("QUERY_STRING") or "/dev/null", "w") as f:
    f.write(str(os.getpid()))
out = sys.stdout.buffer
out.write(b"Content-type: text/plain\r\n\r\n")
block = b"x" * 65536
while True:
    out.write(block)
    out.flush()
