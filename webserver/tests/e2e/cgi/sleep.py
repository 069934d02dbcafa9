#!/usr/bin/python3
"""A program CGI that never ends: notes its process id, then waits for ever."""
import os
import sys
import time

with open(os.environ.get("QUERY_STRING") or "/dev/null", "w") as f:
    f.write(str(os.getpid()))
while True:
    time.sleep(1)
