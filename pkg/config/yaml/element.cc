// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/element.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "internal/lib/sys.h"

namespace yaml {
namespace {

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Entry) == 24);
// Block payloads start at a multiple of kAlign, which suits an array of Values only while this
// holds.
static_assert(alignof(Value) <= alignof(std::max_align_t));

// Blocks grow from the first size to the last as the tree does: small
// documents take little, large ones a few dozen blocks. A request larger
// than a quarter of the block size gets a block of its own, so that the
// current block's free part is not lost to it.
constexpr size_t kFirstBlock = 1 << 10;
// Block sizes double from 1 KiB, so twelve doublings reach this 4 MiB, where they stay; the
// quarter that earns a block of its own is then 1 MiB.
constexpr size_t kLastBlock = 4 << 20;
constexpr size_t kAlign = alignof(std::max_align_t);

// The block header, padded so that what follows it is aligned.
constexpr size_t kHeader = (sizeof(void*) + kAlign - 1) & ~(kAlign - 1);

// Byte order; keys mostly differ in their first byte, which is compared
// without a call. Inline, as every mapping read is checked with it.
inline bool KeyLess(const Entry& a, const Entry& b) {
  std::string_view x = a.key(), y = b.key();
  // An empty key has no first byte to read, so it goes to the full comparison. The bytes are
  // compared unsigned, as string_view does: LowerBound searches with that order, and a sort that
  // put bytes from 0x80 up first would make it miss keys.
  if (!x.empty() && !y.empty() && x[0] != y[0]) {
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  }
  return x < y;
}

// Needs the entries sorted by key. Gives the first entry whose key is not less than key, or data +
// size when there is none, so callers test for the end before they read it.
const Entry* LowerBound(const Entry* data, size_t size, std::string_view key) {
  return std::lower_bound(data, data + size, key,
                          [](const Entry& e, std::string_view k) { return e.key() < k; });
}

// Integers of the three integer kinds, compared by value.
bool IntegerEqual(const Value& a, const Value& b) {
  auto as_signed = [](const Value& v, int64_t* out) {
    switch (v.kind()) {
      case Kind::kInt:
        *out = v.as_int();
        return true;
      case Kind::kWord:
        *out = v.word();
        return true;
      default:
        // No signed value equals one above INT64_MAX, so the caller takes a refusal here as
        // unequal.
        if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(v.as_uint());
        return true;
    }
  };
  // Two unsigned values are compared directly, since as_signed refuses the upper half and would
  // make 2^63 differ from itself.
  if (a.kind() == Kind::kUint && b.kind() == Kind::kUint) return a.as_uint() == b.as_uint();
  int64_t x, y;
  if (!as_signed(a, &x) || !as_signed(b, &y)) return false;
  return x == y;
}

bool IsInteger(Kind k) { return k == Kind::kUint || k == Kind::kInt || k == Kind::kWord; }

}  // namespace

