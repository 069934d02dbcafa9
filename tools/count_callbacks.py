#!/usr/bin/env python3
"""Counts the callback slots and the process-wide state left in server/,
foundation/ and platform/ (code outside tests/ folders).

Per class/struct ("bag"): its data members of type std::function or of an
alias of it (`using X = std::function<...>`). A continuation given as a
parameter is no member and is not counted. It also lists the process-wide
state: function-local mutable statics, namespace-scope mutable variables
(thread_local ones included) and process-wide accessors (`static T* Shared()`, `SetShared(...)`),
and ends with a table of the counts per folder.

Run from the repository root: tools/count_callbacks.py [folder...]
"""
import os
import re
import sys

ROOTS = sys.argv[1:] or ["server", "foundation", "platform"]

CLASS_RE = re.compile(r"\b(?:class|struct)\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{()]*)?\{")
SHARED_RE = re.compile(r"\bstatic\s+[\w:<>]+\s*[\*&]?\s*(?:Set)?Shared\s*\([^)]*\)")
ALIAS_RE = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*std::function<")
NOT_MUTABLE = ("const ", "constexpr ", "static const", "static constexpr", "inline const", "inline constexpr",
               "extern ", "using ", "typedef ", "template", "friend ", "static_assert", "enum ", "class ", "struct ",
               "namespace ", "return ", "#")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "' '", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def matching_brace(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def top_level(body):
    """The text of a body with every nested {...} taken out, split into statements."""
    flat, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                flat.append(";")
        elif depth == 0:
            flat.append(ch)
    return [s.strip() for s in "".join(flat).split(";") if s.strip()]


def is_callback_member(stmt, aliases):
    s = re.sub(r"^(?:public|private|protected)\s*:\s*", "", stmt)
    s = re.sub(r"^mutable\s+", "", s)
    if s.startswith("std::function<"):
        depth = 0
        for i, ch in enumerate(s):
            depth += ch == "<"
            depth -= ch == ">"
            if depth == 0 and ch == ">":
                rest = s[i + 1:]
                return "(" not in rest.split("=")[0]   # not a function answering a std::function
        return False
    m = re.match(r"([A-Za-z_]\w*)\s+[A-Za-z_]\w*\s*(?:=.*|\{.*\})?$", s, re.S)
    return bool(m) and m.group(1) in aliases


def bags_of(text, aliases):
    for m in CLASS_RE.finditer(text):
        open_at = m.end() - 1
        body = text[open_at + 1:matching_brace(text, open_at)]
        n = sum(1 for s in top_level(body) if is_callback_member(s, aliases))
        if n:
            yield m.group(1), n


def without_template_arguments(text):
    """The text with every <...> emptied: a std::function<void()> type has no call in it."""
    out, depth = [], 0
    for ch in text:
        if ch == "<":
            if depth == 0:
                out.append("<")
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
            if depth == 0:
                out.append(">")
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def is_mutable_variable(stmt):
    s = " ".join(stmt.split())
    if not s or s.startswith(NOT_MUTABLE):
        return False
    head = without_template_arguments(s.split("=")[0].split("{")[0])
    if "(" in head or "operator" in head:
        return False   # a function declaration
    return re.match(r"(?:static\s+|inline\s+|thread_local\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]\**[A-Za-z_]\w*\s*$", head) is not None


def scopes(text):
    """Yields (kind, statement): kind 'ns' for namespace scope, 'fn' for statements in a function body."""
    stack, cur, i = [], [], 0
    while i < len(text):
        ch = text[i]
        if ch == "{":
            before = "".join(cur).strip()
            declared = re.search(r"[\w>\*&]\s+([A-Za-z_]\w*)\s*$", before)
            if declared and declared.group(1) not in ("else", "do", "try", "const", "noexcept", "override", "final"):
                declared = not re.search(r"\b(?:class|struct|union|enum|namespace)\b", before)
            if declared:
                end = matching_brace(text, i)   # a variable's braced initializer
                cur.append(text[i:end + 1])
                i = end + 1
                continue
            if re.search(r"(?:^|\s)namespace(?:\s+[\w:]+)?\s*$", before) or re.search(r'extern\s+""\s*$', before):
                stack.append("ns")
            elif stack and stack[-1] == "fn" or re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?$", before):
                stack.append("fn")
            elif re.search(r"\b(?:class|struct|union|enum)\b", before):
                stack.append("class")
            elif stack and stack[-1] == "fn":
                stack.append("fn")
            else:
                # an initializer: skip to its end as part of the statement
                end = matching_brace(text, i)
                cur.append(text[i:end + 1])
                i = end + 1
                continue
            cur = []
        elif ch == "}":
            if stack:
                stack.pop()
            cur = []
        elif ch == ";":
            kind = "ns" if all(k == "ns" for k in stack) else ("fn" if stack and stack[-1] == "fn" else "")
            if kind:
                yield kind, "".join(cur).strip()
            cur = []
        else:
            cur.append(ch)
        i += 1


def files_of(root):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "tests")
        files += [os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith((".h", ".cpp"))]
    return files


def count(root, texts, aliases):
    bags, statics, globals_, shared = [], [], [], []
    for path, text in texts.items():
        if not (path == root or path.startswith(root.rstrip("/") + "/")):
            continue
        bags += [(n, bag, path) for bag, n in bags_of(text, aliases)]
        for kind, stmt in scopes(text):
            s = " ".join(stmt.split())
            if kind == "fn" and s.startswith("static ") and is_mutable_variable(s):
                statics.append(f"{path}: {s}")
            elif kind == "ns" and is_mutable_variable(s):
                globals_.append(f"{path}: {s}")
        if path.endswith(".h"):
            shared += [f"{path}: {m.group(0)}" for m in SHARED_RE.finditer(text)]
    return bags, statics, globals_, shared


def main():
    texts = {}
    for root in ROOTS:
        for path in files_of(root):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts[path] = strip_comments(f.read())
    aliases = {m.group(1) for t in texts.values() for m in ALIAS_RE.finditer(t)}

    summary = []
    for root in ROOTS:
        bags, statics, globals_, shared = count(root, texts, aliases)
        print(f"std::function members per class/struct in {root}/ (tests excluded):")
        for n, bag, path in sorted(bags, key=lambda b: (-b[0], b[1])):
            print(f"  {n:3d}  {bag:32s} {path}")
        print(f"  total: {sum(b[0] for b in bags)} slots in {len(bags)} classes")
        print(f"function-local mutable statics: {len(statics)}")
        for s in statics:
            print(f"    {s}")
        print(f"namespace-scope mutable variables: {len(globals_)}")
        for g in globals_:
            print(f"    {g}")
        print(f"process-wide accessors: {len(shared)}")
        for a in shared:
            print(f"    {a}")
        print()
        summary.append((root, sum(b[0] for b in bags), len(statics), len(globals_), len(shared)))

    print(f"{'folder':12s} {'slots':>6s} {'statics':>8s} {'globals':>8s} {'shared':>7s}")
    for root, slots, statics, globals_, shared in summary:
        print(f"{root:12s} {slots:6d} {statics:8d} {globals_:8d} {shared:7d}")


if __name__ == "__main__":
    main()
