// SPDX-License-Identifier: GPL-3.0-or-later
// The file helpers: read a file whole, replace one atomically, flush one,
// make directories, and create, check and change the entries of a directory
// through its descriptor. How an entry is taken (a link there followed or
// refused, a directory or a regular file) is one set of EntryFlags. Nothing
// here keeps state or logs. The one step that is tried again is an
// exclusive create under a random name (CreateExclusive), under a new name
// when the name is taken (at most kCreateTries names); every failure comes
// back as a Status, "op path: text".
//
// Paths with a NUL byte are refused ("open PATH: invalid argument") instead
// of being cut short by the kernel. A replaced file gets its new bytes in a
// temporary ".NAME.tmp-XXXXXXXXXXXX" beside it, which takes the final owner
// and mode, is flushed and renamed over the old name, after which the
// directory is flushed too ("sync DIR: ..." when that fails, after the new
// content is in place). Any earlier failure leaves the old file as it was
// and removes the temporary file; temporary files of this pattern left by a
// killed run, regular and owned by the caller, are removed before a replace.
#ifndef INTERNAL_LIB_FILE_H_
#define INTERNAL_LIB_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace lib {

// What a whole-file read takes at most unless told otherwise: far more than
// any settings file (they are kilobytes), and little enough that pi's child
// loads any file of this size within its address space, whatever its shape
// (see kPiAddressSpace in internal/pichild/pichild.h).
inline constexpr uint64_t kMaxFileSize = uint64_t{16} << 20;

