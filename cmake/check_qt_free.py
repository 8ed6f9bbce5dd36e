#!/usr/bin/env python3
"""Fails when any of the given programs or shared libraries loads Qt.

The web module and the service link the Qt-free platform and foundation
layers; a Qt library reaching them would drag a GUI toolkit into Apache's
workers and the daemon. Each file's whole load list (the dynamic loader's
answer through ldd, dependencies of dependencies included) is searched for a
libQt library. Prints every offender and exits 1 when there is one.
"""

import re
import subprocess
import sys

QT = re.compile(r"^\s*(libQt[^\s]*)", re.M)


def main():
    problems = []
    for path in sys.argv[1:]:
        run = subprocess.run(["ldd", path], capture_output=True, text=True)
        if run.returncode != 0:
            problems.append("%s: ldd failed: %s" % (path, run.stderr.strip()))
            continue
        for lib in QT.findall(run.stdout):
            problems.append("%s loads %s" % (path, lib))
    for p in problems:
        print("qt-free check: " + p)
    print("qt-free check: %d files looked at" % len(sys.argv[1:]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
