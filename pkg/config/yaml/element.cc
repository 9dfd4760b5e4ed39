// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/element.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace yaml {
namespace {

// Byte order; keys mostly differ in their first byte, which is compared
// without a call.
bool KeyLess(const Entry& a, const Entry& b) {
  if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
    return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
  }
  return a.key < b.key;
}

bool IsNonEmptyContainer(const Value& v) {
  return (v.kind() == Kind::kSeq && !v.seq().empty()) ||
         (v.kind() == Kind::kMap && !v.map().empty());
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
        if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(v.as_uint());
        return true;
    }
  };
  if (a.kind() == Kind::kUint && b.kind() == Kind::kUint) return a.as_uint() == b.as_uint();
  int64_t x, y;
  if (!as_signed(a, &x) || !as_signed(b, &y)) return false;
  return x == y;
}

bool IsInteger(Kind k) { return k == Kind::kUint || k == Kind::kInt || k == Kind::kWord; }

}  // namespace

Element Element::FromPairs(std::vector<Entry> pairs) {
  Element e;
  e.entries_ = std::move(pairs);
  std::vector<Entry>& v = e.entries_;
  bool sorted = true;
  for (size_t i = 1; i < v.size() && sorted; ++i) sorted = KeyLess(v[i - 1], v[i]);
  if (sorted) return e;
  // Stable, so that among equal keys the document order survives and the
  // last one can win. Small mappings, the usual case, skip the buffer that
  // stable_sort allocates.
  if (v.size() <= 16) {
    for (size_t i = 1; i < v.size(); ++i) {
      if (!KeyLess(v[i], v[i - 1])) continue;
      Entry moving = std::move(v[i]);
      size_t j = i;
      for (; j > 0 && KeyLess(moving, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
      v[j] = std::move(moving);
    }
  } else {
    std::stable_sort(v.begin(), v.end(), KeyLess);
  }
  size_t w = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (w > 0 && v[w - 1].key == v[i].key) {
      v[w - 1].value = std::move(v[i].value);
    } else {
      if (w != i) v[w] = std::move(v[i]);
      ++w;
    }
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(w), v.end());
  return e;
}

const Value* Element::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Element::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Element*>(this)->Find(key));
}

Value& Element::Set(std::string_view key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    it = entries_.insert(it, Entry{std::string(key), std::move(value)});
  }
  return it->value;
}

std::vector<Entry> Element::Release() { return std::exchange(entries_, {}); }

bool operator==(const Element& a, const Element& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.entries_[i].key != b.entries_[i].key) return false;
    if (!(a.entries_[i].value == b.entries_[i].value)) return false;
  }
  return true;
}

Value Value::Map(Element m) {
  Value v(Kind::kMap);
  new (&v.m_) Element(std::move(m));
  return v;
}

void Value::MoveFrom(Value& other) noexcept {
  kind_ = other.kind_;
  tag_ = other.tag_;
  switch (kind_) {
    case Kind::kText:
    case Kind::kBytes:
      new (&s_) std::string(std::move(other.s_));
      other.s_.~basic_string();
      break;
    case Kind::kSeq:
      new (&l_) List(std::move(other.l_));
      other.l_.~List();
      break;
    case Kind::kMap:
      new (&m_) Element(std::move(other.m_));
      other.m_.~Element();
      break;
    case Kind::kTime:
      t_ = other.t_;
      break;
    default:
      u_ = other.u_;  // the widest of the other members
  }
  other.kind_ = Kind::kNull;
}

void Value::Destroy() noexcept {
  switch (kind_) {
    case Kind::kText:
    case Kind::kBytes:
      s_.~basic_string();
      break;
    case Kind::kSeq:
      l_.~List();
      break;
    case Kind::kMap:
      m_.~Element();
      break;
    default:
      break;
  }
}

void Value::CopyShallow(const Value& other) {
  kind_ = other.kind_;
  tag_ = other.tag_;
  switch (kind_) {
    case Kind::kText:
    case Kind::kBytes:
      new (&s_) std::string(other.s_);
      break;
    case Kind::kSeq:
      new (&l_) List();
      break;
    case Kind::kMap:
      new (&m_) Element();
      break;
    case Kind::kTime:
      t_ = other.t_;
      break;
    default:
      u_ = other.u_;
  }
}

