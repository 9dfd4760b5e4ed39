#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads what strace saw of a whole run, for scripts/bench.

trace.py flushes --tag KEY=VALUE... TRACE
    TRACE is the output of strace -f -y -s 4096 -e trace=fsync,fdatasync,
    sync_file_range,sync,syncfs,rename,renameat,renameat2. Prints one JSON
    line: the flushes of the run, each a file flush or a directory flush
    (told apart by what the descriptor's path is once the run is over: the
    temporary file that was flushed has been renamed away, a directory is
    still there), the whole-file-system syncs, the files put in place by a
    rename, and whether each of those got exactly one flush of its new
    content and one of its directory, with no other flush in the run.
    Run it where the traced run ran, before anything else changes the files.

trace.py children [--tag KEY=VALUE]... TRACE FLOOR_TRACE
    Both are the output of strace -f -s 65536 -e trace=execve, of the
    installer and of its floor. Prints one JSON line with the TEXT of every
    successful exec of /bin/bash -c TEXT of the installer, in order, and
    whether the floor's are the same; exit status 1 when they are not. With
    strace -v the environment of each exec is compared too (as a set: the
    order of its entries changes nothing).

Only the standard library is used.
"""
import codecs
import json
import os
import re
import sys

LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
FD = r"(\d+|AT_FDCWD)(?:<((?:[^>\\]|\\.)*)>)?"
QUOTED = r'"((?:[^"\\]|\\.)*)"'
RENAME = re.compile(r"^" + FD + r", " + QUOTED + r", " + FD + r", " + QUOTED)
RENAME_PLAIN = re.compile(r"^" + QUOTED + r", " + QUOTED)
FLUSH_FD = re.compile(r"^" + FD)
UNFINISHED = re.compile(r"^(\d+)\s+(.*?) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$", re.S)
EXEC = re.compile(r'^"/bin/bash", \["/bin/bash", "-c", ' + QUOTED + r"\](?:, \[(.*)\])?")
ENV_ENTRY = re.compile(QUOTED)


def unescape(text):
    """strace's C-style escapes (\\", \\\\, \\n, \\xNN, octal) back to text."""
    return codecs.decode(text.encode("latin-1"), "unicode_escape").encode("latin-1").decode(
        "utf-8", "replace")


def joined_lines(f):
    """The trace's lines with each call that strace cut in two (another
    traced process made a call meanwhile: "PID NAME(ARGS <unfinished ...>"
    and later "PID <... NAME resumed>REST") put together again, in the
    place of its end."""
    pending = {}
    for line in f:
        m = UNFINISHED.match(line)
        if m:
            pending[m.group(1)] = m.group(2)
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            yield m.group(1) + " " + pending.pop(m.group(1)) + m.group(3)
            continue
        yield line


def calls(path):
    with open(path, encoding="latin-1") as f:
        for line in joined_lines(f):
            m = LINE.match(line)
            if m and m.group(4) != "-1":
                yield m.group(2), m.group(3)


def joined(dirpath, name):
    if name.startswith("/") or not dirpath:
        return os.path.normpath(name)
    return os.path.normpath(os.path.join(dirpath, name))


def flushes(path, tags):
    file_flushes, dir_flushes, whole, renames = [], [], [], []
    for name, args in calls(path):
        if name in ("fsync", "fdatasync", "sync_file_range"):
            m = FLUSH_FD.match(args)
            where = unescape(m.group(2)) if m and m.group(2) else "?"
            (dir_flushes if os.path.isdir(where) else file_flushes).append(where)
        elif name in ("sync", "syncfs"):
            whole.append(name)
        elif name in ("renameat", "renameat2"):
            m = RENAME.match(args)
            if m:
                src = joined(unescape(m.group(2) or ""), unescape(m.group(3)))
                dst = joined(unescape(m.group(5) or ""), unescape(m.group(6)))
                renames.append((src, dst))
        elif name == "rename":
            m = RENAME_PLAIN.match(args)
            if m:
                renames.append((joined("", unescape(m.group(1))), joined("", unescape(m.group(2)))))
    # Exactly one flush of each renamed file's content and one of its
    # directory per file renamed into it; for a replaced file whose backup
    # (NAME.backup beside it) is flushed before, one flush of the backup,
    # whose name the directory's flush after the rename covers; nothing else.
    dsts = [dst for _, dst in renames]
    backups = [p for p in file_flushes if p.endswith(".backup") and p[:-len(".backup")] in dsts]
    exact = (not whole and len(file_flushes) == len(dsts) + len(backups) and
             len(dir_flushes) == len(dsts) and len(set(backups)) == len(backups))
    for src, dst in renames:
        exact = exact and file_flushes.count(src) == 1
    for parent in {os.path.dirname(p) for p in dsts}:
        exact = exact and dir_flushes.count(parent) == sum(
            1 for p in dsts if os.path.dirname(p) == parent)
    line = {"bench": "flush"}
    line.update(tags)
    line.update({
        "file": len(file_flushes), "dir": len(dir_flushes), "whole": len(whole),
        "replaced": dsts, "backups": backups, "exact": exact,
        "calls": ["file " + p for p in file_flushes] + ["dir " + p for p in dir_flushes] + whole,
    })
    print(json.dumps(line))


def bash_execs(path):
    """(TEXT, environment or None) of each exec of /bin/bash -c TEXT."""
    execs = []
    for name, args in calls(path):
        if name == "execve":
            m = EXEC.match(args)
            if m:
                env = None
                if m.group(2) is not None:
                    env = sorted(unescape(e) for e in ENV_ENTRY.findall(m.group(2)))
                execs.append((unescape(m.group(1)), env))
    return execs


def children(path, floor_path, tags):
    ours, floor = bash_execs(path), bash_execs(floor_path)
    texts = [t for t, _ in ours]
    same_texts = texts == [t for t, _ in floor]
    differ = [t for (t, a), (_, b) in zip(ours, floor) if a != b] if same_texts else []
    line = {"bench": "children"}
    line.update(tags)
    line.update({"installer": texts, "floor": [t for t, _ in floor], "same": same_texts,
                 "environments": all(e is not None for _, e in ours + floor),
                 "other_environment": differ})
    print(json.dumps(line))
    return 0 if same_texts and not differ else 1


def main():
    args = sys.argv[1:]
    mode, rest = (args[0], args[1:]) if args else ("", [])
    tags = {}
    while len(rest) > 1 and rest[0] == "--tag":
        key, _, value = rest[1].partition("=")
        tags[key] = value
        rest = rest[2:]
    if mode == "flushes" and len(rest) == 1:
        flushes(rest[0], tags)
        return 0
    if mode == "children" and len(rest) == 2:
        return children(rest[0], rest[1], tags)
    sys.stderr.write("usage: trace.py flushes [--tag KEY=VALUE]... TRACE\n"
                     "       trace.py children [--tag KEY=VALUE]... TRACE FLOOR_TRACE\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
