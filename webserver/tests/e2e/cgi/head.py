#!/usr/bin/python3
"""A program CGI that gives its length: a fixed page with Content-Length."""
import sys

page = b"<html><body>counted page</body></html>\n"
out = sys.stdout.buffer
out.write(b"Content-type: text/html\r\nContent-Length: %d\r\n\r\n" % len(page))
out.write(page)
