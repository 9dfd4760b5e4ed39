#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A FUSE file system that never answers, for the tests of a user who mounts
one in his home and links the installer's files into it.

  hangfs.py MNT READY

mounts at MNT (allow_other when /etc/fuse.conf allows it, so that root's
own calls reach it as well) and writes READY once it serves. Its root
directory answers; a lookup of any name in it never does, so whoever opens
or stats a path below MNT waits in the kernel for good, beyond the reach of
signals once the request is sent, until the file system ends. A lookup of a
name that begins with "kill" is the exception: the process that made it is
killed first, and the lookup then fails. Every lookup is counted, by name,
in READY's directory as lookup-NAME (one byte per lookup), so a test can
tell whether a path was reached at all.
"""

import errno
import os
import signal
import stat
import sys

import pyfuse3
import trio


class HangFS(pyfuse3.Operations):
    def __init__(self, log_dir):
        super().__init__()
        self.log_dir = log_dir

    async def getattr(self, inode, ctx=None):
        if inode != pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOENT)
        a = pyfuse3.EntryAttributes()
        a.st_ino = inode
        a.st_mode = stat.S_IFDIR | 0o755
        a.st_nlink = 2
        a.st_uid = os.getuid()
        a.st_gid = os.getgid()
        a.st_size = 0
        a.attr_timeout = 0
        a.entry_timeout = 0
        return a

    async def lookup(self, parent_inode, name, ctx=None):
        text = name.decode(errors="replace")
        with open(os.path.join(self.log_dir, "lookup-" + text.replace("/", "_")), "ab") as f:
            f.write(b".")
        if text.startswith("kill"):
            try:
                os.kill(ctx.pid, signal.SIGKILL)
            except OSError:
                pass
            raise pyfuse3.FUSEError(errno.ENOENT)
        await trio.sleep_forever()

    async def opendir(self, inode, ctx):
        return inode

    async def readdir(self, fh, start_id, token):
        return

    async def statfs(self, ctx):
        s = pyfuse3.StatvfsData()
        s.f_bsize = s.f_frsize = 4096
        s.f_namemax = 255
        return s


def main():
    mount, ready = sys.argv[1], sys.argv[2]
    options = set(pyfuse3.default_options)
    options.add("fsname=hangfs")
    try:
        with open("/etc/fuse.conf") as f:
            if any(line.strip() == "user_allow_other" for line in f):
                options.add("allow_other")
    except OSError:
        pass
    fs = HangFS(os.path.dirname(os.path.abspath(ready)))
    pyfuse3.init(fs, mount, options)
    with open(ready, "w") as f:
        f.write("%d\n" % os.getpid())
    try:
        trio.run(pyfuse3.main)
    finally:
        pyfuse3.close(unmount=False)


if __name__ == "__main__":
    main()
