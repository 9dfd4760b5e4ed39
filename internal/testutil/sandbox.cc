// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "git_host.h"
#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"

// Runs a command on a made-up board and brings back what it left behind. A Device collects files,
// repositories and options in memory, through chained calls or from a directory with Load. Launch
// writes them into a temporary directory, has bash run sandbox.sh on it, and reads the exit
// status, the outputs and the listed files into a RunResult. Owners and modes travel beside the
// files in a text file called modes, in the form that Load reads too. A failure of the harness
// goes to the result's error, apart from the command's own exit status.
extern char** environ;

namespace testutil {
namespace {

// Pads with zeros to at least width digits: 0755 with width 4 gives "0755", and 0 gives "0000".
std::string Octal(mode_t mode, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*o", width, static_cast<unsigned>(mode));
  return buf;
}

// Makes path a directory with exactly this mode. The chmod is needed because the umask cuts down
// what mkdir sets, and because a directory that exists already is accepted and gets the mode too.
// lstat does not follow links, so a symbolic link in the place is refused with ENOTDIR even when
// it leads to a directory.
lib::Status MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lib::SysError("mkdir", path, errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return lib::SysError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return lib::SysError("mkdir", path, ENOTDIR);
  if (chmod(path.c_str(), mode) != 0) return lib::SysError("chmod", path, errno);
  return lib::Status::OK();
}

// Makes every missing parent of path (which lies below base) with mode 0755.
lib::Status MakeParents(const std::string& base, const std::string& rel) {
  // rel begins with a slash, which the search from 1 skips. For "/a/b/c" this makes base/a and
  // base/a/b; the last component is left to the caller.
  for (size_t i = rel.find('/', 1); i != std::string::npos; i = rel.find('/', i + 1)) {
    lib::Status s = MakeDir(base + rel.substr(0, i), 0755);
    if (!s.ok()) return s;
  }
  return lib::Status::OK();
}

// A relative path of plain names: no empty, "." or ".." component and no
// line feed.
bool PlainRelative(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\n') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part comes from two slashes in a row, as in "a//b".
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Accepts a path whose first component is one of kTops, the component being compared whole: "/etc"
// and "/etc/config" pass, "/etcetera" does not. The size is tested before path[0] is read, and
// PlainRelative keeps ".." from leading out of the top directory.
lib::Status CheckDevicePath(const std::string& path) {
  static const char* const kTops[] = {"etc", "home", "root", "tmp"};
  if (path.size() < 2 || path[0] != '/' || !PlainRelative(path.substr(1))) {
    return lib::Status::Error("bad device path: \"" + path + "\"");
  }
  std::string top = path.substr(
      1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
  for (const char* t : kTops) {
    if (top == t) return lib::Status::OK();
  }
  return lib::Status::Error("device path outside /etc, /home, /root and /tmp: " + path);
}

struct Listed {
  std::string rel;  // relative to the walked directory, no leading slash
  struct stat st;
};

// Lists everything below dir, parents before children, in name order.
lib::Status Walk(const std::string& dir, const std::string& rel, std::vector<Listed>* out) {
  std::string path = rel.empty() ? dir : dir + "/" + rel;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
  if (!d) return lib::SysError("open", path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // readdir gives names in no fixed order; sorting makes two walks of the same tree agree.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    Listed l;
    l.rel = rel.empty() ? n : rel + "/" + n;
    std::string p = dir + "/" + l.rel;
    if (lstat(p.c_str(), &l.st) != 0) return lib::SysError("lstat", p, errno);
    bool is_dir = S_ISDIR(l.st.st_mode);
    out->push_back(l);
    if (is_dir) {
      // The recursion gets the local l.rel and not the copy inside *out, since the vector may move
      // its elements while it grows.
      lib::Status s = Walk(dir, l.rel, out);
      if (!s.ok()) return s;
    }
  }
  return lib::Status::OK();
}

// Follows symbolic links. A missing path is simply false, which lets Load treat an absent part of
// a device as empty.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The checkout decides nothing but the executable bit.
mode_t CheckoutMode(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 0755;
  // A single execute bit is enough: 0640 becomes 0644, and 0744 becomes 0755.
  return (st.st_mode & 0111) != 0 ? 0755 : 0644;
}

// Takes digits of the base alone. The check comes before strtoul because that function also
// accepts leading blanks and a sign, and would turn "-1" into a huge number. base is 8 or 10.
bool ParseNumber(const std::string& s, int base, unsigned long* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > (base == 8 ? '7' : '9')) return false;
  }
  // strtoul reports overflow through errno and leaves it alone on success, so an old value has to
  // be cleared first.
  errno = 0;
  *out = std::strtoul(s.c_str(), nullptr, base);
  return errno == 0;
}

// Applies the lines of a modes file to files.
lib::Status ApplyModes(const std::string& text, Tree* files) {
  size_t lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string where = "modes line " + std::to_string(lineno) + ": ";
    std::vector<std::string> fields;
    size_t i = first;
    // Only the first four fields are split at blanks. After the loop i stands at the start of the
    // path, which is the rest of the line and may hold blanks itself.
    while (fields.size() < 4 && i < line.size()) {
      size_t j = line.find_first_of(" \t", i);
      if (j == std::string::npos) j = line.size();
      fields.push_back(line.substr(i, j - i));
      i = line.find_first_not_of(" \t", j);
      if (i == std::string::npos) i = line.size();
    }
    std::string path = line.substr(i);
    // The carriage return is dropped too, so a file with CRLF line ends reads the same.
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) {
      path.pop_back();
    }
    if (fields.size() < 4 || path.empty()) return lib::Status::Error(where + "too few fields");
    const std::string& type = fields[0];
    unsigned long mode = 0, uid = 0, gid = 0;
    // A link's mode is not read, and WriteDevice puts "-" there. For the other types three or four
    // octal digits are required, so the mode cannot go past 07777.
    if (type != "l" &&
        (fields[1].size() < 3 || fields[1].size() > 4 || !ParseNumber(fields[1], 8, &mode))) {
      return lib::Status::Error(where + "bad mode: " + fields[1]);
    }
    if (!ParseNumber(fields[2], 10, &uid) || !ParseNumber(fields[3], 10, &gid)) {
      return lib::Status::Error(where + "bad owner: " + fields[2] + " " + fields[3]);
    }
    lib::Status s = CheckDevicePath(path);
    if (!s.ok()) return lib::Status::Error(where + s.text());
    auto it = files->find(path);
    // A directory or FIFO may be named here without being in the tree, because git keeps neither
    // an empty directory nor a FIFO; the entry is then added. Files and links must exist already,
    // as a modes line has no place for their content or target.
    if (type == "d" || type == "p") {
      char t = type[0];
      if (it == files->end()) {
        Entry e;
        e.type = t;
        it = files->emplace(path, e).first;
      } else if (it->second.type != t) {
        // A line may change an entry's mode and owner but never its type.
        return lib::Status::Error(where + "not a " + (t == 'd' ? "directory" : "FIFO") + ": " +
                                  path);
      }
    } else if (type == "f" || type == "l") {
      if (it == files->end() || it->second.type != type[0]) {
        return lib::Status::Error(where + "no " + (type == "f" ? "regular file" : "symbolic link") +
                                  " " + path);
      }
    } else {
      return lib::Status::Error(where + "bad type: " + type);
    }
    if (type != "l") it->second.mode = static_cast<mode_t>(mode);
    it->second.uid = static_cast<uid_t>(uid);
    it->second.gid = static_cast<gid_t>(gid);
  }
  return lib::Status::OK();
}

