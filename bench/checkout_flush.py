#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How to put a fresh checkout on disk: syncfs on its file system, or a flush
of each entry (naively one after another, or with the write-back of every
file started first, as the installer does). Measured on ext4 (data=ordered)
on a loop device, the closest thing to the board's SD card here: for each
way the time, and what the device saw (flush requests, journal commits,
sectors written), each way on a fresh clone of the sample hardware
repository, ways alternated, with and without unrelated unflushed data on
the same file system.

Needs root; runs in a private mount namespace of its own and leaves nothing
behind.  Usage: bench/checkout_flush.py [ROUNDS]   (default 21)
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

libc = ctypes.CDLL(None, use_errno=True)
SYNC_FILE_RANGE_WRITE = 2
GIT_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "core.fsync", "GIT_CONFIG_VALUE_0": "none",
           "GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@b", "GIT_COMMITTER_NAME": "b",
           "GIT_COMMITTER_EMAIL": "b@b"}


def entries(top):
    out = []
    for d, _, files in os.walk(top, topdown=False):
        out += [os.path.join(d, f) for f in files if not os.path.islink(os.path.join(d, f))]
        out.append(d)
    return out


def per_entry(top):
    for p in entries(top):
        fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW)
        os.fsync(fd)
        os.close(fd)


def started_first(top):
    es = entries(top)
    for p in es:
        if not os.path.isdir(p):
            fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW)
            libc.sync_file_range(fd, ctypes.c_longlong(0), ctypes.c_longlong(0),
                                 SYNC_FILE_RANGE_WRITE)
            os.close(fd)
    per_entry(top)


def syncfs(top):
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    if libc.syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")
    os.close(fd)


def counters(dev):
    name = os.path.basename(dev)
    st = open("/sys/block/%s/stat" % name).read().split()
    jbd = [d for d in os.listdir("/proc/fs/jbd2") if d.startswith(name)][0]
    commits = int(open("/proc/fs/jbd2/%s/info" % jbd).read().split()[0])
    return int(st[15]), commits, int(st[6])


def median(v):
    return sorted(v)[len(v) // 2]


def bench(mnt, dev, repo, rounds, dirty_mb):
    ways = [("syncfs", syncfs), ("each entry", per_entry), ("each entry, write-back first",
                                                              started_first)]
    res = {w: [] for w, _ in ways}
    n = 0
    for r in range(rounds):
        for way, fn in ways[r % 3:] + ways[:r % 3]:
            dst = os.path.join(mnt, "checkout")
            shutil.rmtree(dst, ignore_errors=True)
            libc.sync()
            subprocess.run(["git", "clone", "-q", repo, dst], check=True, env=GIT_ENV)
            n = len(entries(dst))
            if dirty_mb:
                with open(os.path.join(mnt, "other"), "wb") as f:
                    f.write(os.urandom(dirty_mb << 20))
            a = counters(dev)
            t = time.perf_counter()
            fn(dst)
            t = time.perf_counter() - t
            b = counters(dev)
            res[way].append((t, b[0] - a[0], b[1] - a[1], b[2] - a[2]))
            if dirty_mb:
                os.unlink(os.path.join(mnt, "other"))
    for way, v in res.items():
        print("| %s | %d | %s | %.2f ms | %d | %d | %d |" % (
            way, n, "%d MiB" % dirty_mb if dirty_mb else "none", median([x[0] for x in v]) * 1e3,
            median([x[1] for x in v]), median([x[2] for x in v]), median([x[3] for x in v])))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    if os.environ.get("CHECKOUT_FLUSH_INSIDE") != "1":
        env = dict(os.environ, CHECKOUT_FLUSH_INSIDE="1")
        sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__), str(rounds)], env=env).returncode)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "device", "hw",
                       "kv1-mini")
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "work")
        shutil.copytree(src, work)
        for args in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-qm", "hw"]):
            subprocess.run(["git", "-C", work] + args, check=True, env=GIT_ENV)
        repo = os.path.join(tmp, "repo.git")
        subprocess.run(["git", "clone", "-q", "--bare", work, repo], check=True, env=GIT_ENV)
        img, mnt = os.path.join(tmp, "ext4.img"), os.path.join(tmp, "mnt")
        os.mkdir(mnt)
        subprocess.run(["truncate", "-s", "256M", img], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", img], check=True)
        dev = subprocess.run(["losetup", "--find", "--show", img], check=True,
                             capture_output=True, text=True).stdout.strip()
        try:
            subprocess.run(["mount", "-o", "data=ordered", dev, mnt], check=True)
            try:
                print("| way | entries | other unflushed data | time (median) | device flushes"
                      " | journal commits | sectors written |")
                print("|---|---|---|---|---|---|---|")
                for dirty in (0, 16):
                    bench(mnt, dev, repo, rounds, dirty)
            finally:
                subprocess.run(["umount", mnt], check=True)
        finally:
            subprocess.run(["losetup", "-d", dev], check=True)


if __name__ == "__main__":
    main()
