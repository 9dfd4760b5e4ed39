#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A FUSE file system for the crash tests: it keeps what was flushed apart
from what was only written, and can cut the power after the N-th operation.

What it models, and why. The board keeps its home on ext4 with data=ordered
on an SD card, which holds what was flushed, not what was written. This file
system assumes no more than such a disk promises to a program that does not
rely on ext4's heuristics (the flush of a file's data on a rename over it,
or the journal committing every change at the next flush of anything):

  - A regular file's bytes and size reach the disk only when the file is
    flushed (fsync or fdatasync on it). Until then a power cut takes them
    back to the last flushed state; a file that was never flushed has no
    bytes (delayed allocation: the entry may survive, the data not).
  - A directory's entries (new names, renames, removals, links) reach the
    disk only when that directory is flushed; the flush puts all its current
    entries there at once, together with the owner, mode and kind of every
    entry's inode (journalled metadata), but not the bytes of a file or the
    entries of a subdirectory, which need flushes of their own. A symbolic
    link's target is stored with its entry.
  - A rename between two directories is one journal transaction: flushing
    either directory flushes the other one too, so that the entry is never
    on disk in both or in neither.
  - A power cut keeps exactly what was flushed; what is on disk is then
    whatever the root directory reaches.

Operations that change something are counted in the order the kernel
passes them on: create, mknod, mkdir, symlink, link, unlink, rmdir, rename,
write, setattr, fsync and fsyncdir. With --cut-after N the power goes after
the N-th: every later request fails with EIO, as the processes that made
them would have died.

  crashfs.py serve --from DIR --mount MNT [--cut-after N] [--ops FILE]
                   [--durable DIR] [--live DIR] [--ready FILE]

loads DIR as the disk's content (all of it flushed), mounts at MNT and
serves until MNT is unmounted; then writes what is on disk (--durable) and
what the programs saw (--live) as directory trees with owners and modes,
and one line per counted operation to --ops ("N NAME PATH").

  crashfs.py explore --installer CMD --workdir DIR --pristine DIR --mount MNT
                     --scratch DIR --results DIR [--every K]