// Runs argv with standard input from /dev/null and the two outputs into
// files; *status gets the wait status.
lib::Status Spawn(const std::vector<std::string>& argv, const std::string& out,
                  const std::string& err, int* status) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The array holds pointers into argv's strings, which live until the spawn returns; the cast
  // only meets the signature, as the strings are not written to.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return lib::Status::Error("fork/exec " + argv[0] + ": " + lib::ErrnoText(rc));
  // A signal can interrupt the wait while the child still runs; waiting again keeps it from being
  // left behind.
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return lib::SysError("wait", argv[0], errno);
  }
  return lib::Status::OK();
}

// The last line that is not empty, without its line feed: for "a\nb\n\n" end is 2 and start is 1,
// which gives "b". A text of line feeds alone gives "".
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The words that sandbox.sh gets after --git. The switch has no default, so that a compiler can
// warn of an enumerator without a word.
const char* GitServiceName(GitService g) {
  switch (g) {
    case GitService::kAuto:
      return "auto";
    case GitService::kOn:
      return "on";
    case GitService::kOff:
      return "off";
    case GitService::kStalled:
      return "stalled";
    case GitService::kRedirectToHttp:
      return "redirect-http";
  }
  return "auto";
}

std::string SandboxScript() { return SourceDir() + "/internal/testutil/sandbox.sh"; }

