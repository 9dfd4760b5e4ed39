// SPDX-License-Identifier: GPL-3.0-or-later
// The YAML reader: Load fills an Element from a document text by the
// installer's typing rules, reading the events of libyaml's parser.
//
// The first document whose value is not null is read, and it must be a
// mapping; later documents are parsed, so that a syntax error there still
// fails the load, but not kept. Plain scalars are typed by scalar.h, quoted
// and block scalars are text, keys are made text, a repeated key keeps its
// last value, an alias shares the node of its anchor (element.h), and the
// pairs that "<<" merges go before the mapping's own, which replace them,
// as the Python reader has it. The tags !!float, !!bool, !!binary and
// !!timestamp convert their text and fail the load on text they cannot
// convert; !!int gives the decimal value of its text clamped to the machine
// word, 0 for any other text; !!null gives null and !!str text; !!seq and
// !!set are refused; a list keeps an !!omap or !!pairs tag (element.h);
// other tags change nothing.
//
// The Python reader (PyYAML's safe loader, which reads the settings file
// after the installer) is the reference for what the writer must keep: a
// scalar that it reads otherwise than the writer would write this reader's
// reading of it becomes a kept scalar (Element::Kept) of its own text, plain
// (yes, 12:30, 2024-01-15, -.5, 0o17, beyond 64 bits; a bare "!" tag's text)
// or with its tag ("!!int 0x10", "!!binary ...", "!!timestamp" of a date or
// without a zone: scalar.h, TaggedReadsAlike); a key that it reads as
// something else than text is kTypedKey and its text (element.h). What it
// cannot read at all stays as this reader reads it.
//
// On success *out holds the document, or is empty when there is none. On
// failure *out is empty and the Status reads "[line:col] reason" (both from
// 1, the column in characters) followed by the lines around that place, each
// line after the first indented by four spaces; a merge of an undefined
// alias names the alias instead. Documents nested deeper than kMaxDepth, or
// whose aliases, written out in full as the writer writes them, would add
// more than ten nodes per node of the document plus 10,000, fail. Memory
// that runs out, libyaml's own included (a parser that cannot start, say),
// is std::bad_alloc, as for any allocation, for the caller to report.
#ifndef PKG_CONFIG_YAML_LOAD_H_
#define PKG_CONFIG_YAML_LOAD_H_

#include <cstddef>
#include <string_view>

#include "internal/lib/status.h"
#include "pkg/config/yaml/element.h"

namespace yaml {

// The deepest nesting of lists and mappings that a document may have, the
// root mapping counting as level 1.
inline constexpr size_t kMaxDepth = 1000;

// Reads text into *out. On success *out holds the first non-null document,
// empty when there is none; on failure *out is empty.
lib::Status Load(std::string_view text, Element* out);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_LOAD_H_
