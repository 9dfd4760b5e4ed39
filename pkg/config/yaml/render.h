// The YAML writer: renders an Element in the installer's fixed layout.
//
// One document, no markers or comments; keys in byte order; 2-space
// indentation; a list stands at the column of its key, each item after
// "- "; empty containers as {} and []; null, true, false, decimal integers,
// shortest round-trip floats; text plain where that reads back as the same
// text, else double-quoted, or as a literal block when it holds line breaks.
// Points in time are written as RFC 3339 text and byte strings as lists of
// their byte values, so those two kinds (and "!!int" words, which come back
// as ordinary integers) change kind on a round trip; every other tree reads
// back equal to what was written.
//
// The walk keeps its own stack, so any depth renders.
#ifndef PKG_CONFIG_YAML_RENDER_H_
#define PKG_CONFIG_YAML_RENDER_H_

#include <string>

#include "internal/lib/status.h"
#include "pkg/config/yaml/element.h"

namespace yaml {

// Replaces *out (keeping its capacity) with the text of root, ending in a
// line feed. Every tree of the kinds of element.h renders; the Status is
// there for the callers' uniform error handling.
lib::Status Render(const Element& root, std::string* out);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_RENDER_H_
