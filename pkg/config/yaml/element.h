// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory form of a YAML settings document. An Element is a document:
// a mapping from text keys to Values, its entries kept in the byte order of
// the keys with one entry per key, the order in which the writer needs them,
// and the arena that holds everything of the tree. A Value is 16 bytes: a
// kind, a list's tag (or a kept scalar's reading), a length and a payload.
// Numbers, booleans and null are held in it; texts, byte strings, points in
// time, kept scalars, lists and mappings live in the arena of the Element
// that built them, and the Value only points there. A typed accessor may
// only be called on a Value of its own kind, which builds with assertions
// check.
//
// Nothing below the root mapping is changed once built: a Value may be
// copied and stored in several places (an alias shares the node of its
// anchor), and a change is made by building a changed copy of each mapping
// on the way to it (MapWith). Only the root mapping changes in place, and
// Set may move its entries. A Value stays valid while the Element that built
// it lives; it may be stored in another Element only while its builder
// outlives that one.
//
// An arena is a list of blocks that grow with the tree (a few dozen for the
// largest file), freed together: destroying a tree of any size and depth
// walks none of it, cannot fail and allocates nothing. Copy and comparison
// work through explicit work lists, so a tree of any depth, however it was
// built, is safe for the stack.
#ifndef PKG_CONFIG_YAML_ELEMENT_H_
#define PKG_CONFIG_YAML_ELEMENT_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string_view>

namespace yaml {

class Value;
struct Entry;

// The stored form of the empty key (Entry).
inline constexpr char kEmptyKey[1] = {0};

// A point in time as read from a "!!timestamp" value.
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999999999
  int32_t offset = 0;   // seconds east of UTC in which the time was written

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Memory handed out from large blocks and given back only all at once, when
// the arena goes. Blocks never move, so what was handed out stays where it
// is when the arena itself is moved.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Free(); }

  // n bytes aligned to align (a power of two, at most that of
  // std::max_align_t); throws std::bad_alloc when the memory cannot be had.
  void* Allocate(size_t n, size_t align) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(ptr_) + align - 1) & ~(uintptr_t{align} - 1);
    if (ptr_ != nullptr && p <= reinterpret_cast<uintptr_t>(end_) &&
        n <= static_cast<size_t>(reinterpret_cast<uintptr_t>(end_) - p)) {
      ptr_ = reinterpret_cast<char*>(p + n);
      return reinterpret_cast<void*>(p);
    }
    return AllocateSlow(n);
  }
  template <typename T>
  T* AllocateArray(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
  }
  // A copy of s in the arena.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);  // never a null pointer
    char* p = AllocateBytes(s.size());
    CopyBytes(p, s.data(), s.size());
    return {p, s.size()};
  }
  // A copy of key in the arena as Entry stores it.
  const char* CopyKey(std::string_view key) {
    if (key.empty()) return kEmptyKey;
    if (key.size() >= 255) return CopyLongKey(key);
    char* p = AllocateBytes(1 + key.size());
    p[0] = static_cast<char>(static_cast<unsigned char>(key.size()));
    CopyBytes(p + 1, key.data(), key.size());
    return p;
  }

 private:
  struct Block {
    Block* next;
  };
  void Free() noexcept;
  void* AllocateSlow(size_t n);
  const char* CopyLongKey(std::string_view key);

  // n bytes, n at least 1, unaligned: one test, as the free part of an
  // arena without blocks is empty too.
  char* AllocateBytes(size_t n) {
    if (n <= static_cast<size_t>(end_ - ptr_)) {
      char* p = ptr_;
      ptr_ += n;
      return p;
    }
    return static_cast<char*>(AllocateSlow(n));
  }

  // Copies n bytes, n at least 1. Keys and texts are mostly short: up to
  // 16 bytes they are copied by four moves of 4 bytes (three of one byte
  // below 4) at places computed from n, so that the only branches are on
  // n > 16 and n >= 4, which most keys and texts take the same way. libc's
  // memcpy branches on finer classes of the size, and as lengths vary from
  // one to the next those branches are mispredicted. Nothing is read
  // outside src[0, n) nor written outside dst[0, n).
  static void CopyBytes(char* dst, const char* src, size_t n) {
    if (n > 16) {
      std::memcpy(dst, src, n);
    } else if (n >= 4) {
      // Four words of 4 bytes at 0, at most 4, at most 8 and n - 4, which
      // overlap for n below 16 and so cover [0, n).
      size_t last = n - 4;
      size_t second = last < 4 ? last : 4;
      size_t third = last < 8 ? last : 8;
      uint32_t a, b, c, d;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + second, 4);
      std::memcpy(&c, src + third, 4);
      std::memcpy(&d, src + last, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + second, &b, 4);
      std::memcpy(dst + third, &c, 4);
      std::memcpy(dst + last, &d, 4);
    } else {
      // The first, the middle and the last byte, of one to three.
      char a = src[0], b = src[n / 2], c = src[n - 1];
      dst[0] = a;
      dst[n / 2] = b;
      dst[n - 1] = c;
    }
  }

  Block* blocks_ = nullptr;  // the current block first
  char* ptr_ = nullptr;      // the free part of the current block
  char* end_ = nullptr;
  size_t next_size_ = 0;  // of the next block
};

