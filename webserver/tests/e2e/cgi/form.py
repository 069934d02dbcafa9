#!/usr/bin/python3
"""A program CGI with a form: GET shows it, POST shows what was sent."""
import html
import os
import sys
import urllib.parse

method = os.environ.get("REQUEST_METHOD", "GET").upper()
print("Content-type: text/html\n")
if method == "POST":
    length = int(os.environ.get("CONTENT_LENGTH") or 0)
    fields = urllib.parse.parse_qs(sys.stdin.read(length))
    print("<html><head><title>Thanks</title></head><body><h1 id='done'>Received</h1><ul>")
    for k in sorted(fields):
        print("<li id='f-%s'>%s</li>" % (html.escape(k), html.escape(fields[k][0])))
    print("</ul></body></html>")
else:
    print("""<html><head><title>Form</title></head><body>
<form method="POST" action="/cgi-bin/form.py">
<input name="name" id="name"><input name="colour" id="colour" value="green">
<input type="submit" id="send" value="Send"></form></body></html>""")
