// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/load.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/config/yaml/render.h"
#include "pkg/config/yaml/scalar.h"

namespace yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Characters of an excerpt line shown around the error column.
constexpr size_t kExcerptWidth = 100;

struct Mark {
  size_t line;    // from 1
  size_t column;  // from 1, in characters
};

Mark FromYaml(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string_view View(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset of character index chars (from 0) in line, or its size.
size_t CharOffset(std::string_view line, size_t chars) {
  size_t i = 0;
  while (i < line.size() && chars > 0) {
    ++i;
    while (i < line.size() && IsContinuationByte(line[i])) ++i;
    --chars;
  }
  return i;
}

void AppendNumber(size_t n, int width, std::string* out) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out->push_back(' ');
  out->append(digits);
}

// The lines around at, as described in load.h, each after "\n    ". Lines
// longer than kExcerptWidth characters are shown as a window around the
// error column, the same window on every line.
std::string Excerpt(std::string_view text, Mark at) {
  std::vector<std::string_view> lines;
  size_t first = at.line > 3 ? at.line - 3 : 1;
  size_t last = at.line + 3;
  size_t n = 1;
  size_t pos = 0;
  while (n <= last) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos && pos == text.size() && n > 1) break;  // after the last break
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (n >= first) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++n;
  }
  // The error may sit just past the end of the text.
  while (first + lines.size() <= at.line) lines.push_back(std::string_view());
  size_t skip = at.column > kExcerptWidth - 20 ? at.column - (kExcerptWidth / 2) : 0;

  std::string out;
  size_t caret_prefix = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t num = first + i;
    out.append("\n    ");
    size_t start = out.size();
    out.append(num == at.line ? "> " : "  ");
    AppendNumber(num, 2, &out);
    out.append(" | ");
    if (num == at.line) caret_prefix = out.size() - start;
    std::string_view line = lines[i];
    size_t from = CharOffset(line, skip);
    size_t to = from + CharOffset(line.substr(from), kExcerptWidth);
    if (skip > 0) out.append("...");
    out.append(line.substr(from, to - from));
    if (to < line.size()) out.append("...");
    if (num == at.line) {
      out.append("\n    ");
      out.append(caret_prefix + (skip > 0 ? 3 : 0) + (at.column - 1 - skip), ' ');
      out.push_back('^');
    }
  }
  return out;
}

// "[line:col]".
std::string Position(Mark at) {
  std::string p = "[";
  p.append(std::to_string(at.line));
  p.push_back(':');
  p.append(std::to_string(at.column));
  p.push_back(']');
  return p;
}

lib::Status PlaceError(std::string_view text, Mark at, std::string_view reason) {
  std::string msg = Position(at);
  msg.push_back(' ');
  msg.append(reason);
  msg.append(Excerpt(text, at));
  return lib::Status::Error(std::move(msg));
}

// The line and column of a byte offset, for the reader errors of libyaml,
// which come with an offset only.
Mark MarkOfOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  size_t nl = before.rfind('\n');
  size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  std::string_view tail = nl == std::string_view::npos ? before : before.substr(nl + 1);
  size_t column = 1;
  for (char c : tail)
    if (!IsContinuationByte(c)) ++column;
  return Mark{line, column};
}

// "!!seq" for tag:yaml.org,2002:seq; other tags as they are.
std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
    return "!!" + std::string(tag.substr(kTagPrefix.size()));
  }
  return std::string(tag);
}

