// The YAML document handle: one settings file loaded into a tree, changed in
// memory by selector puts, and written back whole after a backup copy of the
// file as it then stands.
//
// A Config is complete once NewConfig returns it; only the puts change its
// tree, and it can be saved any number of times. Nothing is held open
// between calls. Every failure leaves the handle and its tree as they were.
#ifndef PKG_CONFIG_YAML_CONFIG_H_
#define PKG_CONFIG_YAML_CONFIG_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/lib/status.h"
#include "pkg/config/yaml/element.h"

namespace yaml {

class Config {
 public:
  std::string filename;  // as given to NewConfig; the backup is filename + ".backup"
  Element tree;          // always a mapping, empty for an empty document

  // Copies the file to its backup (a failed copy is ignored), then renders
  // the tree and writes it to filename. Returns the write's error unchanged;
  // a failed write leaves the file as it was.
  lib::Status Save();

  // Puts value at selector, keys joined by dots, empty keys skipped: absent
  // and null mappings on the way are created, the old value under the last
  // key is replaced whatever it was. Fails, changing nothing, when a value on
  // the way is neither a mapping nor null:
  //   "cannot use property selector on non map/struct types: KIND: property
  //   not found: KEY" (KIND string, bool, uint64, int64, float64, int, slice),
  //   or for a point in time "could not access struct field: property not
  //   found: KEY".
  lib::Status SetParam(std::string_view selector, Value value);

  // SetParam with a list holding the one text.
  lib::Status SetParamAsArray(std::string_view selector, std::string text);

 private:
  // Runs the copy through the shell; its outcome shows only as cp's own
  // message on standard error.
  void makeBackup();
  lib::Status doSave();
};

// Reads and loads filename. On success *out holds the new handle; on failure
// it is reset and the error of the read or of the YAML reader is returned
// unchanged.
lib::Status NewConfig(const std::string& filename, std::unique_ptr<Config>* out);

// The backup command for filename: cp, with both names quoted for the shell.
// A link planted at the backup path is replaced, never written through; a
// directory there makes the copy fail.
std::string BackupCommand(std::string_view filename);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_CONFIG_H_
