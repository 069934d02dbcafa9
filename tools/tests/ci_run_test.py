#!/usr/bin/env python3
"""The CI entry point on a bare machine: no make, no compiler, no sudo, run
as root. Stand-ins for dpkg-query and apt-get record what is installed (the
apt-get stand-in puts a recording make in place); .ci/run must install the
build's packages before it calls make.

Usage: ci_run_test.py <source dir>."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, stat.S_IRWXU)


def main():
    source = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    root = tempfile.mkdtemp(prefix="qn_ci_run_")
    try:
        tree, bin_dir, log = os.path.join(root, "tree"), os.path.join(root, "bin"), os.path.join(root, "calls.log")
        os.makedirs(os.path.join(tree, ".ci"))
        os.makedirs(os.path.join(tree, "tools"))
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(source, ".ci", "run"), os.path.join(tree, ".ci", "run"))
        shutil.copy(os.path.join(source, "tools", "deps.sh"), os.path.join(tree, "tools", "deps.sh"))
        # Only the shell's basic tools: no make, no compiler, no sudo.
        for tool in ("bash", "sh", "dirname", "grep", "cat", "chmod", "touch"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        script(os.path.join(bin_dir, "id"), 'echo 0')
        script(os.path.join(bin_dir, "dpkg-query"), 'test -e "%s/installed" || exit 1; echo "install ok installed"'
               % root)
        script(os.path.join(bin_dir, "apt-get"),
               'echo "apt-get $*" >> "%(log)s"\n'
               'case "$*" in *install*) printf \'#!/bin/sh\\necho "make $*" >> "%(log)s"\\n\' > "%(bin)s/make"; '
               'chmod 700 "%(bin)s/make"; touch "%(root)s/installed";; esac' % {"log": log, "bin": bin_dir, "root": root})
        env = {"PATH": bin_dir, "HOME": root}
        run = subprocess.run([os.path.join(bin_dir, "bash"), os.path.join(tree, ".ci", "run")], env=env,
                             cwd=root, capture_output=True, text=True, timeout=60)
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        check(run.returncode == 0, "the CI script runs on a bare machine: %d %s" % (run.returncode, run.stderr[-500:]))
        installs = [c for c in calls if c.startswith("apt-get") and " install " in c]
        check(len(installs) == 1 and all(" %s " % p in installs[0] + " " for p in ("make", "g++", "cmake")),
              "make, the compiler and cmake are installed: %r" % installs)
        makes = [c for c in calls if c.startswith("make")]
        check(makes[:1] == ["make test"] and calls.index(makes[0]) > calls.index(installs[0]) if makes and installs
              else False, "the README's test command runs after the installation: %r" % calls)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
