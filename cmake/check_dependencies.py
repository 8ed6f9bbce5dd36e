#!/usr/bin/env python3
"""Checks that every folder's CMake names exactly the libraries it includes.

Reads the table that cmake/Quillmarch.cmake writes at generate time (one line
per checked target, tab-separated: kind, target, folder, component under
test, files, link libraries; lists inside a column are separated by "|"),
and maps every `#include "<folder>/..."` of a target's files to the
component that owns the folder (the longest matching component folder, so
platform/com/rpc is not platform/com). Then:

  library   the components it includes (itself aside) are exactly the
            project libraries it links, and each of them comes earlier in
            QM_FOLDERS (dependencies point down the layers);
  program   the components it includes are exactly those it links;
  test      every component it includes is linked by the test program, or
            is the component under test or one of that component's own
            dependencies.

Includes of repository files that belong to no component (a benchmark's
shared helper header) are followed.

A target of a Qt-free folder (the "qtfree" line: the layers linked into the
web module and the service) may neither include a Qt header nor reach a Qt
library through any chain of the project libraries it links.

Prints every violation and exits 1 when there is one.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
QT_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](Q[A-Za-z]+(?:/[^">]*)?)[">]', re.M)
QT_LIBRARY = re.compile(r"^Qt[0-9]*::|^Qt[0-9]*[A-Z]|(^|/)libQt")


def read_table(path):
    entries = []
    order = []
    qt_free = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw:
                continue
            cols = raw.split("\t")
            if cols[0] == "folders":
                order = [c for c in cols[1].split("|") if c]
                continue
            if cols[0] == "qtfree":
                qt_free = [c for c in (cols + [""])[1].split("|") if c]
                continue
            kind, target, folder, base, files, links = (cols + [""] * 6)[:6]
            links = [re.sub(r"::@.*$", "", l) for l in links.split("|") if l]
            entries.append(dict(kind=kind, target=target, folder=folder, base=base,
                                files=[p for p in files.split("|") if p], links=links))
    return order, qt_free, entries


def qt_chain(target, links_of, seen=None):
    """The chain of links from target to a Qt library, or None."""
    seen = set() if seen is None else seen
    if target in seen:
        return None
    seen.add(target)
    for link in links_of.get(target, []):
        if QT_LIBRARY.search(link):
            return [link]
        below = qt_chain(link, links_of, seen)
        if below:
            return [link] + below
    return None


def qt_includes(paths):
    """(file, header) for every Qt header the files include."""
    found = []
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        found += [(path, h) for h in QT_INCLUDE.findall(text)]
    return found


def includes_of(path, source_dir, owner_of, seen):
    """The component folders the file includes, with the file that includes
    each; repository headers owned by no component are followed."""
    found = {}
    if path in seen:
        return found
    seen.add(path)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return found
    for name in INCLUDE.findall(text):
        owner = owner_of(name)
        if owner:
            found.setdefault(owner, os.path.relpath(path, source_dir))
            continue
        local = os.path.join(source_dir, name)
        if os.path.isfile(local):
            for comp, where in includes_of(local, source_dir, owner_of, seen).items():
                found.setdefault(comp, where)
    return found


def main():
    if len(sys.argv) != 3:
        print("usage: check_dependencies.py <table> <source-dir>", file=sys.stderr)
        return 2
    order, qt_free, entries = read_table(sys.argv[1])
    source_dir = sys.argv[2]

    components = {e["folder"]: e["target"] for e in entries if e["kind"] == "library"}
    folder_of = {t: f for f, t in components.items()}
    links_of = {e["target"]: e["links"] for e in entries}
    by_length = sorted(components, key=len, reverse=True)
    rank = {folder: i for i, folder in enumerate(order)}

    def owner_of(include):
        for folder in by_length:
            if include.startswith(folder + "/"):
                return folder
        return None

    problems = []
    for e in entries:
        where = "%s (%s)" % (e["folder"], e["target"])
        if e["kind"] == "library" and e["target"] != e["folder"].replace("/", "_"):
            problems.append("%s: the target of a folder is named after it: %s"
                            % (where, e["folder"].replace("/", "_")))
        seen = set()
        used = {}
        for path in e["files"]:
            for comp, by in includes_of(path, source_dir, owner_of, seen).items():
                used.setdefault(comp, by)
        own = e["folder"] if e["kind"] == "library" else e["base"] and folder_of.get(e["base"])
        used.pop(own, None)
        linked = {folder_of[l] for l in e["links"] if l in folder_of}

        allowed = set(linked)
        if e["kind"] == "test" and e["base"] in links_of:
            allowed |= {folder_of[l] for l in links_of[e["base"]] if l in folder_of}
        for comp in sorted(set(used) - allowed):
            problems.append("%s: %s includes %s but %s is not declared"
                            % (where, used[comp], comp + "/...", components[comp]))
        if e["kind"] in ("library", "program"):
            for comp in sorted(linked - set(used)):
                problems.append("%s: declares %s but includes nothing of %s"
                                % (where, components[comp], comp))
        if e["kind"] == "library" and e["folder"] in rank:
            for comp in sorted(linked):
                if comp in rank and rank[comp] >= rank[e["folder"]]:
                    problems.append("%s: depends on %s, which comes later in QM_FOLDERS"
                                    % (where, comp))

    for e in entries:
        if e["folder"] not in qt_free:
            continue
        where = "%s (%s)" % (e["folder"], e["target"])
        chain = qt_chain(e["target"], links_of)
        if chain:
            problems.append("%s: Qt-free, but reaches Qt: %s"
                            % (where, " -> ".join([e["target"]] + chain)))
        for path, header in qt_includes(e["files"]):
            problems.append("%s: Qt-free, but %s includes <%s>"
                            % (where, os.path.relpath(path, source_dir), header))

    for p in problems:
        print("dependency check: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