// Lays the device out below dir in the form sandbox.sh reads.
lib::Status WriteDevice(const Tree& files, const Tree& work,
                        const std::map<std::string, std::map<std::string, std::string>>& hw,
                        const std::string& dir) {
  lib::Status s = MakeDir(dir, 0755);
  if (s.ok()) s = MakeDir(dir + "/root", 0755);
  if (s.ok()) s = MakeDir(dir + "/work", 0755);
  if (s.ok()) s = MakeDir(dir + "/hw", 0755);
  if (!s.ok()) return s;
  std::string modes;
  const std::string root = dir + "/root";
  for (const auto& [path, e] : files) {
    s = CheckDevicePath(path);
    // A parent that is no entry of its own is made here but gets no modes line. If an entry lies
    // below another entry that is a symbolic link, the layout fails whichever comes first: MakeDir
    // refuses the link, or symlink finds the directory in its place.
    if (s.ok()) s = MakeParents(root, path);
    if (!s.ok()) return s;
    std::string p = root + path;
    switch (e.type) {
      case 'd':
        s = MakeDir(p, 0755);
        break;
      case 'f':
        s = WriteWhole(p, e.content, 0644);
        break;
      case 'l':
        if (symlink(e.target.c_str(), p.c_str()) != 0) s = lib::SysError("symlink", p, errno);
        break;
      case 'p':
        // The FIFO itself is made inside the sandbox, from the modes line.
        break;
      default:
        return lib::Status::Error(std::string("entry type '") + e.type +
                                  "' cannot be laid out: " + path);
    }
    if (!s.ok()) return s;
    // One line an entry, in the order that ApplyModes splits it. CheckDevicePath has refused line
    // feeds in the path, which would otherwise start a line of their own.
    modes += std::string(1, e.type) + " " + (e.type == 'l' ? "-" : Octal(e.mode & 07777, 4)) + " " +
             std::to_string(e.uid) + " " + std::to_string(e.gid) + " " + path + "\n";
  }
  s = WriteWhole(dir + "/modes", modes, 0644);
  if (!s.ok()) return s;
  for (const auto& [name, e] : work) {
    if (!PlainRelative(name)) return lib::Status::Error("bad working directory name: " + name);
    s = MakeParents(dir + "/work", "/" + name);
    // Working files have no line in modes, so their mode is handed to WriteWhole directly and
    // their owner is not passed on.
    if (s.ok()) s = WriteWhole(dir + "/work/" + name, e.content, e.mode & 07777);
    if (!s.ok()) return s;
  }
  for (const auto& [name, repo] : hw) {
    // The name is used as one path component; refusing a leading dot also rules out ".", ".." and
    // ".git".
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\n') != std::string::npos) {
      return lib::Status::Error("bad hardware repository name: \"" + name + "\"");
    }
    std::string base = dir + "/hw/" + name;
    s = MakeDir(base, 0755);
    if (!s.ok()) return s;
    for (const auto& [path, content] : repo) {
      // Git keeps its own data in .git at the top of a repository. The slash in the prefix lets
      // names such as .gitignore through.
      if (!PlainRelative(path) || path == ".git" || path.rfind(".git/", 0) == 0) {
        return lib::Status::Error("bad hardware repository path: " + name + ": " + path);
      }
      s = MakeParents(base, "/" + path);
      if (s.ok()) s = WriteWhole(base + "/" + path, content, 0644);
      if (!s.ok()) return s;
    }
  }
  return lib::Status::OK();
}

