// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmarks' input: generated settings documents of the print server's
// kind, at any size. A document is a block-style YAML mapping laid out as the
// print server writes its settings file (two-space indentation, list dashes
// at the column of their key): access control, API, appearance, serial,
// server, temperature profiles, terminal filters, system actions, controls,
// event subscriptions, and a plugins mapping that grows until the requested
// size is reached. Plugins hold many keys of every kind the loader meets in
// such files: plain, single- and double-quoted texts (escapes and non-ASCII
// letters included), literal block scalars, unsigned and signed integers,
// floating-point numbers, booleans, nulls, flow and block lists, lists of
// mappings and nested mappings. Keys stand in byte order, as the print
// server writes them, except in about one plugin in eight, whose keys are in
// no order, as after a hand edit.
//
// The text depends only on (size, seed), on every platform, so runs on
// different machines measure the same bytes. It always parses as YAML and
// always has a top-level serial mapping with port and additionalPorts.
#ifndef BENCH_DOCGEN_H_
#define BENCH_DOCGEN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// A settings document of at least size bytes: the fixed sections, then
// plugins until the text reaches size, then the rest. It overshoots size by
// at most one plugin (a few KiB).
std::string SettingsDocument(size_t size, uint64_t seed);

// The names of Document's styles.
inline constexpr const char* kStyles[] = {"settings", "dump", "anchors", "flowlist"};

// A document of at least size bytes in one of these styles, each with a
// top-level serial mapping holding port and additionalPorts:
//   settings  SettingsDocument;
//   dump      the print server's own dump of its settings (PyYAML's
//             safe_dump, block style): plugin sections, lists of small
//             mappings, long texts folded onto continuation lines;
//   anchors   dump, with a section of anchored defaults that every plugin
//             merges ("<<: *d3") and aliases ("profiles: *p5"), and every
//             plugin's endpoints anchored ("&e12"), some repeated later;
//   flowlist  one line, a flow list of small numbers ("[1,2,3,...]").
// Empty for any other style.
std::string Document(std::string_view style, size_t size, uint64_t seed);

}  // namespace bench

#endif  // BENCH_DOCGEN_H_
