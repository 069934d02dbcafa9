#!/usr/bin/env python3
"""The folders of server/ each folder's files include, beside the qn_* libraries
its CMakeLists.txt declares (DEPS, and TEST_DEPS for its tests/), and any cycle
between folders. Rerun from any checkout: tools/layout_deps.py [root]"""
import glob, os, re, sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.chdir(root)
inc = re.compile(r'#include "([a-z0-9_/]+)/[^/"]+"')
folders = sorted(d[:-1] for d in glob.glob("server/*/") if os.path.exists(d + "CMakeLists.txt"))


def lib(path):  # the library a folder builds
    return "qn_" + path.split("/")[-1]


def used(folder, tests):
    out = set()
    pattern = folder + ("/tests/**/*" if tests else "/*")
    for f in glob.glob(pattern, recursive=tests):
        if not f.endswith((".cpp", ".h")):
            continue
        for m in inc.finditer(open(f, encoding="utf-8").read()):
            p = m.group(1).split("/")
            if p[0] == "server" and len(p) > 1 and "server/" + p[1] != folder:
                out.add("qn_" + p[1])
            elif p[:2] == ["platform", "ui"]:
                out.add("qn_ui")
            elif p[0] in ("foundation", "platform"):
                out.add("qn_" + p[0])
    return out


def declared(folder):
    text = open(folder + "/CMakeLists.txt", encoding="utf-8").read()
    m = re.search(r"quillon_library\(\w+([^)]*)\)", text)
    deps, tdeps, cur = set(), set(), None
    for w in m.group(1).split():
        if w in ("DEPS", "TEST_DEPS", "SHARED"):
            cur = w
        elif w.startswith("qn_"):
            (deps if cur == "DEPS" else tdeps).add(w)
    return deps, tdeps


graph, bad = {}, 0
for f in folders:
    code, tests = used(f, False), used(f, True)
    deps, tdeps = declared(f)
    graph[lib(f)] = code & {lib(x) for x in folders}
    extra_code = code - deps
    unused = deps - code
    test_extra = tests - code - deps - tdeps - {lib(f)}
    print(f"{f}: {' '.join(sorted(code))}")
    for what, s in (("included, not declared", extra_code), ("declared, not included", unused),
                    ("tests include, not declared", test_extra)):
        if s:
            bad += 1
            print(f"    {what}: {' '.join(sorted(s))}")

# Cycles between the folders' libraries.
state = {}
def visit(n, path):
    global bad
    if state.get(n) == 1:
        bad += 1
        print("cycle:", " -> ".join(path[path.index(n):] + [n]))
        return
    if state.get(n) == 2:
        return
    state[n] = 1
    for m in sorted(graph.get(n, ())):
        visit(m, path + [n])
    state[n] = 2
for n in sorted(graph):
    visit(n, [])
sys.exit(1 if bad else 0)