// Fills *r from the files in the result directory. On failure *r may be half filled, so Launch
// discards it and reports the error alone.
lib::Status ReadResult(const std::string& dir, RunResult* r) {
  std::string text;
  lib::Status s = ReadWhole(dir + "/status", &text);
  if (!s.ok()) return s;
  r->exit_status = std::atoi(text.c_str());
  // The mere presence of the file timed_out tells of a timeout; its content is not read.
  r->timed_out = access((dir + "/timed_out").c_str(), F_OK) == 0;
  s = ReadWhole(dir + "/stdout", &r->stdout_text);
  if (s.ok()) s = ReadWhole(dir + "/stderr", &r->stderr_text);
  if (s.ok()) s = ReadWhole(dir + "/manifest", &text);
  if (!s.ok()) return s;
  std::vector<std::string> fields;
  size_t pos = 0;
  // Fields end in a zero byte, which no path can contain, so a path with blanks or line feeds
  // comes through whole.
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) return lib::Status::Error("manifest: unterminated field");
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // An entry has six fields: type, uid, gid, mode, path and link target. Twelve fields are two
  // entries and thirteen are refused, which also keeps fields[i + 5] within the vector.
  if (fields.size() % 6 != 0) return lib::Status::Error("manifest: incomplete entry");
  for (size_t i = 0; i < fields.size(); i += 6) {
    Entry e;
    unsigned long uid, gid, mode;
    if (fields[i].size() != 1 || !ParseNumber(fields[i + 1], 10, &uid) ||
        !ParseNumber(fields[i + 2], 10, &gid) || !ParseNumber(fields[i + 3], 8, &mode)) {
      return lib::Status::Error("manifest: bad entry for " + fields[i + 4]);
    }
    e.type = fields[i][0];
    e.uid = static_cast<uid_t>(uid);
    e.gid = static_cast<gid_t>(gid);
    e.mode = static_cast<mode_t>(mode);
    const std::string& path = fields[i + 4];
    if (e.type == 'l') e.target = fields[i + 5];
    if (e.type == 'f') {
      // The manifest carries no content; a regular file's bytes lie below tree under its full
      // path.
      s = ReadWhole(dir + "/tree" + path, &e.content);
      if (!s.ok()) return s;
    }
    r->tree[path] = std::move(e);
  }
  return lib::Status::OK();
}

// True when the n characters from pos are digits and their number is at most max. The caller must
// have checked that s reaches to pos + n.
bool Digits(std::string_view s, size_t pos, size_t n, int max) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v <= max;
}

}  // namespace

// One line for a test to compare, such as "f 1000 1000 0600" or "l 0 0 -> /tmp/x". A link shows
// its target in place of a mode; for the others the set-id and sticky bits are included.
std::string Meta(const Entry& e) {
  std::string s =
      std::string(1, e.type) + " " + std::to_string(e.uid) + " " + std::to_string(e.gid);
  if (e.type == 'l') return s + " -> " + e.target;
  return s + " " + Octal(e.mode & 07777, 4);
}

// The pointer leads into this result's tree, so it must not outlive the result; nullptr when the
// snapshot has no such entry.
const Entry* RunResult::Find(const std::string& path) const {
  auto it = tree.find(path);
  return it == tree.end() ? nullptr : &it->second;
}

std::string RunResult::MetaOf(const std::string& path) const {
  const Entry* e = Find(path);
  return e == nullptr ? "missing" : Meta(*e);
}