// The blocks change owner without moving, so pointers into them stay valid. A next_size_ of 0 left
// in the source is raised to kFirstBlock if it allocates again.
Arena::Arena(Arena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, nullptr)),
      ptr_(std::exchange(other.ptr_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      next_size_(std::exchange(other.next_size_, 0)) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    Free();
    blocks_ = std::exchange(other.blocks_, nullptr);
    ptr_ = std::exchange(other.ptr_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    next_size_ = std::exchange(other.next_size_, 0);
  }
  return *this;
}

// Gives back the blocks without running destructors, so nothing placed in an arena may need one.
// Every pointer into it dangles afterwards.
void Arena::Free() noexcept {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
  ptr_ = end_ = nullptr;
  next_size_ = 0;
}

void* Arena::AllocateSlow(size_t n) {
  // With next_size_ at 8192, a request of 3000 bytes is over 2048 and over kFirstBlock and gets
  // its own block; one of 1500 opens a new current block instead.
  if (n > kLastBlock / 4 || (blocks_ != nullptr && n > next_size_ / 4 && n > kFirstBlock)) {
    // A block of its own, behind the current one, which keeps its free part.
    if (n > SIZE_MAX - kHeader) throw std::bad_alloc();
    Block* b = static_cast<Block*>(::operator new(kHeader + n));
    // ptr_ and end_ are not touched in either branch, so a block made here is never filled
    // further; it is linked only for Free to find it.
    if (blocks_ == nullptr) {
      b->next = nullptr;
      blocks_ = b;
    } else {
      b->next = blocks_->next;
      blocks_->next = b;
    }
    return reinterpret_cast<char*>(b) + kHeader;
  }
  // Doubling covers a first request larger than the first block: 5000 bytes take 1024 up to 8192.
  // As n is at most kLastBlock / 4 here, size never passes kLastBlock.
  size_t size = std::max(next_size_, kFirstBlock);
  while (size - kHeader < n) size *= 2;
  Block* b = static_cast<Block*>(::operator new(size));
  // The largest blocks, which a large file fills one after the other, in
  // large pages: a fault for every 4 KiB written is a good part of what
  // filling them costs. A kernel that cannot is left as it is.
  if (size == kLastBlock) (void)lib::AdviseHugePages(b, size);
  b->next = blocks_;
  blocks_ = b;
  ptr_ = reinterpret_cast<char*>(b) + kHeader;
  end_ = reinterpret_cast<char*>(b) + size;
  next_size_ = std::min(size * 2, kLastBlock);
  void* p = ptr_;
  ptr_ += n;
  return p;
}

// Stores the byte 255, the length in four bytes, then the key, so a key of 300 bytes takes 305.
// The length must fit 32 bits. It lies unaligned after the first byte, hence the memcpy and an
// alignment of 1.
const char* Arena::CopyLongKey(std::string_view key) {
  uint32_t len = static_cast<uint32_t>(key.size());
  char* p = static_cast<char*>(Allocate(1 + sizeof len + key.size(), 1));
  p[0] = static_cast<char>(255);
  std::memcpy(p + 1, &len, sizeof len);
  std::memcpy(p + 1 + sizeof len, key.data(), key.size());
  return p;
}

const Value* Mapping::Find(std::string_view key) const {
  const Entry* it = LowerBound(data_, size_, key);
  if (it == data_ + size_ || it->key() != key) return nullptr;
  return &it->value;
}

// Sorts the pairs in place, merges equal keys with the last value winning, and returns how many
// remain. From b: 1, a: 2, b: 3 the sort makes a: 2, b: 1, b: 3 and the merge a: 2, b: 3,
// returning 2. Slots past the result are left over and not part of the mapping.
size_t SortPairs(Entry* v, size_t n) {
  bool sorted = true;
  // The test is strict, so two equal neighbours count as unsorted and reach the merge below.
  for (size_t i = 1; i < n && sorted; ++i) sorted = KeyLess(v[i - 1], v[i]);
  if (sorted) return n;
  // Stable, so that among equal keys the document order survives and the
  // last one can win. Small mappings, the usual case, skip the buffer that
  // stable_sort allocates.
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      if (!KeyLess(v[i], v[i - 1])) continue;
      Entry moving = v[i];
      size_t j = i;
      // Stops at an equal key, which keeps equal keys in document order.
      for (; j > 0 && KeyLess(moving, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = moving;
    }
  } else {
    std::stable_sort(v, v + n, [](const Entry& a, const Entry& b) { return KeyLess(a, b); });
  }
  // w counts the pairs kept and never exceeds i, so a write cannot overtake a pair still to be
  // read.
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (w > 0 && v[w - 1].key() == v[i].key()) {
      v[w - 1].value = v[i].value;
    } else {
      v[w++] = v[i];
    }
  }
  return w;
}

Element::Element(const Element& other) { *this = other; }

