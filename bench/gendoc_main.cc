// SPDX-License-Identifier: GPL-3.0-or-later
// bench_gendoc SIZE SEED OUT [STYLE]: writes the document of about SIZE
// bytes for SEED in STYLE (default settings; see docgen.h) to the file OUT.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/docgen.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_gendoc SIZE SEED OUT [STYLE]\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long long size = std::strtoull(argv[1], &end, 10);
  if (*end != '\0' || size == 0) {
    std::fprintf(stderr, "bench_gendoc: bad size: %s\n", argv[1]);
    return 2;
  }
  unsigned long long seed = std::strtoull(argv[2], &end, 10);
  if (*end != '\0') {
    std::fprintf(stderr, "bench_gendoc: bad seed: %s\n", argv[2]);
    return 2;
  }
  std::string doc =
      bench::Document(argc == 5 ? argv[4] : "settings", static_cast<size_t>(size), seed);
  if (doc.empty()) {
    std::fprintf(stderr, "bench_gendoc: unknown style: %s\n", argv[4]);
    return 2;
  }
  lib::UniqueFd fd;
  int err = lib::Open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd);
  if (err == 0) err = lib::WriteAll(fd.get(), doc);
  if (err == 0) err = fd.Close();
  if (err != 0) {
    std::fprintf(stderr, "bench_gendoc: write %s: %s\n", argv[3], lib::ErrnoText(err).c_str());
    return 1;
  }
  return 0;
}