// A scalar's text for a message, in double quotes: its first line, cut at a
// character boundary after at most 40 bytes ("..." marks a cut), with control
// characters shown as "?".
std::string QuotedExcerpt(std::string_view text) {
  constexpr size_t kMax = 40;
  size_t end = std::min({text.size(), text.find('\n'), kMax});
  while (end > 0 && end < text.size() && IsContinuationByte(text[end])) --end;
  std::string out = "\"";
  for (char c : text.substr(0, end)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  out.push_back('"');
  if (end < text.size()) out.append("...");
  return out;
}

// The kind names of values that stand where a mapping is expected.
const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
      return "string";
    case Kind::kUint:
    case Kind::kInt:
    case Kind::kWord:
      return "int";
    case Kind::kFloat:
      if (std::isnan(v.as_float())) return "nan";
      if (std::isinf(v.as_float())) return "inf";
      return "float";
    case Kind::kBool:
      return "boolean";
    case Kind::kSeq:
      return "sequence";
    case Kind::kMap:
      return "mapping";
    case Kind::kNull:
      return "null";
    case Kind::kTime:
    case Kind::kBytes:
    case Kind::kKept:
      return "tag";
  }
  return "scalar";
}

// The stack on which the items or pairs of the open containers wait, in
// chunks of a fixed size that never move: growing it copies nothing, and
// moving the elements of a closed container out frees the chunks it passes,
// so that a large container is not held twice at any moment.
template <typename T>
class Stack {
 public:
  size_t size() const { return size_; }
  T& back() { return *last_; }

  // A new element on top, as T() makes it.
  T& emplace_back() {
    if (next_ == limit_) NextChunk();
    last_ = next_++;
    ++size_;
    *last_ = T();
    return *last_;
  }
  void push_back(const T& v) { emplace_back() = v; }

  // Copies the elements from start on to out and removes them.
  void MoveTo(size_t start, T* out) {
    for (size_t i = start; i < size_;) {
      size_t chunk = i / kChunk;
      size_t n = std::min(size_ - i, kChunk - i % kChunk);
      std::copy_n(&chunks_[chunk][i % kChunk], n, out);
      out += n;
      i += n;
      // A chunk that is passed and holds nothing below start is freed;
      // the one above the top stays, for the next container.
      if (i % kChunk == 0 && chunk > start / kChunk + 1) chunks_[chunk].reset();
    }
    size_ = start;
    chunks_.resize(std::min(chunks_.size(), start / kChunk + 2));
    last_ = start == 0 ? nullptr : &chunks_[(start - 1) / kChunk][(start - 1) % kChunk];
    if (start % kChunk == 0) {
      next_ = limit_ = nullptr;  // the next push finds its chunk
    } else {
      next_ = &chunks_[start / kChunk][start % kChunk];
      limit_ = chunks_[start / kChunk].get() + kChunk;
    }
  }

 private:
  static constexpr size_t kChunk = 4096;

  // Points next_ at the chunk that the next element begins, which the
  // elements so far fill up to its start. Out of line, so that a push is a
  // few instructions where it is made.
  [[gnu::noinline]] void NextChunk() {
    size_t chunk = size_ / kChunk;
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(kChunk));
    next_ = chunks_[chunk].get();
    limit_ = next_ + kChunk;
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
  // The top element, the place of the next one and the end of its chunk:
  // a push checks one pointer and does no arithmetic on the index.
  T* last_ = nullptr;
  T* next_ = nullptr;
  T* limit_ = nullptr;
};

