// SPDX-License-Identifier: GPL-3.0-or-later
// The YAML document handle: a settings file loaded into a tree, changed in
// memory by selector puts, and written back whole after a backup copy of the
// file as it then stands, flushed to the disk before the file is replaced.
// A save whose rendering has the length of the file as last read or written
// and equals the file's bytes, compared piece by piece as the rendering is
// made and never held whole, leaves the file untouched (the backup is still
// made, not flushed). One whose
// rendering is longer than the read limit is refused before the backup. The
// handle keeps the tree, not the text it was read from.
//
// A Config is complete once NewConfig returns it and may be saved again and
// again; no descriptor outlives a call. A failure leaves the handle, its
// tree and the file as they were.
#ifndef PKG_CONFIG_YAML_CONFIG_H_
#define PKG_CONFIG_YAML_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/lib/file.h"
#include "internal/lib/status.h"
#include "pkg/config/yaml/element.h"

namespace yaml {

// The backup's copy runs at most this long.
inline constexpr int kBackupTimeLimitMs = 60'000;

class Config {
 public:
  std::string filename;  // as given to NewConfig; the backup is filename + ".backup"
  Element tree;          // always a mapping, empty for an empty document

  // Renders the tree and compares it with the file (RenderForSave); a
  // rendering longer than lib::kMaxFileSize fails with "write FILENAME: file
  // too large" and touches nothing; so does a file whose owner and group
  // this process could not give the new file (lib::CheckOwnerKept: not its
  // own, or of a group not its own). Otherwise copies the file to its backup
  // (a failed copy is ignored); then, unless the rendering was the file's
  // bytes, flushes the backup (a failed flush fails the save: "sync BACKUP:
  // text") and replaces filename with it. Returns the write's error
  // unchanged.
  lib::Status Save();

  // Puts value at selector, keys joined by dots, empty keys skipped: absent
  // and null mappings on the way are created, the old value under the last
  // key is replaced whatever it was. Fails, changing nothing, when a value on
  // the way is neither a mapping nor null:
  //   "cannot use property selector on non map/struct types: KIND: property
  //   not found: KEY" (KIND string, bool, uint64, int64, float64, int, slice),
  //   or for a point in time "could not access struct field: property not
  //   found: KEY".
  // value must live as long as the tree: made by the tree's builders
  // (tree.Text ...) or holding no storage. The mappings on the way are replaced by changed
  // copies, so a node that an alias shares elsewhere is left as it was.
  lib::Status SetParam(std::string_view selector, Value value);

  // SetParam with a list holding the one text.
  lib::Status SetParamAsArray(std::string_view selector, std::string_view text);

 private:
  // Runs the copy through the shell, isolated (lib::RunOptions): its outcome
  // shows only as cp's own message, relayed to standard error. True when the
  // copy succeeded.
  bool makeBackup();

  friend lib::Status NewConfig(const std::string& filename, std::unique_ptr<Config>* out,
                               uint64_t max);
  size_t size_ = 0;  // the length of the file as last read or written here
};

// Reads (at most max bytes: a run's read limit unless a benchmark measures
// past it) and loads filename. On success *out holds the new handle; on
// failure it is reset and the error of the read or of the YAML reader is
// returned unchanged.
lib::Status NewConfig(const std::string& filename, std::unique_ptr<Config>* out,
                      uint64_t max = lib::kMaxFileSize);

// What Config::Save does before the backup: renders tree and, while the
// file at filename has size bytes, the length last read or written, compares
// the rendering with it piece by piece, read through one descriptor that
// lib::ReadFile's rules open. *unchanged says whether the rendering is the
// file's bytes; *text is then empty, else it holds the whole rendering, made
// again when the first difference is past the first piece (the start found
// equal is never taken from the file). *length is the rendering's length
// either way. A file that cannot be read is taken as changed.
lib::Status RenderForSave(const Element& tree, const std::string& filename, size_t size,
                          std::string* text, bool* unchanged, uint64_t* length);

// The backup command for filename: cp, with both names quoted for the shell.
// A link planted at the backup path is replaced, never written through; a
// directory there makes the copy fail.
std::string BackupCommand(std::string_view filename);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_CONFIG_H_