// Reads the parts root, work, hw and modes, each of which may be absent. All is gathered in d and
// moved to *out at the end, so a failure leaves *out as it was.
lib::Status Device::Load(const std::string& dir, Device* out) {
  Device d;
  std::vector<Listed> listed;
  lib::Status s;
  if (IsDir(dir + "/root")) {
    s = Walk(dir + "/root", "", &listed);
    if (!s.ok()) return s;
  }
  for (const Listed& l : listed) {
    std::string path = "/" + l.rel;
    bool top = l.rel.find('/') == std::string::npos;
    // The top directories exist in the sandbox already, with their own modes.
    if (top && S_ISDIR(l.st.st_mode)) {
      // A top directory adds no entry, but its name is still checked, so a directory such as
      // root/var fails here.
      s = CheckDevicePath(path);
      if (!s.ok()) return s;
      continue;
    }
    std::string p = dir + "/root/" + l.rel;
    if (S_ISDIR(l.st.st_mode)) {
      d.Dir(path, CheckoutMode(l.st));
    } else if (S_ISREG(l.st.st_mode)) {
      std::string content;
      s = ReadWhole(p, &content);
      if (!s.ok()) return s;
      d.File(path, std::move(content), CheckoutMode(l.st));
    } else if (S_ISLNK(l.st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(l.st.st_size) + 1);
      // readlink adds no terminating zero, so the target's length is taken from n.
      ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) return lib::SysError("readlink", p, errno);
      d.Symlink(path, std::string(buf.data(), static_cast<size_t>(n)));
    } else if (S_ISFIFO(l.st.st_mode)) {
      d.Fifo(path);
    } else {
      return lib::Status::Error("unsupported entry in device: " + p);
    }
  }
  listed.clear();
  if (IsDir(dir + "/work")) {
    s = Walk(dir + "/work", "", &listed);
    if (!s.ok()) return s;
  }
  for (const Listed& l : listed) {
    // Directories are not recorded for working files: WriteDevice makes the parents that a file's
    // name needs, and an empty directory is lost.
    if (S_ISDIR(l.st.st_mode)) continue;
    if (!S_ISREG(l.st.st_mode)) return lib::Status::Error("not a regular file: work/" + l.rel);
    std::string content;
    s = ReadWhole(dir + "/work/" + l.rel, &content);
    if (!s.ok()) return s;
    d.WorkFile(l.rel, std::move(content), CheckoutMode(l.st));
  }
  listed.clear();
  if (IsDir(dir + "/hw")) {
    s = Walk(dir + "/hw", "", &listed);
    if (!s.ok()) return s;
  }
  for (const Listed& l : listed) {
    size_t slash = l.rel.find('/');
    if (slash == std::string::npos) {
      // The directory itself is recorded, so a repository without files still exists. A plain file
      // directly in hw is ignored.
      if (S_ISDIR(l.st.st_mode)) d.HwRepo(l.rel);
      continue;
    }
    if (S_ISDIR(l.st.st_mode)) continue;
    if (!S_ISREG(l.st.st_mode)) return lib::Status::Error("not a regular file: hw/" + l.rel);
    std::string content;
    s = ReadWhole(dir + "/hw/" + l.rel, &content);
    if (!s.ok()) return s;
    // For "testhw/macros/start.cfg" the repository is "testhw" and the path in it
    // "macros/start.cfg". The file's mode is not kept.
    d.HwFile(l.rel.substr(0, slash), l.rel.substr(slash + 1), std::move(content));
  }
  if (access((dir + "/modes").c_str(), F_OK) == 0) {
    std::string modes;
    s = ReadWhole(dir + "/modes", &modes);
    // This comes last because its lines refer to entries loaded above. It covers the files below
    // root alone.
    if (s.ok()) s = ApplyModes(modes, &d.files_);
    if (!s.ok()) return s;
  }
  *out = std::move(d);
  return lib::Status::OK();
}

lib::Status Device::LoadSample(Device* out) { return Load(SourceDir() + "/testdata/device", out); }

namespace {

Entry MakeEntry(char type, mode_t mode, uid_t uid, gid_t gid) {
  Entry e;
  e.type = type;
  e.mode = mode;
  e.uid = uid;
  e.gid = gid;
  return e;
}

}  // namespace

// Replaces whatever entry path had, of any type. The path is not checked here; a bad one comes out
// as the error of the run, from WriteDevice. The same holds for Dir, Symlink and Fifo.
Device& Device::File(const std::string& path, std::string content, mode_t mode, uid_t uid,
                     gid_t gid) {
  Entry e = MakeEntry('f', mode, uid, gid);
  e.content = std::move(content);
  files_[path] = std::move(e);
  return *this;
}

Device& Device::Dir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  files_[path] = MakeEntry('d', mode, uid, gid);
  return *this;
}

Device& Device::Symlink(const std::string& path, std::string target, uid_t uid, gid_t gid) {
  Entry e = MakeEntry('l', 0777, uid, gid);
  e.target = std::move(target);
  files_[path] = std::move(e);
  return *this;
}

Device& Device::Fifo(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  files_[path] = MakeEntry('p', mode, uid, gid);
  return *this;
}