// Frees a libyaml event when it goes out of scope.
struct Event {
  yaml_event_t e;
  Event() { std::memset(&e, 0, sizeof e); }
  ~Event() { yaml_event_delete(&e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    // It fails only for want of memory; a parser that did not start would
    // give no event at all.
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the stream; the document is then in *out, whose arena holds the
  // tree.
  lib::Status Run(Element* out);

 private:
  enum class State { kBeforeRoot, kInRoot, kNullRoot, kDone };

  // An open list or mapping. Its items or pairs wait on the shared stacks
  // items_ and pairs_ from index start on, so that no container grows an
  // array of its own while it is read.
  struct Frame {
    bool is_map;
    bool has_key = false;  // a mapping that waits for the value of its last key
    bool merge = false;    // ... and that key is "<<"
    size_t start;
    size_t produced_start;
    size_t height = 0;  // levels of containers below this one
    ListTag tag = ListTag::kNone;
    Mark mark;
    std::string anchor;
    // The pairs that "<<" brings in, in the order in which a later one
    // replaces an earlier one; the mapping's own pairs follow them.
    std::vector<Entry> merged;
  };

  // An anchored node is stored once, in the tree: nothing in the arena
  // changes once built, so every alias shares the node itself. size and
  // height count it as the writer writes it out, aliases expanded.
  struct Anchor {
    bool open = true;  // its node is still being read
    Value node;
    size_t size = 0;    // nodes
    size_t height = 0;  // levels of containers
  };

  lib::Status ParserError();
  // Builds the common scalar in place, without a status to pass: an
  // untagged scalar without anchor inside the root that is not the value
  // of "<<". False, having done nothing, for any other event.
  bool CommonScalar(const yaml_event_t& e);
  lib::Status Handle(const yaml_event_t& e);
  lib::Status Root(const yaml_event_t& e);
  // Any scalar: the loop leaves it those that CommonScalar does not take.
  lib::Status OnScalar(const yaml_event_t& e);
  lib::Status OnAlias(const yaml_event_t& e);
  lib::Status OnStart(const yaml_event_t& e, bool is_map);
  lib::Status OnEnd();
  // What scalar e reads as: *out, or, when it reads as text, *is_text set
  // and nothing built, so that a text key is copied into the arena once, as
  // a key.
  lib::Status ScalarValue(const yaml_event_t& e, Mark mark, Value* out, bool* is_text);
  lib::Status Place(Value v, Mark mark, size_t height);
  lib::Status Merge(Value v, Mark mark);
  lib::Status Remember(std::string_view name, Value v, size_t size, size_t height, Mark mark);
  lib::Status Charge(size_t nodes, Mark mark);
  // The key that the scalar v stands for, in the arena (Arena::CopyKey): a
  // text as it is, anything else as the writer writes it (AppendScalarText);
  // null for a value that cannot be a key.
  const char* KeyOf(const Value& v);
  // The key of an untagged scalar's text, plain or quoted.
  const char* KeyOf(std::string_view text, bool plain);
  // A key that the Python reader reads as something else than text, stored
  // as kTypedKey and text, which the writer writes plain.
  const char* TypedKey(std::string_view text);
  // v, this reader's reading of a plain scalar's text, made a kept scalar
  // of that text where the Python reader reads the text otherwise than what
  // the writer would write for v.
  void KeepPlain(std::string_view text, Value* v);
  // A kept scalar of the plain text that the Python reader reads as
  // something else than text (Yaml11Reads).
  Value KeptText(std::string_view text);
  // The kept scalar of the text of a scalar tagged "!", which is text here
  // and typed as plain in the Python reader. Where this reader would type
  // that text written plain, the tag stays in front of it.
  Value KeptBare(std::string_view text);
  // v, read from the scalar of e tagged "!!name", made a kept scalar of its
  // tag and text where the Python reader would read the writer's form of v
  // otherwise (TaggedReadsAlike).
  void KeepTagged(const yaml_event_t& e, std::string_view name, Value* v);

  std::string_view text_;
  yaml_parser_t parser_;
  State state_ = State::kBeforeRoot;
  Element doc_;  // its arena holds the tree as it is read
  std::vector<Frame> frames_;
  Stack<Entry> pairs_;
  Stack<Value> items_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::string key_;        // a key's text while it is made
  std::string typed_key_;  // kTypedKey and a key's text
  size_t nodes_ = 0;       // node events of the document
  size_t produced_ = 0;    // nodes of the tree, aliases expanded
  size_t copied_ = 0;      // nodes that anchors and aliases add
};

lib::Status Reader::ParserError() {
  const char* problem = parser_.problem != nullptr ? parser_.problem : "syntax error";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      // As any other allocation of the load: the caller says "out of memory".
      throw std::bad_alloc();
    case YAML_READER_ERROR: {
      // Bytes that are not UTF-8 are never guessed at: the file is not
      // rewritten, and the error says how to make it readable.
      std::string why = problem;
      if (why.find("UTF-8") != std::string::npos) {
        why.append(
            ": the file is not UTF-8 text; save it as UTF-8 (iconv -t UTF-8, say) and "
            "run again");
      }
      return PlaceError(text_, MarkOfOffset(text_, parser_.problem_offset), why);
    }
    case YAML_SCANNER_ERROR:
      // The scanner names the token it was reading ("while scanning a simple
      // key") and where it began; that is the place to show, rather than
      // where it gave up, which may be lines later.
      if (parser_.context != nullptr) {
        return PlaceError(text_, FromYaml(parser_.context_mark), problem);
      }
      return PlaceError(text_, FromYaml(parser_.problem_mark), problem);
    default:
      return PlaceError(text_, FromYaml(parser_.problem_mark), problem);
  }
}

lib::Status Reader::Run(Element* out) {
  // One event for the whole stream: the parser fills it and
  // yaml_event_delete empties it again for the next.
  Event ev;
  for (;;) {
    if (!yaml_parser_parse(&parser_, &ev.e)) return ParserError();
    // The stream ends with its end event, after which nothing is asked; a
    // parser that gives no event there would give none for ever.
    if (ev.e.type == YAML_NO_EVENT) {
      return lib::Status::Error("the YAML parser stopped before the end of the stream");
    }
    if (ev.e.type == YAML_STREAM_END_EVENT) {
      if (state_ == State::kDone) *out = std::move(doc_);
      return lib::Status::OK();
    }
    if (!CommonScalar(ev.e)) {
      lib::Status st = Handle(ev.e);
      if (!st.ok()) return st;
    }
    yaml_event_delete(&ev.e);
  }
}

lib::Status Reader::Handle(const yaml_event_t& e) {
  switch (state_) {
    case State::kDone:
      return lib::Status::OK();
    case State::kNullRoot:
    case State::kBeforeRoot:
      if (e.type == YAML_DOCUMENT_START_EVENT) {
        state_ = State::kBeforeRoot;
        anchors_.clear();
        nodes_ = produced_ = copied_ = 0;
        return lib::Status::OK();
      }
      if (state_ == State::kNullRoot) return lib::Status::OK();
      return Root(e);
    case State::kInRoot:
      break;
  }
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return OnScalar(e);
    case YAML_ALIAS_EVENT:
      return OnAlias(e);
    case YAML_MAPPING_START_EVENT:
      return OnStart(e, true);
    case YAML_SEQUENCE_START_EVENT:
      return OnStart(e, false);
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT:
      return OnEnd();
    default:
      return lib::Status::OK();
  }
}

