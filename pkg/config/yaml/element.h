// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory form of a YAML settings document. An Element is a mapping
// from text keys to Values, its entries kept in the byte order of the keys
// with one entry per key, the order in which the writer needs them. A Value
// holds one of the kinds of Kind and owns what it holds: copies are deep and
// share nothing. A typed accessor may only be called on a Value of its own
// kind, which builds with assertions check.
//
// Copy and comparison work through explicit work lists, and destruction
// threads its own stack through the containers it takes apart, allocating
// nothing: a tree of any depth, however it was built, is safe for the stack,
// and freeing it cannot fail.
#ifndef PKG_CONFIG_YAML_ELEMENT_H_
#define PKG_CONFIG_YAML_ELEMENT_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace yaml {

class Value;
struct Entry;
using List = std::vector<Value>;

// A point in time as read from a "!!timestamp" value.
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999999999
  int32_t offset = 0;   // seconds east of UTC in which the time was written

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// A mapping with text keys, kept sorted by key bytes with unique keys.
class Element {
 public:
  Element() = default;

  // Builds a mapping from pairs in document order: sorted by key bytes, a
  // later pair replacing an earlier one with the same key.
  static Element FromPairs(std::vector<Entry> pairs);

  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  // The value under key, or null when there is none.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Stores value under key, replacing the old value or adding the key in its
  // place in the order. Returns the stored value.
  Value& Set(std::string_view key, Value value);

  // Hands the entries over, leaving the mapping empty.
  std::vector<Entry> Release();

  friend bool operator==(const Element& a, const Element& b);

 private:
  friend class Value;
  std::vector<Entry> entries_;
};

// Integer kinds compare by numeric value with each other (the integer 5 read
// from "+5" equals the one read from "5"); a NaN equals a NaN, and -0.0 and
// 0.0 differ, as the writer tells them apart.
bool operator==(const Value& a, const Value& b);

enum class Kind : uint8_t {
  kNull,
  kBool,
  kUint,   // a plain integer written without a sign
  kInt,    // a plain integer written with a sign
  kFloat,  // a plain number with a decimal point, or the infinity and NaN words
  kText,
  kSeq,
  kMap,
  kTime,   // "!!timestamp"
  kBytes,  // "!!binary"
  kWord,   // "!!int": the machine's word width
};

// The tag that a list keeps from the document: "!!omap" and "!!pairs" mark a
// list of one-key mappings that the Python reader reads as a list of pairs.
enum class ListTag : uint8_t { kNone, kOmap, kPairs };

class Value {
 public:
  Value() : kind_(Kind::kNull), u_(0) {}  // null
  Value(const Value& other);
  Value(Value&& other) noexcept {
    if (IsTrivial(other.kind_)) {
      CopyTrivial(other);
    } else {
      MoveFrom(other);
    }
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    // Scalars without storage, the bulk of a tree, are copied in place.
    if (IsTrivial(kind_) && IsTrivial(other.kind_)) {
      if (this != &other) CopyTrivial(other);
      return *this;
    }
    return MoveAssign(other);
  }
  ~Value() {
    if (!IsTrivial(kind_)) DestroyOwned();
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v(Kind::kBool);
    v.b_ = b;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v(Kind::kUint);
    v.u_ = u;
    return v;
  }
  static Value Int(int64_t i) {
    Value v(Kind::kInt);
    v.i_ = i;
    return v;
  }
  static Value Float(double d) {
    Value v(Kind::kFloat);
    v.f_ = d;
    return v;
  }
  static Value Text(std::string s) {
    Value v(Kind::kText);
    new (&v.s_) std::string(std::move(s));
    return v;
  }
  static Value Seq(List items, ListTag tag = ListTag::kNone) {
    Value v(Kind::kSeq);
    new (&v.l_) List(std::move(items));
    v.tag_ = tag;
    return v;
  }
  static Value Map(Element m);
  static Value Time(Timestamp t) {
    Value v(Kind::kTime);
    v.t_ = t;
    return v;
  }
  static Value Bytes(std::string b) {
    Value v(Kind::kBytes);
    new (&v.s_) std::string(std::move(b));
    return v;
  }
  static Value Word(long w) {
    Value v(Kind::kWord);
    v.w_ = w;
    return v;
  }