runs the installer (CMD, in DIR, with the sandbox's clean environment) on
the crash file system mounted at MNT: once uncut from the pristine tree
(the first run) and once from what that left (the re-run), then again from
each with the power cut after the N-th operation, for the N of points()
below. After each cut it checks what is on disk and, for each state not
seen before, that a normal run from there ends as an uncut first run, or an
uncut first run and re-run, do. --results gets "points" (a line per cut:
phase, N, the operation, "ok" or what is wrong), "summary", the operations
of both uncut runs and the trees they left ("first", "rerun").
"""

import argparse
import errno
import os
import stat
import subprocess
import sys
import time

import pyfuse3
import trio

ROOT = pyfuse3.ROOT_INODE


class Node:
    __slots__ = ("kind", "mode", "uid", "gid", "data", "entries", "target", "mtime", "ctime",
                 "atime", "rdev", "nlink", "parent", "name")

    def __init__(self, kind, mode, uid, gid):
        self.kind = kind  # stat.S_IFREG, S_IFDIR, S_IFLNK, or another S_IF*
        self.mode = mode & 0o7777
        self.uid, self.gid = uid, gid
        self.data = bytearray()
        self.entries = {}
        self.target = b""
        self.mtime = self.ctime = self.atime = time.time_ns()
        self.rdev = 0
        self.nlink = 0
        self.parent, self.name = ROOT, b""


class Disk:
    """What is on disk for one inode: its kind and attributes, and the bytes
    or entries last flushed."""
    __slots__ = ("kind", "mode", "uid", "gid", "data", "entries", "target", "mtime", "rdev")

    def __init__(self, n, content):
        self.kind, self.mode, self.uid, self.gid = n.kind, n.mode, n.uid, n.gid
        self.mtime, self.rdev, self.target = n.mtime, n.rdev, n.target
        self.data = bytes(n.data) if content else b""
        self.entries = dict(n.entries) if content else {}


class CrashFS(pyfuse3.Operations):
    enable_writeback_cache = False

    def __init__(self, cut_after, ops_path):
        super().__init__()
        self.nodes = {}
        self.disk = {}
        self.next_ino = ROOT + 1
        self.handles = {}
        self.next_fh = 1
        self.count = 0
        self.cut_after = cut_after
        self.dead = False
        self.disk_at_cut = None
        self.pending = []  # cross-directory renames not yet on disk: (a, b)
        self.ops = open(ops_path, "w") if ops_path else None

    # ---- loading and writing trees ----

    def load(self, top):
        seen = {}

        def add(path, st, ino=None):
            n = Node(stat.S_IFMT(st.st_mode), st.st_mode, st.st_uid, st.st_gid)
            n.mtime, n.ctime, n.atime = st.st_mtime_ns, st.st_ctime_ns, st.st_atime_ns
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    n.data = bytearray(f.read())
            elif stat.S_ISLNK(st.st_mode):
                n.target = os.fsencode(os.readlink(path))
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                n.rdev = st.st_rdev
            if ino is None:
                ino = self.next_ino
                self.next_ino += 1
            self.nodes[ino] = n
            return ino

        def walk(path, ino):
            for name in sorted(os.listdir(path)):
                p = os.path.join(path, name)
                st = os.lstat(p)
                key = (st.st_dev, st.st_ino)
                if not stat.S_ISDIR(st.st_mode) and key in seen:
                    child = seen[key]
                else:
                    child = add(p, st)
                    seen[key] = child
                self.link_in(ino, os.fsencode(name), child)
                if stat.S_ISDIR(st.st_mode):
                    walk(p, child)

        add(top, os.lstat(top), ROOT)
        self.nodes[ROOT].nlink = 2
        walk(top, ROOT)
        for ino, n in self.nodes.items():
            self.disk[ino] = Disk(n, True)

    @staticmethod
    def write_tree(get, top):
        """Writes the tree that get(ino) describes below top, which exists."""
        made = {}

        def put(path, ino, d):
            if d.kind == stat.S_IFDIR:
                os.mkdir(path, 0o700)
                walk(path, ino)
            elif ino in made:
                os.link(made[ino], path)
                return
            elif d.kind == stat.S_IFREG:
                with open(path, "wb") as f:
                    f.write(d.data)
            elif d.kind == stat.S_IFLNK:
                os.symlink(d.target, path)
            elif d.kind == stat.S_IFIFO:
                os.mkfifo(path, 0o600)
            else:
                os.mknod(path, d.kind | 0o600, d.rdev)
            made[ino] = path
            attrs(path, d)

        def attrs(path, d):
            os.chown(path, d.uid, d.gid, follow_symlinks=False)
            if d.kind != stat.S_IFLNK:
                os.chmod(path, d.mode)
                os.utime(path, ns=(d.mtime, d.mtime))

        def walk(path, ino):
            d = get(ino)
            for name, child in sorted(d.entries.items()):
                put(os.path.join(os.fsencode(path), name), child, get(child))
            attrs(path, d)

        walk(top, ROOT)

    # ---- the model ----

    def path_of(self, ino):
        parts = []
        seen = 0
        if ino == ROOT:
            return ""
        while ino != ROOT and seen < 64:
            n = self.nodes[ino]
            parts.append(n.name.decode(errors="replace"))
            ino = n.parent
            seen += 1
        return "/" + "/".join(reversed(parts))

    def link_in(self, dir_ino, name, ino):
        self.nodes[dir_ino].entries[name] = ino
        n = self.nodes[ino]
        n.nlink += 1
        n.parent, n.name = dir_ino, name
        if n.kind == stat.S_IFDIR:
            n.nlink += 1
            self.nodes[dir_ino].nlink += 1

    def unlink_from(self, dir_ino, name):
        ino = self.nodes[dir_ino].entries.pop(name)
        n = self.nodes[ino]
        n.nlink -= 1
        if n.kind == stat.S_IFDIR:
            n.nlink -= 1
            self.nodes[dir_ino].nlink -= 1
        n.ctime = time.time_ns()
        return ino

    def begin(self, name, ino, extra=""):
        """Counts one changing operation; raises EIO once the power is cut."""
        if self.dead:
            raise pyfuse3.FUSEError(errno.EIO)
        self.count += 1
        if self.ops:
            self.ops.write("%d %s %s\n" % (self.count, name, (self.path_of(ino) + extra) or "/"))

    def end(self):
        if self.cut_after and self.count >= self.cut_after and not self.dead:
            self.dead = True
            self.disk_at_cut = {i: d for i, d in self.disk.items()}

    def alive(self):
        if self.dead:
            raise pyfuse3.FUSEError(errno.EIO)

    def flush_file(self, ino):
        self.disk[ino] = Disk(self.nodes[ino], True)

    def flush_dir(self, ino):
        todo = [ino]
        done = set()
        while todo:
            d = todo.pop()
            if d in done:
                continue
            done.add(d)
            n = self.nodes[d]
            self.disk[d] = Disk(n, True)
            for child in n.entries.values():
                if child not in self.disk:
                    self.disk[child] = Disk(self.nodes[child], False)
                else:
                    # The entry's metadata is journalled with the directory.
                    c, cd = self.nodes[child], self.disk[child]
                    cd.mode, cd.uid, cd.gid = c.mode, c.uid, c.gid
            keep = []
            for a, b in self.pending:
                if a == d or b == d:
                    todo.extend((a, b))
                else:
                    keep.append((a, b))
            self.pending = keep

    # ---- attributes ----

    def attr(self, ino):
        n = self.nodes[ino]
        a = pyfuse3.EntryAttributes()
        a.st_ino = ino
        a.generation = 0
        a.entry_timeout = 0
        a.attr_timeout = 0
        a.st_mode = n.kind | n.mode
        a.st_nlink = max(n.nlink, 1 if n.kind != stat.S_IFDIR else 2)
        a.st_uid, a.st_gid = n.uid, n.gid
        a.st_rdev = n.rdev
        a.st_size = len(n.data) if n.kind == stat.S_IFREG else (
            len(n.target) if n.kind == stat.S_IFLNK else 4096)
        a.st_blksize = 4096
        a.st_blocks = (a.st_size + 511) // 512
        a.st_atime_ns, a.st_mtime_ns, a.st_ctime_ns = n.atime, n.mtime, n.ctime
        return a

    def child(self, parent, name):
        ino = self.nodes[parent].entries.get(name)
        if ino is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return ino

    def new_node(self, parent, name, kind, mode, ctx):
        if name in self.nodes[parent].entries:
            raise pyfuse3.FUSEError(errno.EEXIST)
        n = Node(kind, mode, ctx.uid, ctx.gid)
        ino = self.next_ino
        self.next_ino += 1
        self.nodes[ino] = n
        self.link_in(parent, name, ino)
        self.nodes[parent].mtime = self.nodes[parent].ctime = time.time_ns()
        return ino

    # ---- requests ----

    async def lookup(self, parent_inode, name, ctx=None):
        self.alive()
        if name == b".":
            return self.attr(parent_inode)
        if name == b"..":
            return self.attr(self.nodes[parent_inode].parent)
        return self.attr(self.child(parent_inode, name))

    async def getattr(self, inode, ctx=None):
        self.alive()
        return self.attr(inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        self.begin("setattr", inode)
        n = self.nodes[inode]
        now = time.time_ns()
        if fields.update_size:
            size = attr.st_size
            if size < len(n.data):
                del n.data[size:]
            else:
                n.data.extend(b"\0" * (size - len(n.data)))
            n.mtime = now
        if fields.update_mode:
            n.mode = attr.st_mode & 0o7777
        if fields.update_uid:
            n.uid = attr.st_uid
        if fields.update_gid:
            n.gid = attr.st_gid
        if fields.update_atime:
            n.atime = attr.st_atime_ns
        if fields.update_mtime:
            n.mtime = attr.st_mtime_ns
        n.ctime = now
        self.end()
        return self.attr(inode)

    async def readlink(self, inode, ctx):
        self.alive()
        return self.nodes[inode].target

    async def mknod(self, parent_inode, name, mode, rdev, ctx):
        self.begin("mknod", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.new_node(parent_inode, name, stat.S_IFMT(mode), mode, ctx)
        self.nodes[ino].rdev = rdev
        self.end()
        return self.attr(ino)

    async def mkdir(self, parent_inode, name, mode, ctx):
        self.begin("mkdir", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.new_node(parent_inode, name, stat.S_IFDIR, mode, ctx)
        self.end()
        return self.attr(ino)

    async def symlink(self, parent_inode, name, target, ctx):
        self.begin("symlink", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.new_node(parent_inode, name, stat.S_IFLNK, 0o777, ctx)
        self.nodes[ino].target = target
        self.end()
        return self.attr(ino)

    async def link(self, inode, new_parent_inode, new_name, ctx):
        self.begin("link", new_parent_inode, "/" + new_name.decode(errors="replace"))
        if new_name in self.nodes[new_parent_inode].entries:
            raise pyfuse3.FUSEError(errno.EEXIST)
        self.link_in(new_parent_inode, new_name, inode)
        self.nodes[inode].ctime = time.time_ns()
        self.end()
        return self.attr(inode)

    async def unlink(self, parent_inode, name, ctx):
        self.begin("unlink", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.child(parent_inode, name)
        if self.nodes[ino].kind == stat.S_IFDIR:
            raise pyfuse3.FUSEError(errno.EISDIR)
        self.unlink_from(parent_inode, name)
        self.end()

    async def rmdir(self, parent_inode, name, ctx):
        self.begin("rmdir", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.child(parent_inode, name)
        if self.nodes[ino].kind != stat.S_IFDIR:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        if self.nodes[ino].entries:
            raise pyfuse3.FUSEError(errno.ENOTEMPTY)
        self.unlink_from(parent_inode, name)
        self.end()

    async def rename(self, parent_inode_old, name_old, parent_inode_new, name_new, flags, ctx):
        self.begin("rename", parent_inode_old, "/%s -> %s/%s" % (
            name_old.decode(errors="replace"), self.path_of(parent_inode_new),
            name_new.decode(errors="replace")))
        src = self.child(parent_inode_old, name_old)
        dst = self.nodes[parent_inode_new].entries.get(name_new)
        if flags & pyfuse3.RENAME_NOREPLACE and dst is not None:
            raise pyfuse3.FUSEError(errno.EEXIST)
        if flags & pyfuse3.RENAME_EXCHANGE:
            if dst is None:
                raise pyfuse3.FUSEError(errno.ENOENT)
            self.unlink_from(parent_inode_old, name_old)
            self.unlink_from(parent_inode_new, name_new)
            self.link_in(parent_inode_new, name_new, src)
            self.link_in(parent_inode_old, name_old, dst)
        else:
            if dst is not None:
                if self.nodes[dst].kind == stat.S_IFDIR:
                    if self.nodes[src].kind != stat.S_IFDIR:
                        raise pyfuse3.FUSEError(errno.EISDIR)
                    if self.nodes[dst].entries:
                        raise pyfuse3.FUSEError(errno.ENOTEMPTY)
                elif self.nodes[src].kind == stat.S_IFDIR:
                    raise pyfuse3.FUSEError(errno.ENOTDIR)
                if dst != src:
                    self.unlink_from(parent_inode_new, name_new)
            if dst != src:
                self.unlink_from(parent_inode_old, name_old)
                self.link_in(parent_inode_new, name_new, src)
        if parent_inode_old != parent_inode_new:
            self.pending.append((parent_inode_old, parent_inode_new))
        now = time.time_ns()
        for d in (parent_inode_old, parent_inode_new):
            self.nodes[d].mtime = self.nodes[d].ctime = now
        self.end()

    async def open(self, inode, flags, ctx):
        self.alive()
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = inode
        return pyfuse3.FileInfo(fh=fh)

    async def create(self, parent_inode, name, mode, flags, ctx):
        self.begin("create", parent_inode, "/" + name.decode(errors="replace"))
        ino = self.new_node(parent_inode, name, stat.S_IFREG, mode, ctx)
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = ino
        self.end()
        return pyfuse3.FileInfo(fh=fh), self.attr(ino)

    async def read(self, fh, off, size):
        self.alive()
        return bytes(self.nodes[self.handles[fh]].data[off:off + size])

    async def write(self, fh, off, buf):
        ino = self.handles[fh]
        self.begin("write", ino, " %d+%d" % (off, len(buf)))
        n = self.nodes[ino]
        if off > len(n.data):
            n.data.extend(b"\0" * (off - len(n.data)))
        n.data[off:off + len(buf)] = buf
        n.mtime = n.ctime = time.time_ns()
        self.end()
        return len(buf)

    async def flush(self, fh):
        pass

    async def release(self, fh):
        self.handles.pop(fh, None)

    async def fsync(self, fh, datasync):
        ino = self.handles[fh]
        self.begin("fsync", ino)
        self.flush_file(ino)
        self.end()

    async def opendir(self, inode, ctx):
        self.alive()
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = inode
        return fh

    async def readdir(self, fh, start_id, token):
        self.alive()
        ino = self.handles[fh]
        names = sorted(self.nodes[ino].entries.items())
        for i in range(start_id, len(names)):
            name, child = names[i]
            if not pyfuse3.readdir_reply(token, name, self.attr(child), i + 1):
                break

    async def releasedir(self, fh):
        self.handles.pop(fh, None)

    async def fsyncdir(self, fh, datasync):
        ino = self.handles[fh]
        self.begin("fsyncdir", ino)
        self.flush_dir(ino)
        self.end()

    async def statfs(self, ctx):
        s = pyfuse3.StatvfsData()
        s.f_bsize = s.f_frsize = 4096
        s.f_blocks = s.f_bfree = s.f_bavail = 1 << 20
        s.f_files = s.f_ffree = s.f_favail = 1 << 20
        s.f_namemax = 255
        return s


def serve(args):
    fs = CrashFS(args.cut_after, args.ops)
    fs.load(args.source)
    options = set(pyfuse3.default_options)
    options |= {"fsname=crashfs", "allow_other", "default_permissions", "suid", "dev"}
    pyfuse3.init(fs, args.mount, options)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%d\n" % os.getpid())
    try:
        trio.run(pyfuse3.main)
    finally:
        pyfuse3.close(unmount=False)
    if fs.ops:
        fs.ops.close()
    disk = fs.disk_at_cut if fs.disk_at_cut is not None else fs.disk
    if args.durable:
        os.makedirs(args.durable, exist_ok=True)
        CrashFS.write_tree(lambda i: disk[i], args.durable)
    if args.live:
        os.makedirs(args.live, exist_ok=True)
        CrashFS.write_tree(lambda i: fs.nodes[i], args.live)
    print("operations %d cut %s" % (fs.count, "yes" if fs.dead else "no"), file=sys.stderr)


# ---- the exploration: crash points of whole installer runs ----

RUN_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash",
           "LANG": "C.UTF-8"}
for _v in ("TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
    if _v in os.environ:
        RUN_ENV[_v] = os.environ[_v]

PI = "pi"
PCFG = "pi/printer.cfg"
TEMPLATE = "pi/.setup/cfg/home/pi/printer.cfg"
CFG = "pi/.octoprint/config.yaml"
BACKUP = CFG + ".backup"
HW = "pi/printer_hw"
# What differs between two checkouts of one commit: the index holds the
# files' times and inode numbers, the reflogs the time of the clone.
VARYING = ("pi/printer_hw/.git/index", "pi/printer_hw/.git/logs/")


def snapshot(top):
    """Every entry below top: relative path -> (type, uid, gid, mode, bytes or target)."""
    out = {}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, top)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    body = f.read()
            elif stat.S_ISLNK(st.st_mode):
                body = os.readlink(p).encode()
            else:
                body = b""
            out[rel] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, st.st_mode & 0o7777, body)
    return out


def comparable(snap):
    return {k: v for k, v in snap.items()
            if not any(k == x or (x.endswith("/") and k.startswith(x)) for x in VARYING)}


def body(snap, rel):
    e = snap.get(rel)
    return None if e is None or e[0] != stat.S_IFREG else e[4]


class Explorer:
    def __init__(self, args):
        self.a = args
        self.work = args.scratch
        self.runs = 0

    def mount_run(self, base, tag, cut=0):
        """Mounts base at the mount point, runs the installer once, unmounts;
        returns (durable dir, live dir, operations)."""
        d = os.path.join(self.work, tag)
        if os.path.exists(d):
            subprocess_run(["rm", "-rf", d])
        os.makedirs(d)
        ready = os.path.join(d, "ready")
        cmd = [sys.executable, os.path.abspath(__file__), "serve", "--from", base,
               "--mount", self.a.mount, "--ops", os.path.join(d, "ops"),
               "--durable", os.path.join(d, "durable"), "--ready", ready]
        if cut:
            cmd += ["--cut-after", str(cut)]
        else:
            cmd += ["--live", os.path.join(d, "live")]
        daemon = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(d, "daemon.err"), "w"))
        for _ in range(400):
            if os.path.exists(ready) or daemon.poll() is not None:
                break
            time.sleep(0.025)
        if not os.path.exists(ready):
            raise SystemExit("crashfs did not start: " + open(os.path.join(d, "daemon.err")).read())
        self.runs += 1
        with open(os.path.join(d, "log"), "w") as log:
            subprocess.run(self.a.installer, cwd=self.a.workdir, env=RUN_ENV, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, timeout=120, preexec_fn=lambda: os.umask(0o22))
        if subprocess.run(["umount", self.a.mount]).returncode != 0:
            subprocess.run(["umount", "-l", self.a.mount], check=True)
        daemon.wait(timeout=60)
        with open(os.path.join(d, "ops")) as f:
            ops = f.read().splitlines()
        return os.path.join(d, "durable"), os.path.join(d, "live"), ops

    def checkout_ok(self, top, ref):
        """printer_hw below top is a checkout like the reference one, and git
        finds it whole."""
        snap = comparable({k: v for k, v in snapshot(top).items() if k.startswith(HW + "/")})
        want = comparable({k: v for k, v in ref.items() if k.startswith(HW + "/")})
        if snap.keys() != want.keys():
            return "entries differ: %s" % sorted(set(snap) ^ set(want))[:5]
        for k in want:
            if snap[k][4] != want[k][4] or snap[k][0] != want[k][0]:
                return "content of %s differs" % k
        git = ["git", "-c", "safe.directory=*", "-C", os.path.join(top, HW)]
        for args in (["fsck", "--full", "--no-progress"], ["status", "--porcelain"]):
            r = subprocess.run(git + args, capture_output=True, env=RUN_ENV)
            if r.returncode != 0 or (args[0] == "status" and r.stdout):
                return "git %s: %s" % (args[0], (r.stdout + r.stderr).decode(errors="replace")[:200])
        return ""

    def check(self, base, crash, crash_dir, ref_first):
        """What must hold of the disk after a cut during a run on base."""
        bad = []
        p = body(crash, PCFG)
        if not (p == body(base, PCFG) or p == body(base, TEMPLATE) or
                (p is None and PCFG not in crash and PCFG not in base)):
            bad.append("printer.cfg is %r" % (p[:40] if p is not None else crash.get(PCFG)))
        c = body(crash, CFG)
        if c == body(base, CFG):
            pass
        elif c == body(ref_first, CFG):
            if body(crash, BACKUP) != body(base, CFG):
                bad.append("config.yaml is new, its backup is %r" % (body(crash, BACKUP) or b"")[:40])
        else:
            bad.append("config.yaml is %r" % (c[:40] if c is not None else None))
        if HW in crash:
            why = self.checkout_ok(crash_dir, ref_first)
            if why:
                bad.append("printer_hw: " + why)
        elif HW in base:
            bad.append("printer_hw is gone")
        return bad

    def explore(self):
        a = self.a
        out = open(os.path.join(a.results, "points"), "w")
        _, first_live, first_ops = self.mount_run(a.pristine, "ref-first")
        _, rerun_live, rerun_ops = self.mount_run(first_live, "ref-rerun")
        ref1 = snapshot(first_live)
        finals = [comparable(ref1), comparable(snapshot(rerun_live))]
        subprocess_run(["cp", "-a", first_live, os.path.join(a.results, "first")])
        subprocess_run(["cp", "-a", rerun_live, os.path.join(a.results, "rerun")])
        for phase, ops in (("first", first_ops), ("rerun", rerun_ops)):
            with open(os.path.join(a.results, phase + ".ops"), "w") as f:
                f.write("\n".join(ops) + "\n")
        states = {}
        failures = 0
        followups = 0
        for phase, base_dir, ops in (("first", a.pristine, first_ops),
                                     ("rerun", first_live, rerun_ops)):
            base = snapshot(base_dir)
            for n in points(ops, a.every):
                durable, _, _ = self.mount_run(base_dir, "cut", n)
                crash = snapshot(durable)
                key = repr(sorted(comparable(crash).items()))
                bad = self.check(base, crash, durable, ref1)
                if key not in states:
                    _, live, _ = self.mount_run(durable, "after")
                    final = comparable(snapshot(live))
                    followups += 1
                    if final not in finals:
                        diff = sorted(k for k in set(final) | set(finals[0])
                                      if final.get(k) != finals[0].get(k))
                        states[key] = ["the run after it ends elsewhere: %s" % diff[:6]]
                    else:
                        states[key] = []
                bad += states[key]
                failures += bool(bad)
                out.write("%s\t%d\t%s\t%s\n" % (phase, n, ops[n - 1].split(" ", 1)[1] if n <= len(ops) else "",
                                                 "ok" if not bad else "; ".join(bad)))
                out.flush()
        with open(os.path.join(a.results, "summary"), "w") as f:
            f.write("operations first %d rerun %d\n" % (len(first_ops), len(rerun_ops)))
            f.write("points %d states %d failures %d runs %d\n" % (
                sum(1 for _ in open(os.path.join(a.results, "points"))), len(states), failures,
                self.runs))


def points(ops, every):
    """The crash points to visit: all of them with every 1, otherwise every
    every-th operation, the last one, and each flush and rename. What is on
    disk changes only at a flush, so a cut right after each flush meets
    every state the disk can be left in."""
    n = len(ops)
    pick = set(range(1, n + 1, max(every, 1))) | {n}
    for i, line in enumerate(ops, 1):
        if line.split(" ")[1] in ("fsync", "fsyncdir", "rename"):
            pick.add(i)
    return sorted(pick)


def subprocess_run(argv):
    subprocess.run(argv, check=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--from", dest="source", required=True)
    s.add_argument("--mount", required=True)
    s.add_argument("--cut-after", type=int, default=0)
    s.add_argument("--ops")
    s.add_argument("--durable")
    s.add_argument("--live")
    s.add_argument("--ready")
    e = sub.add_parser("explore")
    e.add_argument("--installer", required=True)
    e.add_argument("--workdir", required=True)
    e.add_argument("--pristine", required=True)
    e.add_argument("--mount", required=True)
    e.add_argument("--scratch", required=True)
    e.add_argument("--results", required=True)
    e.add_argument("--every", type=int, default=1)
    args = p.parse_args()
    if args.cmd == "serve":
        serve(args)
    else:
        Explorer(args).explore()


if __name__ == "__main__":
    main()