// The first node of a document decides: null makes the document absent, a
// mapping is read, anything else is refused.
lib::Status Reader::Root(const yaml_event_t& e) {
  Mark mark = FromYaml(e.start_mark);
  auto refuse = [&](std::string_view kind) {
    return PlaceError(text_, mark, std::string(kind) + " was used where mapping is expected");
  };
  switch (e.type) {
    case YAML_MAPPING_START_EVENT: {
      std::string_view tag = View(e.data.mapping_start.tag);
      if (!tag.empty() && tag != "tag:yaml.org,2002:map") return refuse("tag");
      state_ = State::kInRoot;
      return OnStart(e, true);
    }
    case YAML_SEQUENCE_START_EVENT:
      return refuse(e.data.sequence_start.tag != nullptr ? "tag" : "sequence");
    case YAML_SCALAR_EVENT: {
      const auto& s = e.data.scalar;
      if (s.tag != nullptr) return refuse("tag");
      if (s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE) {
        return refuse("scalar");
      }
      if (s.style != YAML_PLAIN_SCALAR_STYLE) return refuse("string");
      Value v;
      if (!ResolvePlain(std::string_view(reinterpret_cast<const char*>(s.value), s.length), &v)) {
        return refuse("string");
      }
      if (!v.is_null()) return refuse(KindName(v));
      state_ = State::kNullRoot;
      return lib::Status::OK();
    }
    case YAML_ALIAS_EVENT:
      // No anchor is defined before the root: an alias reads as null.
      state_ = State::kNullRoot;
      return lib::Status::OK();
    default:
      return lib::Status::OK();
  }
}

