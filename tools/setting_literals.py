#!/usr/bin/env python3
"""Every setting of QUILLON.INI and SWEEPBOX.INI is named once, in the key
tables of foundation/setup_keys.h; code reads it through the table's
descriptor (setting::k...), never by restating its section and key. This lists
each literal "Section", "Key" pair of a known setting found elsewhere (tests
aside) and fails when there is one. Rerun from any checkout:
tools/setting_literals.py [root]"""
import os, re, sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.chdir(root)
TABLE = "foundation/setup_keys.h"
SKIP_DIRS = {"tests", "build", "build-test", ".git", "third_party"}

text = open(TABLE, encoding="utf-8").read()
known = {}  # (section, key) folded -> the list that holds it
for m in re.finditer(r"#define (QN_[A-Z_]+_KEYS)\(X\)(.*?)(?:\n\n|\Z)", text, re.S):
    name, body = m.group(1), m.group(2)
    for row in re.finditer(r"\bX\(([^()]*(?:\([^()]*\))?[^()]*)\)", body):
        args = [a.strip() for a in re.split(r",(?=(?:[^\"]*\"[^\"]*\")*[^\"]*$)", row.group(1))]
        if name == "QN_FILE_KEYS":
            section, key = "Files", args[0]
        elif name == "QN_DIR_KEYS":
            section, key = "Directories", args[0]
        else:
            strings = [a[1:-1] for a in args if a.startswith('"')]
            if len(strings) < 2:
                continue
            section, key = strings[0], strings[1]
        if not (name == "QN_NUMBER_KEYS" and "WebConfig" in args):  # the web server's own file
            known[(section.lower(), key.lower())] = name

if len(known) < 100:
    sys.exit(f"{TABLE}: only {len(known)} settings found; the table's shape changed")

pair = re.compile(r'"([A-Za-z0-9_]+)"\s*,\s*"([A-Za-z0-9_]+)"')
line_comment = re.compile(r"//[^\n]*")
found = 0
for top, dirs, files in os.walk("."):
    dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
    for f in sorted(files):
        if not f.endswith((".cpp", ".h")):
            continue
        path = os.path.normpath(os.path.join(top, f))
        if path == os.path.normpath(TABLE):
            continue
        source = open(path, encoding="utf-8", errors="replace").read()
        code = line_comment.sub(lambda c: " " * len(c.group(0)), source)
        for m in pair.finditer(code):
            where = (m.group(1).lower(), m.group(2).lower())
            if where in known:
                found += 1
                line = code.count("\n", 0, m.start()) + 1
                print(f"{path}:{line}: [{m.group(1)}] {m.group(2)} restated; read it through setting:: "
                      f"(defined in {known[where]})")

print(f"{found} literal setting reads outside {TABLE} ({len(known)} settings known)")
sys.exit(1 if found else 0)
