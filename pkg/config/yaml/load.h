// The YAML reader: turns a document text into an Element by the installer's
// typing rules, on the events of the libyaml parser.
//
// The first document whose value is not null is read; it must be a mapping.
// Plain scalars resolve to null, booleans, integers and floating-point
// numbers by the shared rules of scalar.h, everything else is text; keys are
// made text; a later duplicate key wins; aliases are copied; "<<" merges
// mappings in document order; "!!int", "!!float", "!!binary",
// "!!timestamp", "!!null" and "!!str" convert, "!!seq" and "!!set" are
// refused. Later documents are checked for syntax but not read.
//
// Errors are one Status whose text starts "[line:col] reason" (both from 1)
// and goes on with an excerpt of the lines around the place, each further
// line indented by four spaces. Work is bounded: documents nested deeper than
// kMaxDepth, or whose aliases would copy more than ten nodes per node of the
// document (plus 10,000), are refused.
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