Device& Device::Remove(const std::string& path) {
  for (auto it = files_.begin(); it != files_.end();) {
    // The added slash limits the match to what lies below path: removing /home/pi leaves /home/pi2
    // alone.
    if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return *this;
}

const Entry* Device::Find(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

Device& Device::WorkFile(const std::string& name, std::string content, mode_t mode) {
  Entry e;
  e.type = 'f';
  e.content = std::move(content);
  e.mode = mode;
  work_[name] = std::move(e);
  return *this;
}

Device& Device::RemoveWorkFile(const std::string& name) {
  work_.erase(name);
  return *this;
}

Device& Device::HwRepo(const std::string& name) {
  // Indexing creates an empty repository when there is none and leaves an existing one as it is.
  hw_[name];
  return *this;
}

Device& Device::HwFile(const std::string& name, const std::string& path, std::string content) {
  hw_[name][path] = std::move(content);
  return *this;
}

Device& Device::RemoveHwRepo(const std::string& name) {
  hw_.erase(name);
  return *this;
}

// Snippets add up in the order of the calls into one script. The line feed keeps the last line of
// one from running into the next. After works in the same way.
Device& Device::Setup(std::string snippet) {
  setup_ += snippet;
  setup_ += '\n';
  return *this;
}

Device& Device::After(std::string snippet) {
  after_ += snippet;
  after_ += '\n';
  return *this;
}

Device& Device::Git(GitService g) {
  git_ = g;
  return *this;
}

Device& Device::Cert(Certificate c) {
  cert_ = c;
  return *this;
}

Device& Device::Snapshot(const std::string& path) {
  snapshots_.push_back(path);
  return *this;
}

Device& Device::Env(const std::string& name, const std::string& value) {
  env_.push_back(name + "=" + value);
  return *this;
}

Device& Device::Timeout(int seconds) {
  timeout_ = seconds;
  return *this;
}

std::string InstallerBin() {
  const char* bin = getenv("INSTALLER_BIN");
  return bin == nullptr ? "" : bin;
}

// Splits at blanks and tabs, runs of them counting as one, and knows no quoting, so a word cannot
// contain a blank. Unset, empty or blank text gives no words.
std::vector<std::string> InstallerLauncher() {
  std::vector<std::string> words;
  const char* text = getenv("INSTALLER_LAUNCHER");
  if (text == nullptr) return words;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \t", start);
    words.emplace_back(rest.substr(start, end - start));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return words;
}

// Runs the installer with args. A missing or non-executable program is reported in the result's
// error before anything is laid out. The device is not changed, so it can run again, each time
// from a fresh layout.
RunResult Device::Run(const std::vector<std::string>& args, mode_t umask) const {
  const std::string installer = InstallerBin();
  const char* bin = installer.c_str();
  if (*bin == '\0') {
    RunResult r;
    r.error = lib::Status::Error("INSTALLER_BIN is not set");
    return r;
  }
  if (access(bin, X_OK) != 0) {
    RunResult r;
    r.error = lib::SysError("access", bin, errno);
    return r;
  }
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return Launch(InstallerLauncher(), argv, umask);
}

RunResult Device::RunCommand(const std::vector<std::string>& argv, mode_t umask) const {
  return Launch({}, argv, umask);
}

// The work behind Run and RunCommand: lay out, run, read back. The temporary directory belongs to
// this one call, so whatever the caller needs is copied into r before returning.
RunResult Device::Launch(const std::vector<std::string>& launcher,
                         const std::vector<std::string>& argv, mode_t umask) const {
  RunResult r;
  if (argv.empty()) {
    r.error = lib::Status::Error("no command");
    return r;
  }
  TempDir tmp;
  if (!tmp.status().ok()) {
    r.error = tmp.status();
    return r;
  }
  lib::Status s = WriteDevice(files_, work_, hw_, tmp.Path("device"));
  if (s.ok()) s = MakeDir(tmp.Path("result"), 0700);
  if (!s.ok()) {
    r.error = s;
    return r;
  }
  std::vector<std::string> cmd = {"/bin/bash",
                                  SandboxScript(),
                                  "--device",
                                  tmp.Path("device"),
                                  "--result",
                                  tmp.Path("result"),
                                  "--host",
                                  GitHost(),
                                  "--umask",
                                  Octal(umask & 0777, 4),
                                  "--timeout",
                                  std::to_string(timeout_),
                                  "--git",
                                  GitServiceName(git_),
                                  "--cert",
                                  cert_ == Certificate::kUntrusted   ? "untrusted"
                                  : cert_ == Certificate::kWrongHost ? "wrong-host"
                                                                     : "trusted"};
  if (!setup_.empty()) {
    s = WriteWhole(tmp.Path("setup.sh"), setup_, 0644);
    cmd.insert(cmd.end(), {"--setup", tmp.Path("setup.sh")});
  }
  // The s.ok() test keeps an error from writing setup.sh from being overwritten; both writes are
  // checked together below.
  if (s.ok() && !after_.empty()) {
    s = WriteWhole(tmp.Path("after.sh"), after_, 0644);
    cmd.insert(cmd.end(), {"--after", tmp.Path("after.sh")});
  }
  if (!s.ok()) {
    r.error = s;
    return r;
  }
  for (const std::string& p : {std::string("/home"), std::string("/etc/config")}) {
    cmd.insert(cmd.end(), {"--snapshot", p});
  }
  for (const std::string& p : snapshots_) cmd.insert(cmd.end(), {"--snapshot", p});
  for (const std::string& e : env_) cmd.insert(cmd.end(), {"--env", e});
  for (const std::string& w : launcher) cmd.insert(cmd.end(), {"--launcher", w});
  // Options end here, so arguments of the command that begin with a dash stay its own.
  cmd.push_back("--");
  cmd.insert(cmd.end(), argv.begin(), argv.end());

  int status = 0;
  s = Spawn(cmd, tmp.Path("sandbox.out"), tmp.Path("sandbox.err"), &status);
  // Both outputs are read before the status is judged, so a result that reports a failed sandbox
  // still carries its log.
  if (s.ok()) s = ReadWhole(tmp.Path("sandbox.out"), &r.hook_output);
  if (s.ok()) s = ReadWhole(tmp.Path("sandbox.err"), &r.sandbox_log);
  if (!s.ok()) {
    r.error = s;
    return r;
  }
  // This is the exit status of sandbox.sh, and anything but 0 means that the sandbox failed. How
  // the command itself ended comes from the status file, through ReadResult.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = LastLine(r.sandbox_log);
    if (why.empty()) {
      why = WIFEXITED(status) ? "sandbox.sh: exit status " + std::to_string(WEXITSTATUS(status))
                              : "sandbox.sh: signal " + std::to_string(WTERMSIG(status));
    }
    r.error = lib::Status::Error(why);
    return r;
  }
  s = ReadResult(tmp.Path("result"), &r);
  // A half-read result could pass for a real one, so just the error and the log are handed on.
  if (!s.ok()) {
    RunResult failed;
    failed.error = s;
    failed.sandbox_log = r.sandbox_log;
    return failed;
  }
  return r;
}

std::string GitHost() { return INSTALLER_GIT_HOST; }

std::string SourceDir() {
  const char* env = getenv("SOURCE_DIR");
  // An empty SOURCE_DIR counts as unset, and the path fixed at build time is used.
  if (env != nullptr && *env != '\0') return env;
  return TESTUTIL_SOURCE_DIR;
}

// Returns "" when the sandbox can be used, else a reason, for instance to skip a test with. The
// script is given to bash to read, so it needs to be readable but not executable.
std::string SandboxUnavailable() {
  std::string script = SandboxScript();
  if (access(script.c_str(), R_OK) != 0) return "sandbox script not found: " + script;
  TempDir tmp;
  if (!tmp.status().ok()) return tmp.status().text();
  int status = 0;
  lib::Status s =
      Spawn({"/bin/bash", script, "--check"}, tmp.Path("out"), tmp.Path("err"), &status);
  if (!s.ok()) return s.text();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string out;
  s = ReadWhole(tmp.Path("out"), &out);
  // With --check the reason is taken from standard output, whereas Launch takes it from standard
  // error.
  std::string why = LastLine(out);
  if (why.empty()) why = "the sandbox check failed";
  return "sandbox unavailable: " + why;
}

// The length is tested first, as the fixed positions below reach up to index 19. Second 60 passes,
// for a leap second, and day 31 passes in every month.
bool HasLogPrefix(std::string_view line) {
  // 2024/01/31 23:59:59 followed by a blank.
  if (line.size() < 20) return false;
  if (line[4] != '/' || line[7] != '/' || line[10] != ' ' || line[13] != ':' || line[16] != ':' ||
      line[19] != ' ') {
    return false;
  }
  if (!Digits(line, 0, 4, 9999) || !Digits(line, 5, 2, 12) || !Digits(line, 8, 2, 31) ||
      !Digits(line, 11, 2, 23) || !Digits(line, 14, 2, 59) || !Digits(line, 17, 2, 60)) {
    return false;
  }
  // Digits has no lower bound, so month 00 and day 00 are refused here.
  return line.substr(5, 2) != "00" && line.substr(8, 2) != "00";
}

// Removes at most one prefix from each line and copies the rest unchanged, line feeds included; a
// last line without one stays without. A line with no date and time is kept whole.
std::string StripLogPrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (HasLogPrefix(line)) line.remove_prefix(20);
    out.append(line);
    pos = next;
  }
  return out;
}

}  // namespace testutil
