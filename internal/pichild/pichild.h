// SPDX-License-Identifier: GPL-3.0-or-later
// Pi's child of the run: the one process that is pi for good and reads,
// parses and writes what is pi's, and the whole protocol between it and
// root's installer. Each request has one row in one table (its work, the
// limits of its answer's fields, its time limit), an answer type with named
// fields, one encoder (the child's side) and one decoder (root's side,
// which checks every field as pi's input), and one typed call, so that no
// caller sees a field by its position. Root parses nothing of pi's beyond
// the frame and these decoders; what an answer says is pi's to forge, and
// root uses it only as the decoder lets it (see HACKING.md).
//
// The works themselves belong to the units above this one (the settings,
// the installer); they are passed in at the start as typed functions
// (Works), so that this unit depends on internal/lib alone.
#ifndef INTERNAL_PICHILD_PICHILD_H_
#define INTERNAL_PICHILD_PICHILD_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/lib/status.h"
#include "internal/pichild/child.h"

namespace pichild {

// pi, the working user, whose home holds the product settings file and
// whose files the installer reads and writes in his child.
inline constexpr uid_t kPiUid = 1000;
inline constexpr gid_t kPiGid = 1000;
// The address space of pi's child, which bounds what pi's input can make
// it take. It is chosen with the read limit (lib::kMaxFileSize, 16 MiB) so
// that every file within that limit loads: the worst shape, a one-line list
// of small numbers, peaks at about 17.8 bytes a byte, some 285 MiB for
// 16 MiB, and the rest is margin (a file of the print server's kind takes
// under 3 bytes a byte). Out of memory then cannot come from a file the
// run reads, only from a limit pi set lower on his own child; on a board of
// 1 GiB this stays well below what the kernel's OOM killer would step in
// for. See BENCHMARKS.md.
inline constexpr uint64_t kPiAddressSpace = uint64_t{384} << 20;
// How long the installer waits for an answer of pi's child, unless the work
// needs longer.
inline constexpr int kPiTimeLimitMs = 60'000;
// The OctoPrint step's: the backup's copy has its own minute, and loading,
// rendering and saving a settings file of the largest size takes a few
// seconds on a board.
inline constexpr int kOctoprintTimeLimitMs = 90'000;
// The longest error text an answer may carry.
inline constexpr size_t kMaxErrorText = 64 << 10;

// What pi's child can be asked for, in the order of the table's rows.
enum class Request : size_t {
  kProductSettings,
  kTemplate,
  kOctoprint,
  kCount,  // not a request: their number
};

// The product settings file as pi's child reads it.
struct ProductSettings {
  // Why the file could not be read or parsed ("" when it was); the record
  // then takes nothing.
  std::string error;
  int32_t log_level = 0;
  std::string backend_port;
  std::string configs_home;
};

// A template of the configs home, read by pi's child.
struct Template {
  // Why it could not be read ("" when it was).
  std::string error;
  std::string content;
};

// How the OctoPrint step ended in pi's child.
struct OctoprintStep {
  enum class Outcome {
    kChanged,  // the port is set and the file saved
    kRead,     // the file could not be read or loaded
    kChange,   // a setting could not be put
    kSave,     // the file could not be saved
  };
  Outcome outcome = Outcome::kChanged;
  // With kChange, the setting that could not be put: one of the two below.
  std::string selector;
  // The failure's text.
  std::string why;
};
inline constexpr char kPortSelector[] = "serial.port";
inline constexpr char kAdditionalPortsSelector[] = "serial.additionalPorts";

// The works, one a request, as the units above give them. Each runs in pi's
// child, as pi; a work that is not given (a test's child that needs only
// some) ends the child when it is asked for.
struct Works {
  // Reads and parses the product settings file at path.
  ProductSettings (*product_settings)(const std::string& path) = nullptr;
  // Reads the template at path.
  Template (*template_file)(const std::string& path) = nullptr;
  // The whole OctoPrint step: read, load, put, back up, render, save.
  OctoprintStep (*octoprint)() = nullptr;
};

// Starts child as pi (kPiUid, kPiGid, kPiAddressSpace), serving the table's
// requests with works. A failure here is the failure of every request.
void Start(Child* child, const Works& works);

// The typed calls: each asks child for its request and decodes the answer.
// The result is the child's failure ("process as uid 1000: ...", see
// Child::Ask), also for an answer the decoder refuses ("malformed
// answer"); on success *out holds the answer, whose texts are still pi's.
lib::Status ReadProductSettings(Child* child, const std::string& path, ProductSettings* out);
lib::Status ReadTemplate(Child* child, const std::string& path, Template* out);
lib::Status RunOctoprintStep(Child* child, OctoprintStep* out);

// The run's child of pi's: main starts it before the settings are read, and
// it ends once the last of its requests is done, or with the process.
extern Child GlobalPi;

}  // namespace pichild

#endif  // INTERNAL_PICHILD_PICHILD_H_
