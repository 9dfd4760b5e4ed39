// SPDX-License-Identifier: GPL-3.0-or-later
// bench_roundtrip IN OUT: the installer's edit of the print server's settings
// as one whole process, for timing beside the peer's (peer_roundtrip.py):
// load IN with NewConfig, put "serial.port" and "serial.additionalPorts"
// (both /tmp/printer), render the tree as Config::Save does (RenderForSave,
// compared with IN) and write it to OUT. OUT is written plainly, without the
// backup copy and the flush to disk of Config::Save, as the peer writes its
// output; a rendering that is IN unchanged writes IN.
//
// Exit status 0 on success, 1 with a message on any failure, 2 for a usage
// error.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/lib/file.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "pkg/config/yaml/config.h"
#include "pkg/config/yaml/element.h"

namespace {

// The largest document measured: the 50 MB one, with room.
constexpr uint64_t kMaxDocument = uint64_t{64} << 20;

lib::Status RoundTrip(const std::string& in, const std::string& out) {
  std::unique_ptr<yaml::Config> c;
  // The library's cost, measured past the 16 MiB that a run of the
  // installer reads.
  if (lib::Status s = yaml::NewConfig(in, &c, kMaxDocument); !s.ok()) return s;
  if (lib::Status s = c->SetParam("serial.port", c->tree.Text("/tmp/printer")); !s.ok()) {
    return s;
  }
  if (lib::Status s = c->SetParamAsArray("serial.additionalPorts", "/tmp/printer"); !s.ok()) {
    return s;
  }
  std::string text;
  struct stat st;
  if (int err = lib::FstatAt(AT_FDCWD, in.c_str(), &st, 0)) return lib::SysError("stat", in, err);
  bool unchanged = false;
  uint64_t length = 0;
  if (lib::Status s = yaml::RenderForSave(c->tree, in, static_cast<size_t>(st.st_size), &text,
                                          &unchanged, &length);
      !s.ok()) {
    return s;
  }
  if (unchanged) {
    if (lib::Status s = lib::ReadFile(in, &text, lib::EntryFlags::kNone, kMaxDocument); !s.ok()) {
      return s;
    }
  }
  lib::UniqueFd fd;
  if (int err = lib::Open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd)) {
    return lib::SysError("open", out, err);
  }
  if (int err = lib::WriteAll(fd.get(), text)) return lib::SysError("write", out, err);
  if (int err = fd.Close()) return lib::SysError("close", out, err);
  return lib::Status::OK();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_roundtrip IN OUT\n");
    return 2;
  }
  if (lib::Status s = RoundTrip(argv[1], argv[2]); !s.ok()) {
    std::fprintf(stderr, "bench_roundtrip: %s\n", s.text().c_str());
    return 1;
  }
  return 0;
}
