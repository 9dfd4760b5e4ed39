// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol's pieces below the typed calls, for the tests and the fuzz
// target of the answer checks: each request's field limits, and each answer
// type's encoder and decoder.
#ifndef INTERNAL_PICHILD_PICHILD_INTERNAL_H_
#define INTERNAL_PICHILD_PICHILD_INTERNAL_H_

#include <span>
#include <string>
#include <vector>

#include "internal/pichild/child.h"
#include "internal/pichild/pichild.h"

namespace pichild {

// The longest value of the product settings file: the file's own limit.
inline constexpr size_t kMaxSettingsValue = size_t{1} << 20;

// The limits of request's answer fields, one a field, in their order.
std::span<const FieldLimit> Limits(Request request);

// The encoders append an answer's fields (lib::AppendField) to *answer; the
// decoders take fields that the transport has split within Limits and
// check what they say: false for an answer that none of the child's
// encoders makes (a level that is no 32-bit integer, an outcome or a
// selector it does not know).
void Encode(const ProductSettings& a, std::string* answer);
void Encode(const Template& a, std::string* answer);
void Encode(const OctoprintStep& a, std::string* answer);
bool Decode(std::vector<std::string>* fields, ProductSettings* out);
bool Decode(std::vector<std::string>* fields, Template* out);
bool Decode(std::vector<std::string>* fields, OctoprintStep* out);

}  // namespace pichild

#endif  // INTERNAL_PICHILD_PICHILD_INTERNAL_H_