// Makes a deep copy whose storage lies wholly in its own arena. It is built aside and moved in
// last, so an allocation that throws leaves this element as it was. A node that several places
// share is copied once for each of them.
Element& Element::operator=(const Element& other) {
  if (this == &other) return *this;
  Element copy;
  Entry* entries = copy.arena_.AllocateArray<Entry>(other.size_);
  // Containers are built shell first, then their children are filled in
  // from the work list; each array is in place before any pointer into it
  // is taken.
  std::vector<std::pair<const Value*, Value*>> work;
  for (size_t i = 0; i < other.size_; ++i) {
    entries[i].key_data = copy.arena_.CopyKey(other.entries_[i].key());
    // This still points into other's storage until the work list reaches it and swaps the pointer.
    entries[i].value = other.entries_[i].value;
    work.emplace_back(&other.entries_[i].value, &entries[i].value);
  }
  copy.SetRoot(Value(Kind::kMap, entries, other.size_));
  // A work list instead of recursion, so deep nesting cannot exhaust the call stack.
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    switch (from->kind_) {
      case Kind::kText:
      case Kind::kBytes:
      case Kind::kKept: {
        std::string_view s = copy.arena_.Copy(std::string_view(from->s_, from->size_));
        // Only the pointer changes; kind and size came with the assigned value.
        to->s_ = s.data();
        break;
      }
      case Kind::kTime:
        to->t_ = copy.Time(*from->t_).t_;
        break;
      case Kind::kSeq: {
        Value* items = copy.arena_.AllocateArray<Value>(from->size_);
        for (size_t i = 0; i < from->size_; ++i) {
          items[i] = from->l_[i];
          work.emplace_back(&from->l_[i], &items[i]);
        }
        to->l_ = items;
        break;
      }
      case Kind::kMap: {
        Entry* m = copy.arena_.AllocateArray<Entry>(from->size_);
        for (size_t i = 0; i < from->size_; ++i) {
          m[i].key_data = copy.arena_.CopyKey(from->m_[i].key());
          m[i].value = from->m_[i].value;
          work.emplace_back(&from->m_[i].value, &m[i].value);
        }
        to->m_ = m;
        break;
      }
      // The remaining kinds hold their content in the Value itself, so the assignment already
      // finished them.
      default:
        break;
    }
  }
  *this = std::move(copy);
  return *this;
}