Value::Value(const Value& other) {
  CopyShallow(other);
  if (!IsNonEmptyContainer(other)) return;
  // Containers are built shell first, then their children are filled in
  // from the work list; the vectors are sized before any pointer into them
  // is taken, so the pointers stay valid.
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->kind() == Kind::kSeq) {
      const List& src = from->l_;
      List& dst = to->l_;
      dst.resize(src.size());
      for (size_t i = 0; i < src.size(); ++i) {
        dst[i].CopyShallow(src[i]);
        if (IsNonEmptyContainer(src[i])) work.emplace_back(&src[i], &dst[i]);
      }
    } else {
      const std::vector<Entry>& src = from->m_.entries_;
      std::vector<Entry>& dst = to->m_.entries_;
      dst.resize(src.size());
      for (size_t i = 0; i < src.size(); ++i) {
        dst[i].key = src[i].key;
        dst[i].value.CopyShallow(src[i].value);
        if (IsNonEmptyContainer(src[i].value)) work.emplace_back(&src[i].value, &dst[i].value);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::MoveAssign(Value& other) noexcept {
  if (this == &other) return *this;
  if (!IsNonEmptyContainer(*this)) {
    Destroy();
    MoveFrom(other);
    return *this;
  }
  // Through a temporary, so that a value taken from inside this one's own
  // subtree is moved out before the old content goes.
  Value taken(std::move(other));
  Value old(std::move(*this));
  MoveFrom(taken);
  return *this;
}

Value& Value::LastChild() noexcept {
  return kind_ == Kind::kSeq ? l_.back() : m_.entries_.back().value;
}

// The containers being taken apart form a stack that lives in the tree
// itself: a container is pushed by moving its last child out and the former
// top of the stack into that child's slot, and popped by taking the slot's
// content back and dropping the slot. Moves and the destruction of leaves
// and empty containers neither recurse nor allocate, so neither can fail.
void Value::DestroyTree() noexcept {
  Value stack;
  Value cur(std::move(*this));
  for (;;) {
    // Leaves and empty containers at the end go first, in place.
    if (cur.kind_ == Kind::kSeq) {
      while (!cur.l_.empty() && !IsNonEmptyContainer(cur.l_.back())) cur.l_.pop_back();
    } else if (cur.kind_ == Kind::kMap) {
      std::vector<Entry>& entries = cur.m_.entries_;
      while (!entries.empty() && !IsNonEmptyContainer(entries.back().value)) entries.pop_back();
    }
    if (IsNonEmptyContainer(cur)) {
      Value& slot = cur.LastChild();
      Value child(std::move(slot));
      slot.MoveFrom(stack);
      stack.MoveFrom(cur);
      cur.MoveFrom(child);
      continue;
    }
    cur.Destroy();  // an empty container or a leaf
    cur.kind_ = Kind::kNull;
    if (stack.is_null()) return;
    // Plain moves only: an assignment could destroy a container by the
    // destructor, which would recurse.
    Value rest(std::move(stack.LastChild()));
    cur.MoveFrom(stack);
    stack.MoveFrom(rest);
    // cur is the container again, its last slot now null.
    if (cur.kind_ == Kind::kSeq) {
      cur.l_.pop_back();
    } else {
      cur.m_.entries_.pop_back();
    }
  }
}

void Value::DestroyOwned() noexcept {
  if (IsNonEmptyContainer(*this)) {
    DestroyTree();
  } else {
    Destroy();
    kind_ = Kind::kNull;
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    Kind kx = x->kind(), ky = y->kind();
    if (kx != ky) {
      if (!IsInteger(kx) || !IsInteger(ky) || !IntegerEqual(*x, *y)) return false;
    } else {
      switch (kx) {
        case Kind::kSeq: {
          const List& l = x->seq();
          const List& r = y->seq();
          if (l.size() != r.size() || x->tag_ != y->tag_) return false;
          for (size_t i = 0; i < l.size(); ++i) work.emplace_back(&l[i], &r[i]);
          break;
        }
        case Kind::kMap: {
          const std::vector<Entry>& l = x->map().entries();
          const std::vector<Entry>& r = y->map().entries();
          if (l.size() != r.size()) return false;
          for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].key != r[i].key) return false;
            work.emplace_back(&l[i].value, &r[i].value);
          }
          break;
        }
        case Kind::kFloat: {
          double p = x->as_float(), q = y->as_float();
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
          if (x->s_ != y->s_) return false;
          break;
        case Kind::kTime:
          if (!(x->t_ == y->t_)) return false;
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
    if (work.empty()) return true;
    x = work.back().first;
    y = work.back().second;
    work.pop_back();
  }
}

}  // namespace yaml