lib::Status Reader::ScalarValue(const yaml_event_t& e, Mark mark, Value* out, bool* is_text) {
  const auto& s = e.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  std::string_view tag = View(s.tag);
  if (!tag.empty()) {
    std::string_view name;
    if (tag == "!") {
      name = "str";
    } else if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
      name = tag.substr(kTagPrefix.size());
    }
    if (name == "str") {
      *is_text = true;
      return lib::Status::OK();
    }
    if (name == "int") {
      *out = Value::Word(ParseWord(text));
      KeepTagged(e, name, out);
      return lib::Status::OK();
    }
    if (name == "bool") {
      bool b;
      if (!ParseBool(text, &b)) {
        return PlaceError(text_, mark, "invalid !!bool value " + QuotedExcerpt(text));
      }
      *out = Value::Bool(b);
      return lib::Status::OK();
    }
    if (name == "float") {
      double d;
      if (!ParseFloat(text, &d)) return PlaceError(text_, mark, "invalid !!float value");
      *out = Value::Float(d);
      return lib::Status::OK();
    }
    if (name == "binary") {
      std::string bytes;
      if (!DecodeBase64(text, &bytes)) return PlaceError(text_, mark, "invalid !!binary value");
      *out = doc_.Bytes(bytes);
      KeepTagged(e, name, out);
      return lib::Status::OK();
    }
    if (name == "timestamp") {
      Timestamp t;
      if (!ParseTimestamp(text, &t)) return PlaceError(text_, mark, "invalid !!timestamp value");
      *out = doc_.Time(t);
      KeepTagged(e, name, out);
      return lib::Status::OK();
    }
    if (name == "null") {
      *out = Value::Null();
      return lib::Status::OK();
    }
    if (name == "seq" || name == "set") {
      return PlaceError(text_, mark, "sorry, currently not supported " + ShortTag(tag) + " tag");
    }
    // Any other tag leaves the value as it reads without one.
  }
  *is_text = s.style != YAML_PLAIN_SCALAR_STYLE || !ResolvePlain(text, out);
  return lib::Status::OK();
}

const char* Reader::KeyOf(std::string_view text, bool plain) {
  if (plain && Yaml11Reads(text)) return TypedKey(text);
  return doc_.arena().CopyKey(text);
}

const char* Reader::KeyOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
      return doc_.arena().CopyKey(v.text());
    case Kind::kKept: {
      if (v.read_kind() == Kind::kBytes) return nullptr;
      // A key is written plain without the bare tag that a value keeps
      // (KeptBare): the Python reader types both alike.
      std::string_view kept = v.kept();
      if (kept.substr(0, 2) == "! ") kept.remove_prefix(2);
      return TypedKey(kept);
    }
    default:
      key_.clear();
      if (!AppendScalarText(v, &key_)) return nullptr;
      return TypedKey(key_);
  }
}

const char* Reader::TypedKey(std::string_view text) {
  typed_key_.assign(1, kTypedKey);
  typed_key_.append(text.empty() ? "null" : text);
  return doc_.arena().CopyKey(typed_key_);
}

void Reader::KeepPlain(std::string_view text, Value* v) {
  switch (v->kind()) {
    case Kind::kText:
      if (Yaml11Reads(text)) *v = KeptText(text);
      return;
    case Kind::kUint:
    case Kind::kInt:
    case Kind::kFloat:
      if (!Yaml11SameNumber(text, *v)) *v = doc_.Kept(text, v->kind());
      return;
    default:
      return;
  }
}