Element::Element(Element&& other) noexcept
    : arena_(std::move(other.arena_)),
      entries_(std::exchange(other.entries_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Element& Element::operator=(Element&& other) noexcept {
  if (this != &other) {
    // Frees this element's old blocks, so Values built by it before the move must not be used
    // again.
    arena_ = std::move(other.arena_);
    entries_ = std::exchange(other.entries_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Takes over the mapping's array without copying it, and Set later writes into it in place.
// Capacity equals size, so the next new key moves the entries to a larger array instead of writing
// past the end.
void Element::SetRoot(const Value& map) {
  entries_ = const_cast<Entry*>(map.m_);
  size_ = capacity_ = map.size_;
}

// Replaces the value of a key already there, else inserts the pair at its sorted place. The key is
// copied, the value's storage is not, so that must live as long as the tree.
void Element::Set(std::string_view key, Value value) {
  size_t at = static_cast<size_t>(LowerBound(entries_, size_, key) - entries_);
  if (at < size_ && entries_[at].key() == key) {
    entries_[at].value = value;
    return;
  }
  if (size_ == capacity_) {
    // An empty tree starts at 8 slots; a root taken over with 20 entries grows to 40. The old
    // array stays in the arena, so a pointer into it still reads, but shows none of the later
    // changes.
    size_t cap = std::max<size_t>(8, capacity_ * 2);
    Entry* grown = arena_.AllocateArray<Entry>(cap);
    std::copy(entries_, entries_ + size_, grown);
    entries_ = grown;
    capacity_ = cap;
  }
  // Source and target overlap, so the move runs from the back: putting b into a, c, d shifts d,
  // then c, and frees slot 1.
  std::copy_backward(entries_ + at, entries_ + size_, entries_ + size_ + 1);
  entries_[at] = Entry{arena_.CopyKey(key), value};
  ++size_;
}

// Storage of the former root is not released, so the pairs may hold values taken from it.
void Element::Assign(std::span<const Pair> pairs) { SetRoot(Map(pairs)); }

Value Element::Bytes(std::string_view b) {
  return Value(Kind::kBytes, arena_.Copy(b).data(), b.size());
}

// Keeps the scalar as written, together with the kind it reads as. operator== compares the written
// text alone.
Value Element::Kept(std::string_view written, Kind read) {
  Value v(Kind::kKept, arena_.Copy(written).data(), written.size());
  v.read_ = read;
  return v;
}

Value Element::Time(const Timestamp& t) {
  Timestamp* p = arena_.AllocateArray<Timestamp>(1);
  *p = t;
  return Value(Kind::kTime, p, 0);
}

// Copies the item Values but not the storage they point to, which must outlive the result.
Value Element::Seq(std::span<const Value> items, ListTag tag) {
  Value* p = arena_.AllocateArray<Value>(items.size());
  std::copy(items.begin(), items.end(), p);
  return Value(Kind::kSeq, p, items.size(), tag);
}

// Takes pairs in any order and with repeated keys; SortPairs orders them, and its count becomes
// the mapping's size.
Value Element::Map(std::span<const Pair> pairs) {
  Entry* p = arena_.AllocateArray<Entry>(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    p[i] = Entry{arena_.CopyKey(pairs[i].key), pairs[i].value};
  }
  return Value(Kind::kMap, p, SortPairs(p, pairs.size()));
}

// Returns a changed copy of map, which must be a mapping or null, and leaves map itself alone.
// Children are shared with it, not copied. Putting b into a, c gives at = 1 and n = 3: a goes to
// slot 0, b to 1, c to 2.
Value Element::MapWith(const Value& map, std::string_view key, Value value) {
  Mapping old = map.is_null() ? Mapping() : map.map();
  size_t at = static_cast<size_t>(LowerBound(old.begin(), old.size(), key) - old.begin());
  bool replace = at < old.size() && old.begin()[at].key() == key;
  size_t n = old.size() + (replace ? 0 : 1);
  Entry* p = arena_.AllocateArray<Entry>(n);
  std::copy(old.begin(), old.begin() + at, p);
  if (replace) {
    // The key's bytes are shared with the old mapping, so they must live as long as the new one.
    p[at] = Entry{old.begin()[at].key_data, value};
    std::copy(old.begin() + at + 1, old.end(), p + at + 1);
  } else {
    p[at] = Entry{arena_.CopyKey(key), value};
    std::copy(old.begin() + at, old.end(), p + at + 1);
  }
  return Value(Kind::kMap, p, n);
}

// Both roots are sorted without repeats, so equal trees have equal keys at equal positions.
bool operator==(const Element& a, const Element& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.entries_[i].key() != b.entries_[i].key()) return false;
    if (!(a.entries_[i].value == b.entries_[i].value)) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    Kind kx = x->kind(), ky = y->kind();
    // Integers are equal by value across their kinds, so an unsigned 5 equals a signed 5; other
    // differing kinds are unequal, as 5 and 5.0 are.
    if (kx != ky) {
      if (!IsInteger(kx) || !IsInteger(ky) || !IntegerEqual(*x, *y)) return false;
    } else {
      switch (kx) {
        case Kind::kSeq: {
          if (x->size_ != y->size_ || x->tag_ != y->tag_) return false;
          // One array on both sides needs no walk, which spares nodes shared through aliases. The
          // answer is the same, since each value equals itself here, NaN included.
          if (x->l_ == y->l_) break;  // the same nodes
          for (size_t i = 0; i < x->size_; ++i) work.emplace_back(&x->l_[i], &y->l_[i]);
          break;
        }
        case Kind::kMap: {
          if (x->size_ != y->size_) return false;
          if (x->m_ == y->m_) break;
          for (size_t i = 0; i < x->size_; ++i) {
            if (x->m_[i].key() != y->m_[i].key()) return false;
            work.emplace_back(&x->m_[i].value, &y->m_[i].value);
          }
          break;
        }
        case Kind::kFloat: {
          double p = x->as_float(), q = y->as_float();
          // Any NaN equals any other, so a tree holding one still equals its copy; 0.0 and -0.0
          // differ.
          if (std::isnan(p) || std::isnan(q)) {
            if (std::isnan(p) != std::isnan(q)) return false;
          } else if (p != q || std::signbit(p) != std::signbit(q)) {
            return false;
          }
          break;
        }
        case Kind::kNull:
          break;
        case Kind::kBool:
          if (x->b_ != y->b_) return false;
          break;
        case Kind::kText:
        case Kind::kBytes:
        case Kind::kKept:
          if (std::string_view(x->s_, x->size_) != std::string_view(y->s_, y->size_)) return false;
          break;
        case Kind::kTime:
          if (!(*x->t_ == *y->t_)) return false;
          break;
        case Kind::kUint:
          if (x->u_ != y->u_) return false;
          break;
        case Kind::kInt:
          if (x->i_ != y->i_) return false;
          break;
        case Kind::kWord:
          if (x->w_ != y->w_) return false;
          break;
      }
    }
    // The pair at hand passed, so the trees are equal once no pair is waiting.
    if (work.empty()) return true;
    x = work.back().first;
    y = work.back().second;
    work.pop_back();
  }
}

}  // namespace yaml