// The entries of a mapping, as they stand in the arena.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Entry* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const Entry> entries() const;
  const Entry* begin() const { return data_; }
  const Entry* end() const;

  // The value under key, or null when there is none.
  const Value* Find(std::string_view key) const;

 private:
  const Entry* data_ = nullptr;
  size_t size_ = 0;
};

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
  kKept,   // a scalar written back as it was read (Element::Kept)
};

// The first byte of a key that the Python reader reads as something else
// than text (a number, a boolean, null, a point in time): the key's text
// follows it and is written plain, as it was read. No text key begins with
// it, as the reader takes only UTF-8, in which 0xFF never occurs.
inline constexpr char kTypedKey = '\xFF';

// The tag that a list keeps from the document: "!!omap" and "!!pairs" mark a
// list of one-key mappings that the Python reader reads as a list of pairs.
enum class ListTag : uint8_t { kNone, kOmap, kPairs };

// Integer kinds compare by numeric value with each other (the integer 5 read
// from "+5" equals the one read from "5"); a NaN equals a NaN, and -0.0 and
// 0.0 differ, as the writer tells them apart. Containers compare by content,
// however their nodes are shared.
bool operator==(const Value& a, const Value& b);

class Value {
 public:
  Value() : kind_(Kind::kNull), u_(0) {}  // null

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
  static Value Word(long w) {
    Value v(Kind::kWord);
    v.w_ = w;
    return v;
  }

  Kind kind() const { return kind_; }
  // The kind that this reader took the scalar for: that of a kept scalar's
  // reading, else kind().
  Kind read_kind() const { return kind_ == Kind::kKept ? read_ : kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // Each accessor requires its kind (bytes() a byte string, text() a text),
  // checked by assert in builds that keep assertions.
  bool as_bool() const { return Checked(Kind::kBool).b_; }
  uint64_t as_uint() const { return Checked(Kind::kUint).u_; }
  int64_t as_int() const { return Checked(Kind::kInt).i_; }
  double as_float() const { return Checked(Kind::kFloat).f_; }
  std::string_view text() const { return {Checked(Kind::kText).s_, size_}; }
  std::span<const Value> seq() const { return {Checked(Kind::kSeq).l_, size_}; }
  Mapping map() const { return {Checked(Kind::kMap).m_, size_}; }
  const Timestamp& time() const { return *Checked(Kind::kTime).t_; }
  std::string_view bytes() const { return {Checked(Kind::kBytes).s_, size_}; }
  // A kept scalar's text, as the writer writes it.
  std::string_view kept() const { return {Checked(Kind::kKept).s_, size_}; }
  long word() const { return Checked(Kind::kWord).w_; }
  // The tag of a list; kNone for every other kind.
  ListTag list_tag() const { return kind_ == Kind::kSeq ? tag_ : ListTag::kNone; }

 private:
  friend class Element;
  friend bool operator==(const Value& a, const Value& b);

  const Value& Checked([[maybe_unused]] Kind k) const {
    assert(kind_ == k);
    return *this;
  }
  // u_ is cleared so that copying it copies no indeterminate bytes where a
  // narrower member is set.
  explicit Value(Kind k) : kind_(k), u_(0) {}
  Value(Kind k, const void* p, size_t n, ListTag tag = ListTag::kNone);

  Kind kind_;
  ListTag tag_ = ListTag::kNone;  // meaningful for lists only
  Kind read_ = Kind::kNull;       // meaningful for kept scalars only
  uint32_t size_ = 0;             // bytes, items or entries
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double f_;
    long w_;
    const char* s_;  // text and byte strings
    const Value* l_;
    const Entry* m_;
    const Timestamp* t_;
  };
};

