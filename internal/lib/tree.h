// SPDX-License-Identifier: GPL-3.0-or-later
// Removal and flushing of a directory tree through descriptors alone, for
// trees that sit in a directory another user can rename entries in. Every
// subdirectory is opened from its parent's descriptor without following a
// symbolic link, and every entry is unlinked (or flushed) relative to the
// descriptor of the directory that holds it, so no path is ever resolved
// from the top again: a link met in the tree is removed itself, never
// followed, and a rename above the tree does not change what is removed. The
// walk stays on the tree's own file system. Errors read "remove PATH: text"
// (or "sync PATH: text" for the flush), PATH being the entry's path as the
// caller names the tree.
#ifndef INTERNAL_LIB_TREE_H_
#define INTERNAL_LIB_TREE_H_

#include <string>

#include "internal/lib/status.h"

namespace lib {

// Removes everything inside the directory open at fd (which stays), path
// naming that directory in errors. Stops at the first failure; what was
// removed before stays removed.
Status RemoveContents(int fd, const std::string& path);

// Removes the empty directory name inside dirfd, but only while that name
// still refers to the directory open at fd: when it was renamed meanwhile,
// whatever now has the name stays, and so does the directory. path names it
// in errors.
Status RemoveDirAt(int dirfd, const std::string& name, int fd, const std::string& path);

// Puts the directory open at fd and everything in it on stable storage: the
// data and attributes of every regular file, then every directory after what
// it holds, the one at fd last. Write-back of all files is started first and
// each is flushed after, so the file system can commit them together rather
// than one at a time. A symbolic link is not followed (its target is stored
// with its directory); other special files are left alone. path names the
// directory in errors. Stops at the first failure.
Status FlushTree(int fd, const std::string& path);

}  // namespace lib

#endif  // INTERNAL_LIB_TREE_H_
