#!/usr/bin/env python3
"""Checks the folders' dependencies against the layer table of doc/ARCHITECTURE.md
(the one place the layers are written down):
- every folder with code is in one row of the table;
- a folder's code (its tests aside) includes only its own folder and folders of lower layers;
- each library's CMakeLists.txt declares as DEPS exactly the qn_* libraries its files
  include, and its tests include nothing beyond those, itself and its TEST_DEPS;
- no two libraries need each other.
Rerun from any checkout: tools/layout_deps.py [root]"""
import glob, os, re, sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.chdir(root)
DOC = "doc/ARCHITECTURE.md"
inc = re.compile(r'^\s*#\s*include\s+"([a-z0-9_/]+)/[^/"]+"', re.M)
problems = []


def layer_table():
    """{folder: layer} from the rows `| N | `folder/`, ... | owns | uses |` of the doc's "Layers"
    section, and per row its folders and the folders its last column names."""
    text = open(DOC, encoding="utf-8").read()
    section = re.search(r"^## Layers\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        sys.exit(f"{DOC}: no \"## Layers\" section")
    layers, rows = {}, []
    for m in re.finditer(r"^\|\s*(\d+)\s*\|([^|]*)\|[^|]*\|([^|]*)\|", section.group(1), re.M):
        rows.append(([], [u.rstrip("/") for u in re.findall(r"`([^`]+/)`", m.group(3))]))
        for name in re.findall(r"`([^`]+)`", m.group(2)):
            found = sorted(d.rstrip("/") for d in glob.glob(name.rstrip("/") + "/") if os.path.isdir(d))
            if not found:
                problems.append(f"{DOC}: layer {m.group(1)} names {name}, which is no folder")
            for folder in found:
                if folder in layers:
                    problems.append(f"{DOC}: {folder} is in layers {layers[folder]} and {m.group(1)}")
                layers[folder] = int(m.group(1))
                rows[-1][0].append(folder)
    return layers, rows


layers, rows = layer_table()


def owner(path):
    """The table's folder a path is in (the deepest that contains it), or None."""
    best = None
    for folder in layers:
        if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def files_of(folder, tests):
    """The code of a folder: its tests/ only, or everything else not in a deeper row."""
    out = []
    for dirpath, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.join(dirpath, d) not in layers and (tests or d != "tests"))
        if tests and "tests" not in dirpath.split(os.sep)[len(folder.split("/")):]:
            continue
        out += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith((".cpp", ".h"))]
    return out


def includes(files):
    """{included folder: first including file}"""
    out = {}
    for f in files:
        for m in inc.finditer(open(f, encoding="utf-8", errors="replace").read()):
            target = owner(m.group(1))
            if target is None and os.path.isdir(m.group(1).split("/")[0]):
                target = m.group(1)   # a project folder the table lacks
            if target:
                out.setdefault(target, f)
    return out


def library(folder):
    """qn_<name> of the folder's CMakeLists.txt (quillon_library or add_library), or None."""
    path = folder + "/CMakeLists.txt"
    if not os.path.exists(path):
        return None
    m = re.search(r"(?:quillon_library\(|add_library\(qn_)(\w+)", open(path, encoding="utf-8").read())
    return "qn_" + m.group(1) if m else None


def declared(folder):
    text = open(folder + "/CMakeLists.txt", encoding="utf-8").read()
    m = re.search(r"quillon_library\(\w+([^)]*)\)", text)
    deps, tdeps, cur = set(), set(), None
    for w in (m.group(1).split() if m else []):
        if w in ("DEPS", "TEST_DEPS", "SHARED"):
            cur = w
        elif w.startswith("qn_"):
            (deps if cur == "DEPS" else tdeps).add(w)
    return deps, tdeps


# Every folder with code is in the table.
for dirpath, dirs, names in os.walk("."):
    dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "tests"]
    folder = os.path.normpath(dirpath)
    code = [os.path.join(folder, n) for n in names if n.endswith((".cpp", ".h"))]
    if code and owner(folder) is None and includes(code):
        problems.append(f"{folder}: has code and is in no layer of {DOC}")

libs = {f: library(f) for f in layers}
graph, uses = {}, {}
for folder in sorted(layers, key=lambda f: (layers[f], f)):
    used = uses[folder] = includes(files_of(folder, False))
    own = libs[folder]
    # Layer order.
    for target, where in sorted(used.items()):
        if target == folder:
            continue
        if target not in layers:
            problems.append(f"{where}: includes {target}/, which is in no layer")
        elif layers[target] >= layers[folder]:
            problems.append(f"{where}: layer {layers[folder]} ({folder}/) includes {target}/ of layer "
                            f"{layers[target]}")
    code = {libs[t] for t in used if t != folder and libs.get(t)}
    print(f"{folder} [{layers[folder]}]: {' '.join(sorted(code))}")
    if own is None:
        continue   # programs: what they link is their CMakeLists.txt's business
    graph[own] = code
    if not re.search(r"quillon_library\(", open(folder + "/CMakeLists.txt", encoding="utf-8").read()):
        continue   # built by hand (userdb): no DEPS to compare
    deps, tdeps = declared(folder)
    tests = {libs[t] for t in includes(files_of(folder, True)) if libs.get(t)}
    for what, s in (("included, not declared", code - deps), ("declared, not included", deps - code),
                    ("tests include, not declared", tests - code - deps - tdeps - {own})):
        if s:
            problems.append(f"{folder}/CMakeLists.txt: {what}: {' '.join(sorted(s))}")

# What the table's last column says a row uses: below it, and used.
for folders, named in rows:
    for name in named:
        if name not in layers:
            problems.append(f"{DOC}: the row of {', '.join(folders)} uses {name}/, which is in no layer")
        elif any(layers[name] >= layers[f] for f in folders):
            problems.append(f"{DOC}: the row of {', '.join(folders)} uses {name}/ of layer {layers[name]}")
        elif not any(name in uses.get(f, {}) for f in folders):
            problems.append(f"{DOC}: the row of {', '.join(folders)} uses {name}/, which its code does not include")

# Cycles between the libraries.
state = {}
def visit(n, path):
    if state.get(n) == 1:
        problems.append("cycle: " + " -> ".join(path[path.index(n):] + [n]))
        return
    if state.get(n) == 2:
        return
    state[n] = 1
    for m in sorted(graph.get(n, ())):
        visit(m, path + [n])
    state[n] = 2
for n in sorted(graph):
    visit(n, [])

for p in problems:
    print("PROBLEM:", p)
print(f"{len(layers)} folders in {len(set(layers.values()))} layers; {len(problems)} problems")
sys.exit(1 if problems else 0)
