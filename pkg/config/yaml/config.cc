// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/config.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/file.h"
#include "internal/lib/quote.h"
#include "internal/lib/run.h"
#include "internal/lib/sys.h"
#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"

namespace yaml {
namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kText:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kUint:
      return "uint64";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kWord:
      return "int";
    case Kind::kSeq:
    case Kind::kBytes:
      return "slice";
    default:
      return "map";
  }
}

std::vector<std::string_view> SplitSelector(std::string_view selector) {
  std::vector<std::string_view> keys;
  while (!selector.empty()) {
    size_t dot = selector.find('.');
    std::string_view key = selector.substr(0, dot);
    if (!key.empty()) keys.push_back(key);
    if (dot == std::string_view::npos) break;
    selector.remove_prefix(dot + 1);
  }
  return keys;
}

// Room for a rendering of a file of size bytes: about as long as the file, or
// longer where aliases are written out in full and flow lists become block
// lists. Made at once, it spares the copies of a growing text and the moment
// of holding two of them (pages never written are not resident). Large
// pages, tried, made the save slower.
void MakeRoom(size_t size, std::string* text) { text->reserve(size + size / 2); }

}  // namespace

lib::Status RenderForSave(const Element& tree, const std::string& filename, size_t size,
                          std::string* text, bool* unchanged, uint64_t* length) {
  text->clear();
  *unchanged = false;
  *length = 0;
  lib::UniqueFd fd;
  struct stat file;
  bool comparing = lib::OpenForReading(filename, &fd).ok() && lib::Fstat(fd.get(), &file) == 0 &&
                   S_ISREG(file.st_mode) && static_cast<uint64_t>(file.st_size) == size;
  std::unique_ptr<char[]> file_piece;
  if (comparing) {
    file_piece.reset(new char[kRenderChunk]);
  } else {
    MakeRoom(size, text);
  }
  // The text to write is only ever what the writer made: a start found
  // equal is not taken from the file, which another writer may change in
  // place meanwhile. A difference in the first piece, the only one of a
  // file of the usual size, costs nothing; one further on costs a second
  // rendering.
  bool again = false;
  auto sink = [&](std::string_view piece) {
    bool first = *length == 0;
    *length += piece.size();
    if (comparing) {
      size_t got = 0;
      if (lib::ReadFull(fd.get(), file_piece.get(), piece.size(), &got) == 0 &&
          got == piece.size() && std::memcmp(file_piece.get(), piece.data(), got) == 0) {
        return;
      }
      comparing = false;
      again = !first;
      if (!again) MakeRoom(size, text);
    }
    if (!again) text->append(piece);
  };
  if (lib::Status rendered = Render(tree, sink); !rendered.ok()) return rendered;
  if (comparing) {
    // Every piece was found: the file must end where the rendering does.
    char more;
    size_t got = 0;
    if (*length == size && lib::ReadSome(fd.get(), &more, 1, &got) == 0 && got == 0) {
      *unchanged = true;
      return lib::Status::OK();
    }
    again = true;
  }
  if (again) return Render(tree, text);
  return lib::Status::OK();
}

std::string BackupCommand(std::string_view filename) {
  // --remove-destination unlinks whatever is at the backup path and creates
  // the file anew with O_EXCL, so a link planted there is not followed even
  // if it is planted again meanwhile; -T keeps a directory there from
  // receiving the copy; -P copies a link at the source as a link, not the
  // file it points to.
  std::string backup(filename);
  backup.append(".backup");
  return "cp -T -P --remove-destination -- " + lib::ShellQuote(filename) + " " +
         lib::ShellQuote(backup);
}

lib::Status NewConfig(const std::string& filename, std::unique_ptr<Config>* out, uint64_t max) {
  out->reset();
  std::string text;
  if (lib::Status st = lib::ReadFile(filename, &text, lib::EntryFlags::kNone, max); !st.ok()) {
    return st;
  }
  auto config = std::make_unique<Config>();
  if (lib::Status st = Load(text, &config->tree); !st.ok()) return st;
  config->filename = filename;
  // Only the length is kept: the text goes with this call, so that the tree
  // is never held beside two texts.
  config->size_ = text.size();
  *out = std::move(config);
  return lib::Status::OK();
}