inline Value::Value(Kind k, const void* p, size_t n, ListTag tag) : kind_(k), tag_(tag), u_(0) {
  // A file is at most lib::kMaxFileSize bytes, and nothing in its tree
  // comes near this length.
  assert(uint64_t{n} <= UINT32_MAX);
  size_ = static_cast<uint32_t>(n);
  switch (k) {
    case Kind::kSeq:
      l_ = static_cast<const Value*>(p);
      break;
    case Kind::kMap:
      m_ = static_cast<const Entry*>(p);
      break;
    case Kind::kTime:
      t_ = static_cast<const Timestamp*>(p);
      break;
    default:
      s_ = static_cast<const char*>(p);
  }
}

// The key of an Entry is its length, then its bytes: the length in one
// byte below 255, else 255 and four bytes in the machine's order (the empty
// key is kEmptyKey). An Entry is so 24 bytes, where a pointer and a length
// beside the Value would take 32.

struct Entry {
  const char* key_data = kEmptyKey;  // in the arena (Arena::CopyKey)
  Value value;

  std::string_view key() const {
    unsigned char n = static_cast<unsigned char>(key_data[0]);
    if (n < 255) return {key_data + 1, n};
    uint32_t len;
    std::memcpy(&len, key_data + 1, sizeof len);
    return {key_data + 1 + sizeof len, len};
  }
};

// A key and its value as the builders take them.
struct Pair {
  std::string_view key;
  Value value;
};

inline std::span<const Entry> Mapping::entries() const { return {data_, size_}; }
inline const Entry* Mapping::end() const { return data_ + size_; }

// Sorts pairs (document order) by key bytes in place and drops each pair that
// a later one with the same key replaces; returns the number kept at the
// front.
size_t SortPairs(Entry* pairs, size_t n);

// A document: the root mapping and the arena of its tree.
class Element {
 public:
  Element() = default;
  // A deep copy into an arena of its own; shared nodes are copied where
  // they are used.
  Element(const Element& other);
  Element& operator=(const Element& other);
  Element(Element&& other) noexcept;
  Element& operator=(Element&& other) noexcept;
  ~Element() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Mapping map() const { return {entries_, size_}; }
  std::span<const Entry> entries() const { return {entries_, size_}; }
  const Entry* begin() const { return entries_; }
  const Entry* end() const { return entries_ + size_; }
  // The value under key in the root mapping, or null when there is none.
  const Value* Find(std::string_view key) const { return map().Find(key); }

  // Stores value under key in the root mapping, replacing the old value or
  // adding the key (copied into the arena) in its place in the order.
  void Set(std::string_view key, Value value);
  // Replaces the root mapping by the pairs in document order, their keys
  // copied into the arena: sorted by key bytes, a later pair replacing an
  // earlier one with the same key.
  void Assign(std::span<const Pair> pairs);

  // Builders: each copies what it is given into this Element's arena.
  Value Text(std::string_view s) { return Value(Kind::kText, arena_.Copy(s).data(), s.size()); }
  Value Bytes(std::string_view b);
  Value Time(const Timestamp& t);
  // A scalar that the Python reader reads otherwise than the writer would
  // write this reader's reading of it (read, a scalar kind): written is what
  // keeps the Python reader's reading, the scalar's own plain text or its
  // tag and text, and the writer writes it as it is.
  Value Kept(std::string_view written, Kind read);
  Value Seq(std::span<const Value> items, ListTag tag = ListTag::kNone);
  Value Seq(std::initializer_list<Value> items, ListTag tag = ListTag::kNone) {
    return Seq(std::span<const Value>(items.begin(), items.size()), tag);
  }
  // A mapping of the pairs as Assign orders them, keys copied.
  Value Map(std::span<const Pair> pairs);
  Value Map(std::initializer_list<Pair> pairs) {
    return Map(std::span<const Pair>(pairs.begin(), pairs.size()));
  }
  // A copy of map (a mapping, or null for an empty one) with value under
  // key, replacing the old value or adding the key in its place. map itself
  // is left as it is.
  Value MapWith(const Value& map, std::string_view key, Value value);

  // For the reader, which builds in the arena itself: a mapping of n pairs
  // (document order) that this arena holds, keys included, sorted and made
  // unique in place as Assign does; a list of n items that it holds; and
  // the root mapping replaced by map, a mapping of this arena that nothing
  // else holds.
  Value MapInPlace(Entry* pairs, size_t n) { return Value(Kind::kMap, pairs, SortPairs(pairs, n)); }
  Value SeqInPlace(Value* items, size_t n, ListTag tag) { return Value(Kind::kSeq, items, n, tag); }
  void SetRoot(const Value& map);
  Arena& arena() { return arena_; }

  friend bool operator==(const Element& a, const Element& b);

 private:
  Arena arena_;
  Entry* entries_ = nullptr;  // the root mapping
  size_t size_ = 0;
  size_t capacity_ = 0;  // of entries_, for Set
};

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_ELEMENT_H_
