#!/usr/bin/env python3
"""tools/layout_deps.py on a small scratch tree of three layers: the tree as
laid passes; each case breaks it one way and the check must fail naming it.

Usage: layout_deps_test.py <source dir>."""
import os
import subprocess
import sys
import tempfile

FAILURES = []

DOC = """# Architecture

## Layers

| Layer | Folders | Owns | Uses (all below) |
|---|---|---|---|
| 1 | `base/` | the lowest | |
| 2 | `mid/`, `side/` | the middle | `base/` |
| 3 | `top/` | the highest | `mid/` |
| 4 | `top/program/` | its program | |

## Next
"""

TREE = {
    "base/CMakeLists.txt": "quillon_library(base)\n",
    "base/base.h": "#pragma once\n",
    "mid/CMakeLists.txt": "quillon_library(mid DEPS qn_base)\n",
    "mid/mid.h": '#include "base/base.h"\n',
    "mid/tests/test_mid.cpp": '#include "mid/mid.h"\n#include "base/base.h"\n',
    "side/CMakeLists.txt": "quillon_library(side DEPS qn_base)\n",
    "side/side.cpp": '#include "base/base.h"\n',
    "top/CMakeLists.txt": "quillon_library(top DEPS qn_mid qn_base\n                TEST_DEPS qn_side)\n",
    "top/top.cpp": '#include "mid/mid.h"\n#include "base/base.h"\n#include <string>\n',
    "top/tests/test_top.cpp": '#include "side/side.h"\n',
    "top/program/main.cpp": '#include "top/top.h"\n',
}

# (what, files changed or added (None: removed), text the output must hold)
CASES = [
    ("an include of a higher layer", {"base/base.h": '#include "mid/mid.h"\n'},
     "layer 1 (base/) includes mid/ of layer 2"),
    ("an include within one layer", {"side/side.cpp": '#include "base/base.h"\n#include "mid/mid.h"\n'},
     "layer 2 (side/) includes mid/ of layer 2"),
    ("a spaced include of a higher layer", {"mid/mid.cpp": '#  include  "top/top.h"\n'},
     "layer 2 (mid/) includes top/ of layer 3"),
    ("a program's include reaching past its row", {"base/base.cpp": '#include "top/program/main.h"\n'},
     "layer 1 (base/) includes top/program/ of layer 4"),
    ("a folder with code in no row", {"extra/x.cpp": '#include "base/base.h"\n'},
     "extra: has code and is in no layer"),
    ("an include of a folder in no row", {"mid/mid.cpp": '#include "extra/x.h"\n', "extra/x.h": "\n"},
     "includes extra/, which is in no layer"),
    ("a row naming no folder", {"doc/ARCHITECTURE.md": DOC.replace("`side/`", "`side/`, `gone/`")},
     "names gone/, which is no folder"),
    ("a folder in two rows", {"doc/ARCHITECTURE.md": DOC.replace("`top/` |", "`top/`, `side/` |")},
     "side is in layers 2 and 3"),
    ("a named use of the same layer", {"doc/ARCHITECTURE.md": DOC.replace("| `mid/` |\n", "| `mid/`, `top/program/` |\n")},
     "uses top/program/ of layer 4"),
    ("a named use the code does not include", {"doc/ARCHITECTURE.md": DOC.replace("| `mid/` |\n", "| `mid/`, `side/` |\n")},
     "uses side/, which its code does not include"),
    ("an include not declared", {"top/CMakeLists.txt": "quillon_library(top DEPS qn_mid TEST_DEPS qn_side)\n"},
     "top/CMakeLists.txt: included, not declared: qn_base"),
    ("a dependency declared, not included", {"side/CMakeLists.txt": "quillon_library(side DEPS qn_base qn_mid)\n"},
     "side/CMakeLists.txt: declared, not included: qn_mid"),
    ("a test's include not declared", {"top/CMakeLists.txt": "quillon_library(top DEPS qn_mid qn_base)\n"},
     "tests include, not declared: qn_side"),
    ("no Layers section", {"doc/ARCHITECTURE.md": DOC.replace("## Layers", "## Levels")}, "no \"## Layers\" section"),
]


def check(cond, what, output=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        print(output)
        FAILURES.append(what)


def run(script, changes):
    with tempfile.TemporaryDirectory(prefix="qn_layout_deps_") as root:
        files = dict(TREE, **{"doc/ARCHITECTURE.md": DOC})
        files.update(changes)
        for path, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


def main():
    source = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    script = os.path.join(source, "tools", "layout_deps.py")
    rc, out = run(script, {})
    check(rc == 0 and "0 problems" in out, "the tree as laid passes", out)
    for what, changes, expected in CASES:
        rc, out = run(script, changes)
        check(rc != 0 and expected in out, what + " fails the check", out)
    print(f"{len(CASES) + 1 - len(FAILURES)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