lib::Status Config::Save() {
  std::string text;
  bool unchanged = false;
  uint64_t length = 0;
  if (lib::Status st = RenderForSave(tree, filename, size_, &text, &unchanged, &length); !st.ok()) {
    return st;
  }
  // What the next run could not read back is not written: the file and its
  // backup stay as they are.
  if (length > lib::kMaxFileSize) return lib::SysError("write", filename, EFBIG);
  // The new file gets the old one's owner and group, which only root can
  // give away: a file that this process could not give them is refused
  // before the backup, so that nothing is left behind.
  if (lib::Status st = lib::CheckOwnerKept(filename); !st.ok()) return st;
  bool backed_up = makeBackup();
  // Nothing changed: no write, no flush, the file keeps its inode.
  if (unchanged) return lib::Status::OK();
  // The backup reaches the disk before the file is replaced, so that a power
  // loss leaves the former content whole in one of the two; where that
  // cannot be made sure, the file is not replaced. The backup's name needs
  // no flush of its own: it is in the file's directory, which is flushed
  // after the rename, and a journalled file system keeps the two entries in
  // the order they were made.
  if (backed_up) {
    if (lib::Status st = lib::FlushFile(filename + ".backup"); !st.ok()) return st;
  }
  if (lib::Status st = lib::WriteFile(filename, text); !st.ok()) return st;
  size_ = text.size();
  return lib::Status::OK();
}

bool Config::makeBackup() {
  // The copy runs with the rights of the process that runs this step (pi's
  // child, for the print server's settings), and that user could stop it or
  // take it over: it gets no terminal of the caller's, and no more than a
  // minute (far more than a copy of a settings file takes), so that stopping
  // it cannot keep the caller waiting for ever.
  lib::RunOptions options;
  options.null_stdin = true;
  options.new_session = true;
  options.close_others = true;
  options.root_dir = true;
  options.env_keep = {"PATH=", "LANG=", "LC_"};
  options.relay_output = true;
  options.time_limit_ms = kBackupTimeLimitMs;
  return lib::Bash(BackupCommand(filename), options).ok();
}

lib::Status Config::SetParam(std::string_view selector, Value value) {
  std::vector<std::string_view> keys = SplitSelector(selector);
  if (keys.empty()) return lib::Status::OK();
  // Walk first, then change: the only failure is found before anything is
  // built. path[i] is the mapping under keys[0..i], or null where it is
  // absent or null and so is made anew.
  std::vector<Value> path;
  Mapping node = tree.map();
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const Value* next = node.Find(keys[i]);
    if (next == nullptr || next->is_null()) {
      path.resize(keys.size() - 1);
      break;
    }
    if (next->kind() == Kind::kMap) {
      path.push_back(*next);
      node = next->map();
      continue;
    }
    std::string inner = "property not found: " + std::string(keys[i + 1]);
    // A kept scalar is named by this reader's reading of it.
    if (next->read_kind() == Kind::kTime) {
      return lib::Status::Error("could not access struct field: " + inner);
    }
    return lib::Status::Error("cannot use property selector on non map/struct types: " +
                              std::string(KindName(next->read_kind())) + ": " + inner);
  }
  // Nodes may be shared (aliases), so each mapping on the way is replaced by
  // a changed copy, from the bottom up; only the root changes in place.
  for (size_t i = keys.size() - 1; i > 0; --i) {
    value = tree.MapWith(path[i - 1], keys[i], value);
  }
  tree.Set(keys[0], value);
  return lib::Status::OK();
}

lib::Status Config::SetParamAsArray(std::string_view selector, std::string_view text) {
  Value item = tree.Text(text);
  return SetParam(selector, tree.Seq({item}));
}

}  // namespace yaml
