// SPDX-License-Identifier: GPL-3.0-or-later
// The YAML writer: Render lays an Element out as the installer writes
// settings files. One document without markers or comments; keys in byte
// order; indentation of two; a list at its key's column, each item after
// "- "; {} and [] for empty containers; null, true and false, decimal
// integers, floats in the shortest form that reads back. Text is written
// plain unless that would read back as something else, here or in a YAML 1.1
// reader (scalar.h); then in double quotes, or as a literal block when it
// holds line breaks that a block keeps. Points in time are written as RFC
// 3339 text after "!!timestamp", so that they read back as points in time,
// here and in the Python reader; a list tagged "!!omap" or "!!pairs" keeps
// its tag while it holds one-key mappings only; byte strings are written as
// lists of their byte values. A kept scalar (Element::Kept) is written as it
// stands, and a key that begins with kTypedKey plain, without that byte.
// Every other tree reads back (load.h) equal to what was written, machine
// words as integers of the same value.
//
// The walk keeps its own stack, so depth does not matter. The text is made
// in pieces of a fixed size and handed to a sink as each piece fills, so a
// caller that compares or writes it need not hold it whole.
#ifndef PKG_CONFIG_YAML_RENDER_H_
#define PKG_CONFIG_YAML_RENDER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/lib/status.h"
#include "pkg/config/yaml/element.h"

namespace yaml {

// The most that one piece handed to a sink holds.
inline constexpr size_t kRenderChunk = 64 * 1024;

// Takes the text's pieces in order; a piece lives only for the call.
using RenderSink = std::function<void(std::string_view piece)>;

// Hands the text of root, ending in a line feed, to sink. Every tree of the
// kinds of element.h renders; the Status is there for the callers' uniform
// error handling.
lib::Status Render(const Element& root, const RenderSink& sink);

// Replaces *out (keeping its capacity) with the text of root, ending in a
// line feed. Every tree of the kinds of element.h renders; the Status is
// there for the callers' uniform error handling.
lib::Status Render(const Element& root, std::string* out);

// Appends s in double quotes, escaped as the writer escapes text.
void AppendDoubleQuoted(std::string_view s, std::string* out);

// True when s, written plain after a tag as a block value, reads back as s
// in this reader and the Python reader alike: printable ASCII, no tab,
// nothing that starts or ends a token there ("- ", ": ", "#", a leading
// indicator, a trailing ":"). A tag's text may come from a flow list, where
// "-" alone, say, is plain, or hold a break that is no line feed.
bool PlainAfterTag(std::string_view s);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_RENDER_H_