Value Reader::KeptText(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return doc_.Kept(text, Kind::kText);
  // A point in time with a tab between date and time: the pure-Python
  // reader refuses a tab in a plain scalar, and reads blanks the same.
  key_.assign(text);
  std::replace(key_.begin(), key_.end(), '\t', ' ');
  return doc_.Kept(key_, Kind::kText);
}

Value Reader::KeptBare(std::string_view text) {
  Value v = KeptText(text);
  Value typed;
  if (!ResolvePlain(v.kept(), &typed)) return v;
  key_.assign("! ");
  key_.append(v.kept());
  return doc_.Kept(key_, Kind::kText);
}

void Reader::KeepTagged(const yaml_event_t& e, std::string_view name, Value* v) {
  const auto& s = e.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  if (TaggedReadsAlike(name, text)) return;
  // The tag as the Python reader knows it, then the text: as it stood when
  // it was plain and reads back so in a block (PlainAfterTag), else in
  // double quotes, which the tag reads alike.
  key_.assign("!!");
  key_.append(name);
  key_.push_back(' ');
  if (s.style == YAML_PLAIN_SCALAR_STYLE && PlainAfterTag(text)) {
    key_.append(text);
  } else {
    AppendDoubleQuoted(text, &key_);
  }
  *v = doc_.Kept(key_, v->kind());
}

bool Reader::CommonScalar(const yaml_event_t& e) {
  if (state_ != State::kInRoot || e.type != YAML_SCALAR_EVENT) return false;
  const auto& s = e.data.scalar;
  if (s.tag != nullptr || s.anchor != nullptr) return false;
  Frame& top = frames_.back();
  if (top.is_map && top.has_key && top.merge) return false;  // the value of "<<"
  ++nodes_;
  ++produced_;
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
  Value* slot;
  if (!top.is_map) {
    slot = &items_.emplace_back();
  } else if (!top.has_key) {
    top.has_key = true;
    if (plain && text == "<<") {
      top.merge = true;
    } else {
      const char* key = KeyOf(text, plain);
      pairs_.emplace_back().key_data = key;
    }
    return true;
  } else {
    top.has_key = false;
    slot = &pairs_.back().value;
  }
  if (!plain) {
    *slot = doc_.Text(text);
  } else if (!ResolvePlain(text, slot)) {
    *slot = Yaml11Reads(text) ? KeptText(text) : doc_.Text(text);
  } else {
    KeepPlain(text, slot);
  }
  return true;
}

lib::Status Reader::OnScalar(const yaml_event_t& e) {
  ++nodes_;
  ++produced_;
  const auto& s = e.data.scalar;
  Mark mark = FromYaml(e.start_mark);
  Frame& top = frames_.back();
  if (top.is_map && !top.has_key && s.style == YAML_PLAIN_SCALAR_STYLE && s.length == 2 &&
      std::memcmp(s.value, "<<", 2) == 0 &&
      (s.tag == nullptr || View(s.tag) == "tag:yaml.org,2002:merge")) {
    top.has_key = true;
    top.merge = true;
    return lib::Status::OK();
  }
  Value v;
  bool is_text = false;
  if (lib::Status st = ScalarValue(e, mark, &v, &is_text); !st.ok()) return st;
  std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
  // The bare tag "!" makes text here; the Python reader types the text as
  // that of a plain scalar, whatever its style (but for a tag with no text
  // at all, which its C loader reads as empty text).
  if (is_text && View(s.tag) == "!" && text.find('\n') == std::string_view::npos &&
      (!text.empty() || s.style != YAML_PLAIN_SCALAR_STYLE) && Yaml11Reads(text) &&
      !(top.is_map && top.has_key && top.merge)) {
    is_text = false;
    v = text.empty() ? Value::Null() : KeptBare(text);
  }
  if (is_text) {
    if (top.is_map && !top.has_key && s.anchor == nullptr) {
      // A tagged text key ("!!str 1"): no text value is made of it.
      top.has_key = true;
      pairs_.emplace_back().key_data = doc_.arena().CopyKey(text);
      return lib::Status::OK();
    }
    v = doc_.Text(text);
  }
  // The value of "<<" is merged, never written; it stays as read, for the
  // errors that name its kind.
  if (s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE &&
      !(top.is_map && top.has_key && top.merge)) {
    KeepPlain(text, &v);
  }
  if (s.anchor != nullptr) {
    if (lib::Status st = Remember(View(s.anchor), v, 1, 0, mark); !st.ok()) return st;
  }
  return Place(v, mark, 0);
}