// How a file helper takes the entry it names; the flags combine with |.
enum class EntryFlags : unsigned {
  // A regular file, and a symbolic link in the last component refused.
  kNone = 0,
  // A symbolic link in the last component is followed (for paths in root's
  // own area only).
  kFollowLinks = 1u << 0,
  // The entry must be a directory.
  kDirectory = 1u << 1,
};
constexpr EntryFlags operator|(EntryFlags a, EntryFlags b) {
  return static_cast<EntryFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
// Whether flags holds flag.
constexpr bool Has(EntryFlags flags, EntryFlags flag) {
  return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

// Whether path holds a NUL byte, which would end it early where the kernel
// reads it ("/etc/shadow\0/x" names /etc/shadow there): such a path is
// refused as an invalid argument.
bool HasNul(const std::string& path);

// The refusal that a path gets before any request or system call names it:
// "op PATH: invalid argument" for one with a NUL byte (the kernel would end
// it there), "op PATH: file name too long" for one of PATH_MAX bytes or
// more, which no call opens. OK otherwise.
Status CheckPath(std::string_view op, const std::string& path);

// The refusal of an entry that is neither a regular file nor a directory (a
// FIFO, a socket or a device, which could block or never end): "op PATH: not
// a regular file".
Status NotRegularFile(std::string_view op, const std::string& path);

// Splits a path into the directory that holds it and its last element: "a"
// gives "." and "a", "/a" gives "/" and "a", "/a/b" "/a" and "b".
void SplitPath(const std::string& path, std::string* dir, std::string* base);

// Names for entries created exclusively, which a killed run may leave
// behind: a prefix and this many random small hex digits.
inline constexpr size_t kRandomDigits = 12;
// *name becomes prefix and kRandomDigits random digits. 0, or the errno of
// the kernel's random source, when the digits come from the clock instead.
int RandomName(std::string_view prefix, std::string* name);
// Whether name is prefix and kRandomDigits small hex digits.
bool IsRandomName(std::string_view name, std::string_view prefix);

// Where the digits of CreateExclusive's names may come from.
enum class NameDigits {
  // The kernel's random source only: its failure fails the create.
  kRandom,
  // Digits from the clock where the random source fails: the name then only
  // has to be new, which the exclusive create itself ensures.
  kRandomOrClock,
};
// How many names CreateExclusive tries before it gives up.
inline constexpr int kCreateTries = 9;
// Creates a new entry named prefix and random digits (RandomName): create
// makes the entry of the name it is given exclusively (an open with O_EXCL,
// a mkdirat) and returns 0 or its errno, EEXIST when the name is taken,
// which tries the next name. *name holds the last name tried, or is empty
// when the random source failed under kRandom. 0 or the errno of the last
// try.
int CreateExclusive(std::string_view prefix, NameDigits digits,
                    const std::function<int(const char* name)>& create, std::string* name);

// Opens path for reading as ReadFile does: a symbolic link at path is
// refused unless flags has kFollowLinks, and so is an entry that is neither
// a regular file nor a directory ("open PATH: not a regular file"), without
// blocking on it; a directory is left to read(2) to refuse.
Status OpenForReading(const std::string& path, UniqueFd* fd, EntryFlags flags = EntryFlags::kNone);

// Reads the whole regular file at path into *out (empty on failure). A
// symbolic link at path is refused unless flags has kFollowLinks, and so is
// an entry that is neither a regular file nor a directory, without blocking
// on it. A file longer than max fails with "read PATH: file too large"
// before any memory is taken for it.
Status ReadFile(const std::string& path, std::string* out, EntryFlags flags = EntryFlags::kNone,
                uint64_t max = kMaxFileSize);

// Replaces the regular file at path by text. The owner and mode of a file
// already there stay as they were; a new one gets 0644 less the umask. A
// link at path, or anything else that is not a regular file, is refused and
// left alone.
Status WriteFile(const std::string& path, std::string_view text);

// Whether WriteFile could give a new file at path the owner and group of
// the one there, as only root may give a file away: unless this process is
// root, the owner must be its user and the group its own or one of its
// supplementary groups. A path that cannot be opened passes, for the write
// to report. Fails, naming both and what to do, with "chown PATH: owner
// USER (UID) and group GROUP (GID) cannot be kept by ME (MYUID); make it
// ME's own and of one of ME's groups (chown ME:MYGROUP PATH), then run
// again" (ids alone where the system has no name for them).
Status CheckOwnerKept(const std::string& path);

// Puts the regular file at path, its data and attributes, on stable
// storage. A symbolic link at path is refused, and so is a FIFO, a socket or
// a device ("open PATH: not a regular file"), without blocking on it.
Status FlushFile(const std::string& path);

// Creates path with all missing parents, each new one with mode less the
// umask, following links on the way (for paths in root's own area only). An
// existing directory is success; any other kind of entry there fails with
// "mkdir PATH: not a directory". With out, *out gets the directory open.
Status MkdirAll(const std::string& path, mode_t mode, UniqueFd* out = nullptr);

// Puts content at the entry name of directory dirfd (shown as path in
// errors) with exactly owner, group and mode. An entry that already holds
// exactly content, has owner and group and is writable by no one else keeps
// its inode and is only given the mode, through its own descriptor;
// otherwise it is replaced, so that a descriptor someone else opened for
// writing never reaches the result. A link there ("open
// PATH: too many levels of symbolic links"), a directory, anything else that
// is not a regular file, or a file with more than one link ("open PATH: too
// many links") is refused and left alone.
Status InstallFile(int dirfd, const std::string& name, const std::string& path,
                   std::string_view content, uid_t owner, gid_t group, mode_t mode);

// Opens the entry name of directory dirfd, shown as path in errors, to change
// its owner and mode through *fd. A symbolic link there is followed with
// kFollowLinks and refused otherwise ("too many levels of symbolic links").
// With kDirectory, anything but a directory is refused ("not a directory")
// without being opened, so a FIFO or a device never is; otherwise the entry
// must be a regular file with one link. Failures name "chown" with path, the
// first change that would have been made.
Status OpenEntry(int dirfd, const char* name, const std::string& path, EntryFlags flags,
                 UniqueFd* fd);

// Sets owner and group, then exactly mode, on the open entry fd; errors name
// "chown" or "chmod" with path.
Status ChangeOwnerAndMode(int fd, const std::string& path, uid_t owner, gid_t group, mode_t mode);

// OpenEntry and ChangeOwnerAndMode.
Status SetOwnerAndMode(int dirfd, const char* name, const std::string& path, uid_t owner,
                       gid_t group, mode_t mode, EntryFlags flags);

}  // namespace lib

#endif  // INTERNAL_LIB_FILE_H_