  // Replaces the value by a text.
  void SetText(std::string_view s) {
    if (kind_ == Kind::kText) {
      s_.assign(s);
      return;
    }
    if (!IsTrivial(kind_)) *this = Value();
    new (&s_) std::string(s);
    kind_ = Kind::kText;
    tag_ = ListTag::kNone;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // Each accessor requires its kind (bytes() a byte string, text() a text),
  // checked by assert in builds that keep assertions.
  bool as_bool() const { return Checked(Kind::kBool).b_; }
  uint64_t as_uint() const { return Checked(Kind::kUint).u_; }
  int64_t as_int() const { return Checked(Kind::kInt).i_; }
  double as_float() const { return Checked(Kind::kFloat).f_; }
  const std::string& text() const { return Checked(Kind::kText).s_; }
  std::string& mutable_text() { return Checked(Kind::kText).s_; }
  const List& seq() const { return Checked(Kind::kSeq).l_; }
  List& mutable_seq() { return Checked(Kind::kSeq).l_; }
  const Element& map() const { return Checked(Kind::kMap).m_; }
  Element& mutable_map() { return Checked(Kind::kMap).m_; }
  const Timestamp& time() const { return Checked(Kind::kTime).t_; }
  const std::string& bytes() const { return Checked(Kind::kBytes).s_; }
  long word() const { return Checked(Kind::kWord).w_; }
  // The tag of a list; kNone for every other kind.
  ListTag list_tag() const { return kind_ == Kind::kSeq ? tag_ : ListTag::kNone; }

 private:
  const Value& Checked([[maybe_unused]] Kind k) const {
    assert(kind_ == k);
    return *this;
  }
  Value& Checked([[maybe_unused]] Kind k) {
    assert(kind_ == k);
    return *this;
  }

  // u_ is cleared so that copying it copies no indeterminate bytes where a
  // narrower member is set.
  explicit Value(Kind k) : kind_(k), u_(0) {}

  // Kinds that own no storage: copying their bytes copies them, and they
  // need no destruction.
  static bool IsTrivial(Kind k) {
    return k != Kind::kText && k != Kind::kSeq && k != Kind::kMap && k != Kind::kBytes;
  }
  // Copies other, of a trivial kind, leaving it null. *this holds nothing.
  void CopyTrivial(Value& other) noexcept {
    kind_ = other.kind_;
    tag_ = ListTag::kNone;
    if (kind_ == Kind::kTime) {
      t_ = other.t_;
    } else {
      u_ = other.u_;  // the widest of the other members
    }
    other.kind_ = Kind::kNull;
  }
  // The move assignment where either side owns storage.
  Value& MoveAssign(Value& other) noexcept;
  // Destroys owned storage, however deep, leaving null.
  void DestroyOwned() noexcept;

  // Takes other's content, leaving it null. *this holds nothing yet.
  void MoveFrom(Value& other) noexcept;
  // Destroys the content; the kind is left stale.
  void Destroy() noexcept;
  // Copies a scalar or an empty container. *this holds nothing yet.
  void CopyShallow(const Value& other);
  // Destroys a list or mapping and everything below it, leaving null,
  // without recursion and without allocating.
  void DestroyTree() noexcept;
  // The last child of a non-empty list or mapping.
  Value& LastChild() noexcept;

  friend bool operator==(const Value& a, const Value& b);

  Kind kind_;
  ListTag tag_ = ListTag::kNone;  // meaningful for lists only
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double f_;
    long w_;
    Timestamp t_;
    std::string s_;  // text and byte strings
    List l_;
    Element m_;
  };
};

struct Entry {
  std::string key;
  Value value;
};

inline size_t Element::size() const { return entries_.size(); }
inline bool Element::empty() const { return entries_.empty(); }
inline std::vector<Entry>::const_iterator Element::begin() const { return entries_.begin(); }
inline std::vector<Entry>::const_iterator Element::end() const { return entries_.end(); }

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_ELEMENT_H_