lib::Status Reader::OnAlias(const yaml_event_t& e) {
  ++nodes_;
  Mark mark = FromYaml(e.start_mark);
  std::string_view name = View(e.data.alias.anchor);
  auto it = anchors_.find(std::string(name));
  if (it == anchors_.end()) {
    ++produced_;
    Frame& top = frames_.back();
    if (top.is_map && top.has_key && top.merge) {
      std::string msg = "cannot find anchor by alias name ";
      msg.append(name);
      msg.append(":\n    ");
      msg.append(Position(mark));
      msg.append(" merged here");
      msg.append(Excerpt(text_, mark));
      return lib::Status::Error(std::move(msg));
    }
    return Place(Value::Null(), mark, 0);
  }
  const Anchor& a = it->second;
  if (a.open) {
    return PlaceError(text_, mark,
                      "alias *" + std::string(name) + " is used inside the node it names");
  }
  if (frames_.size() + a.height > kMaxDepth) {
    return PlaceError(text_, mark,
                      "document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (lib::Status st = Charge(a.size, mark); !st.ok()) return st;
  produced_ += a.size;
  return Place(a.node, mark, a.height);
}

lib::Status Reader::OnStart(const yaml_event_t& e, bool is_map) {
  ++nodes_;
  ++produced_;
  Mark mark = FromYaml(e.start_mark);
  const yaml_char_t* tag_ptr = is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
  const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
  if (!frames_.empty() && frames_.back().is_map && !frames_.back().has_key) {
    return PlaceError(text_, mark,
                      std::string(is_map ? "mapping" : "sequence") + " cannot be a mapping key");
  }
  std::string_view tag = View(tag_ptr);
  if (tag == "tag:yaml.org,2002:seq" || tag == "tag:yaml.org,2002:set") {
    return PlaceError(text_, mark, "sorry, currently not supported " + ShortTag(tag) + " tag");
  }
  if (frames_.size() >= kMaxDepth) {
    return PlaceError(text_, mark,
                      "document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  Frame& f = frames_.emplace_back();
  f.is_map = is_map;
  if (!is_map && tag == "tag:yaml.org,2002:omap") f.tag = ListTag::kOmap;
  if (!is_map && tag == "tag:yaml.org,2002:pairs") f.tag = ListTag::kPairs;
  f.start = is_map ? pairs_.size() : items_.size();
  f.produced_start = produced_ - 1;
  f.mark = mark;
  if (anchor != nullptr) {
    f.anchor = std::string(View(anchor));
    // Until its end, an alias of this anchor would have to contain itself.
    anchors_[f.anchor] = Anchor();
  }
  return lib::Status::OK();
}

lib::Status Reader::OnEnd() {
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  Value v;
  if (f.is_map) {
    size_t own = pairs_.size() - f.start;
    size_t n = f.merged.size() + own;
    Entry* pairs = doc_.arena().AllocateArray<Entry>(n);
    // The merged pairs first: a pair of the mapping's own replaces one
    // merged under the same key, wherever "<<" stands.
    std::copy(f.merged.begin(), f.merged.end(), pairs);
    pairs_.MoveTo(f.start, pairs + f.merged.size());
    v = doc_.MapInPlace(pairs, n);
    if (frames_.empty()) {
      // The document is read: no alias can follow.
      doc_.SetRoot(v);
      state_ = State::kDone;
      return lib::Status::OK();
    }
  } else {
    size_t n = items_.size() - f.start;
    Value* items = doc_.arena().AllocateArray<Value>(n);
    items_.MoveTo(f.start, items);
    v = doc_.SeqInPlace(items, n, f.tag);
  }
  size_t height = f.height + 1;
  if (!f.anchor.empty()) {
    lib::Status st = Remember(f.anchor, v, produced_ - f.produced_start, height, f.mark);
    if (!st.ok()) return st;
  }
  return Place(v, f.mark, height);
}

lib::Status Reader::Place(Value v, Mark mark, size_t height) {
  Frame& top = frames_.back();
  top.height = std::max(top.height, height);
  if (!top.is_map) {
    items_.push_back(v);
    return lib::Status::OK();
  }
  if (top.has_key) {
    top.has_key = false;
    if (top.merge) {
      top.merge = false;
      return Merge(v, mark);
    }
    pairs_.back().value = v;
    return lib::Status::OK();
  }
  const char* key = KeyOf(v);
  if (key == nullptr) {
    return PlaceError(text_, mark,
                      std::string(v.read_kind() == Kind::kBytes ? "binary" : KindName(v)) +
                          " cannot be a mapping key");
  }
  pairs_.push_back(Entry{key, Value()});
  top.has_key = true;
  return lib::Status::OK();
}

// The pairs of a "<<" value go before the open mapping's own pairs, which
// replace them; of two "<<" keys the later one's pairs replace the earlier
// one's.
lib::Status Reader::Merge(Value v, Mark mark) {
  std::vector<Entry>& merged = frames_.back().merged;
  auto refuse = [&](const Value& what) {
    return PlaceError(text_, mark,
                      std::string(KindName(what)) + " was used where mapping is expected");
  };
  switch (v.kind()) {
    case Kind::kNull:
      return lib::Status::OK();
    case Kind::kMap:
      merged.insert(merged.end(), v.map().begin(), v.map().end());
      return lib::Status::OK();
    case Kind::kSeq: {
      if (frames_.size() == 1) return refuse(v);
      std::span<const Value> items = v.seq();
      for (const Value& item : items)
        if (item.kind() != Kind::kMap) return refuse(item);
      // Of several merged mappings the first wins, so it goes in last.
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        merged.insert(merged.end(), it->map().begin(), it->map().end());
      }
      return lib::Status::OK();
    }
    default:
      return refuse(v);
  }
}

// Records the anchor name for the node v, which is about to be placed.
lib::Status Reader::Remember(std::string_view name, Value v, size_t size, size_t height,
                             Mark mark) {
  if (lib::Status st = Charge(size, mark); !st.ok()) return st;
  Anchor& a = anchors_[std::string(name)];
  a.open = false;
  a.node = v;
  a.size = size;
  a.height = height;
  return lib::Status::OK();
}

// Anchors and aliases add subtrees that the writer writes out in full; they
// are paid for out of a budget that grows with the document, so a few lines
// cannot expand into billions of nodes.
lib::Status Reader::Charge(size_t nodes, Mark mark) {
  size_t budget = 10 * nodes_ + 10000;
  copied_ += nodes;
  if (copied_ > budget) {
    return PlaceError(
        text_, mark,
        "anchors and aliases expand the document beyond " + std::to_string(budget) + " nodes");
  }
  return lib::Status::OK();
}

}  // namespace

lib::Status Load(std::string_view text, Element* out) {
  *out = Element();
  Reader reader(text);
  lib::Status st = reader.Run(out);
  if (!st.ok()) *out = Element();
  return st;
}

}  // namespace yaml
