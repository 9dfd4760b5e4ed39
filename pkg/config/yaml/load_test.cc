// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/load.h"

#include <cstdio>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "pkg/config/yaml/render.h"

namespace yaml {
namespace {

// What a settings file becomes after a load and a save: the written text,
// or the load error.
std::string Resave(std::string_view in) {
  // The tree starts out empty, and Load leaves it empty for a text without a non-null document;
  // the writer turns that into "{}" and a line feed, which is why the empty and null inputs below
  // expect that text.
  Element tree;
  lib::Status st = Load(in, &tree);
  // A failed load becomes ordinary text behind this prefix, so failing and succeeding cases can
  // share a table and a comparison. SecondSaveWritesTheSame recognizes expected failures by the
  // same seven characters; a change here has to be made there too.
  if (!st.ok()) return "error: " + st.text();
  std::string out;
  // The other prefix keeps a failure to write apart from a failure to load, so the one cannot pass
  // for an expected load error.
  if (lib::Status r = Render(tree, &out); !r.ok()) return "render error: " + r.text();
  return out;
}

// One row of a table. The name becomes part of a test name, so within its table it must be unique
// and consist of letters, digits or underscores. Both texts are C strings and end at the first
// zero byte, so the Escapes case gives that byte as a YAML escape instead of a raw byte.
struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, a failure message would show the bytes of the struct's three pointers instead of the
// row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture has no state: a test's whole input is its Case. Six tables are instantiated on it,
// so a change to the one test body below reaches all of them.
class ResaveTest : public testing::TestWithParam<Case> {};

// Compares the whole result byte for byte, the last line feed included. An expected failure is
// checked the same way, since Resave hands the error back as text.
TEST_P(ResaveTest, WritesExpectedText) { EXPECT_EQ(Resave(GetParam().in), GetParam().out); }

// Replaces the running index in a test's name with the row's name, so a case can be run alone by a
// filter and keeps its name when rows are inserted before it.
std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Documents that are absent, and the choice among several documents.
const Case kDocuments[] = {
    {"Empty", "", "{}\n"},
    {"CommentsOnly", "# settings\n\n   # more\n", "{}\n"},
    {"BareNull", "null\n", "{}\n"},
    {"Tilde", "~", "{}\n"},
    {"EmptyFlowMapping", "{}\n", "{}\n"},
    {"FirstNonNullDocument", "---\n---\nnull\n--- \na: 1\n---\nb: 2\n", "a: 1\n"},
    {"LaterDocumentsNotWritten", "a: 1\n---\nb: 2\n", "a: 1\n"},
    {"AnchoredRootMapping", "&top\na: 1\n", "a: 1\n"},
    {"TaggedMapRoot", "!!map\na: 1\n", "a: 1\n"},
    {"FlowRoot", "{b: 1, a: [x, {c: d}]}", "a:\n- x\n- c: d\nb: 1\n"},
    {"SinglePair", "k: v", "k: v\n"},
    {"CrlfLineEnds", "b: 1\r\na: |\r\n  x\r\n  y\r\n", "a: |\n  x\n  y\nb: 1\n"},
    {"ByteOrderMark",
     "\xef\xbb\xbf"
     "a: 1\n",
     "a: 1\n"},
};
// The first argument must differ between the instantiations of a fixture; it yields names such as
// Documents/ResaveTest.WritesExpectedText/Tilde. In FirstNonNullDocument two null documents are
// passed over, "a: 1" is taken, and "b: 2" is parsed but not written.
INSTANTIATE_TEST_SUITE_P(Documents, ResaveTest, testing::ValuesIn(kDocuments), CaseName);

// How plain scalars are typed, seen in what is written back.
const Case kTyping[] = {
    {"Octal", "a: 0755\n", "a: 493\n"},
    // Text here, and a boolean for the Python reader: written as read. "y"
    // is text there too.
    {"OldBooleanWordsKeptAsRead", "a: yes\nb: No\nc: on\nd: OFF\ne: y\n",
     "a: yes\nb: No\nc: on\nd: OFF\ne: \"y\"\n"},
    {"SexagesimalKeptAsRead", "a: 12:30\nb: 1:2:3\n", "a: 12:30\nb: 1:2:3\n"},
    {"Booleans", "a: True\nb: FALSE\nc: true\n", "a: true\nb: false\nc: true\n"},
    {"Nulls", "a: ~\nb: Null\nc:\nd: NULL\n", "a: null\nb: null\nc: null\nd: null\n"},
    // The Python reader reads the written forms alike, but for 0o17, its
    // text, which is written as read.
    {"Integers", "a: 0x1F\nb: +5\nc: 1_000\nd: -0o17\ne: 0b101\nf: -0\n",
     "a: 31\nb: 5\nc: 1000\nd: -0o17\ne: 5\nf: 0\n"},
    // Clamped here; the Python reader's integers have no limit.
    {"IntegerLimitsKeptAsRead",
     "a: 99999999999999999999\nb: -99999999999999999999\nc: +99999999999999999999\n",
     "a: 99999999999999999999\nb: -99999999999999999999\nc: +99999999999999999999\n"},
    {"DigitsOutsideTheirBaseAreText", "a: 08\nb: 0b2\nc: 0x\nd: 0o\n",
     "a: \"08\"\nb: \"0b2\"\nc: \"0x\"\nd: \"0o\"\n"},
    // 1.5e3 and 0.5e1 are numbers here, text for the Python reader, which
    // takes an exponent only with its sign.
    {"ExponentWithoutSignKeptAsRead", "a: 1e3\nb: 1.5e3\n", "a: 1e3\nb: 1.5e3\n"},
    {"FloatEqualToThree", "a: 3.0\nb: 3.\nc: 0.5e1\n", "a: 3.0\nb: 3.0\nc: 0.5e1\n"},
    {"Floats",
     "a: 1000000.0\nb: 0.00001\nc: 123456.5\nd: -0.0001\ne: .5\nf: 1_0.2_5\ng: 1.0e+300\nh: "
     "1.0e400\ni: -1.0e400\nj: 1.0e-400\n",
     "a: 1.0e+06\nb: 1.0e-05\nc: 123456.5\nd: -0.0001\ne: 0.5\nf: 10.25\ng: 1.0e+300\nh: "
     "1.0e400\ni: -1.0e400\nj: 0.0\n"},
    {"InfinityAndNaN", "a: .inf\nb: -.Inf\nc: .NaN\nd: +.inf\n",
     "a: .inf\nb: -.inf\nc: .nan\nd: +.inf\n"},
    {"FiveLetterWordsAsText",
     "a: 'false'\nb: 'False'\nc: 'FALSE'\nd: '-.inf'\ne: '-.Inf'\nf: '-.INF'\n",
     "a: \"false\"\nb: \"False\"\nc: \"FALSE\"\nd: \"-.inf\"\ne: \"-.Inf\"\nf: \"-.INF\"\n"},
    {"LargestNegativeIntegers", "a: -9223372036854775807\nb: -9223372036854775808\n",
     "a: -9223372036854775807\nb: -9223372036854775808\n"},
    // Text here, a date and a point in time for the Python reader.
    {"DatesKeptAsRead", "a: 2001-12-14\nb: 2001-12-14t21:59:43.10-05:00\n",
     "a: 2001-12-14\nb: 2001-12-14t21:59:43.10-05:00\n"},
    // The Python reader refuses a tab in a plain scalar, and reads blanks
    // alike; it cannot make the impossible dates, which stay text.
    {"DatesWithTabsAndImpossibleDates",
     "a: 2001-12-14\t21:59:43\nb: 0000-01-01\nc: 2001-02-30\nd: 0x_\n",
     "a: 2001-12-14 21:59:43\nb: \"0000-01-01\"\nc: \"2001-02-30\"\nd: \"0x_\"\n"},
    {"TextThatYaml11ReadersTypeIsQuoted",
     "a: '2024-01-15'\nb: '2024-01-15 10:20:30'\nc: '0000-00-00'\nd: '2001-02-30'\ne: +0x1F\n"
     "f: '+0b101'\ng: '-1:20'\nh: +1:20\ni: '1_0:20'\nj: 1:20.5\nk: '1:20.'\nl: '+.Inf'\n"
     "m: '+.INF'\np: 190:20:30\n",
     "a: \"2024-01-15\"\nb: \"2024-01-15 10:20:30\"\nc: \"0000-00-00\"\nd: \"2001-02-30\"\ne: "
     "+0x1F\nf: \"+0b101\"\ng: \"-1:20\"\nh: +1:20\ni: \"1_0:20\"\nj: 1:20.5\nk: "
     "\"1:20.\"\nl: \"+.Inf\"\nm: \"+.INF\"\np: 190:20:30\n"},
    {"TabsInText", "a: \"G28\\tX\"\nb: \"echo 'done'\\t>> /tmp/log\"\nc: \"x\\ty\\nz\"\n",
     "a: \"G28\\tX\"\nb: \"echo 'done'\\t>> /tmp/log\"\nc: |-\n  x\ty\n  z\n"},
    {"NearMissesStayPlain",
     "a: 2024-01-15x\nb: 2024-1-15\nc: 1:60\nd: 0:20\ne: +0o17\nf: 1e3\ng: -.nan\nh: 2024/01/15\n",
     "a: 2024-01-15x\nb: 2024-1-15\nc: \"1:60\"\nd: 0:20\ne: +0o17\nf: 1e3\ng: -.nan\nh: "
     "2024/01/15\n"},
    {"QuotedUnderAnchorOrTagStaysText",
     "a: &x \"123\"\nb: *x\nc: !foo \"true\"\nd: &y \"~\"\ne: !foo '1.5'\nf: *y\n",
     "a: \"123\"\nb: \"123\"\nc: \"true\"\nd: \"~\"\ne: \"1.5\"\nf: \"~\"\n"},
    {"QuotedAndBlockScalarsAreText",
     "a: '5'\nb: \"true\"\nc: |\n  null\nd: >-\n  12\ne: ''\nf: \"~\"\n",
     "a: \"5\"\nb: \"true\"\nc: |\n  null\nd: \"12\"\ne: \"\"\nf: \"~\"\n"},
    {"CollectionKeysAreRefused", "a: 1\n? [x]\n: 2\n",
     "error: [2:3] sequence cannot be a mapping key\n       1 | a: 1\n    >  2 | ? [x]\n           "
     "  ^\n"
     "       3 | : 2"},
    // Written as read, after the text keys; a quoted "1" is another key.
    {"NonTextKeys", "1: a\ntrue: b\n~: c\n0x10: d\n1.5: e\n\"1\": f\n?\n: x\n0o17: g\n",
     "\"0o17\": g\n\"1\": f\n0x10: d\n1: a\n1.5: e\nnull: x\ntrue: b\n~: c\n"},
    {"KeysThatYaml11ReadersTypeAreQuoted",
     "'2024-01-15': a\n'+.inf': b\n'1:20.5': c\n\"a\\tb\": d\n'yes': e\n2024-01-15x: f\n",
     "\"+.inf\": b\n\"1:20.5\": c\n\"2024-01-15\": a\n2024-01-15x: f\n\"a\\tb\": d\n\"yes\": e\n"},
    {"DuplicateKeyLaterWins", "a: 1\nb: 2\na: 3\n", "a: 3\nb: 2\n"},
};
// Worked values: 0755 is octal, 7*64 + 5*8 + 5 = 493, while 08 has a digit outside its base and
// stays text. Twenty nines exceed 64 bits and are clamped: without a sign to the unsigned maximum,
// with "+" or "-" to the signed limits. CollectionKeysAreRefused is the one row here that expects
// an error.
INSTANTIATE_TEST_SUITE_P(Typing, ResaveTest, testing::ValuesIn(kTyping), CaseName);

// The layout of what is written.
const Case kLayout[] = {
    {"KeyOrderIsByteOrder", "b: 1\nA: 2\n_x: 3\na: 4\nab: 5\n", "A: 2\n_x: 3\na: 4\nab: 5\nb: 1\n"},
    {"ListAtKeyColumn",
     "serial:\n    additionalPorts: [/dev/ttyACM0, /dev/ttyUSB0]\n    port: AUTO\n",
     "serial:\n  additionalPorts:\n  - /dev/ttyACM0\n  - /dev/ttyUSB0\n  port: AUTO\n"},
    {"MappingsInLists", "l:\n  - {b: 1, a: {c: 2}}\n  - {x: [1, 2], z: 3}\n",
     "l:\n- a:\n    c: 2\n  b: 1\n- x:\n  - 1\n  - 2\n  z: 3\n"},
    {"ListsInLists", "l: [[a, [b, c]], [], {}, [{k: v, j: w}]]\n",
     "l:\n- - a\n  - - b\n    - c\n- []\n- {}\n- - j: w\n    k: v\n"},
    {"EmptyContainers", "a: {}\nb: []\nc: {d: []}\n", "a: {}\nb: []\nc:\n  d: []\n"},
    {"QuotingRules",
     "a: 'x: y'\nb: 'x #y'\nc: '!x'\nd: '%x'\ne: '@x'\nf: '`x'\ng: 'x:'\nh: '{x'\ni: ''''\nj: "
     "'\"'\nk: 'a\\b'\nl: http://x:80/y\nm: a:b\n",
     "a: \"x: y\"\nb: \"x #y\"\nc: \"!x\"\nd: \"%x\"\ne: \"@x\"\nf: \"`x\"\ng: \"x:\"\nh: "
     "\"{x\"\ni: "
     "\"'\"\nj: \"\\\"\"\nk: \"a\\\\b\"\nl: http://x:80/y\nm: a:b\n"},
    {"TextThatWouldNotReadBackIsQuoted",
     "a: ' x'\nb: 'x '\nc: '- x'\nd: '? x'\ne: \"\\tx\"\nf: '-'\ng: '<<'\nh: '---'\ni: '...x'\n",
     "a: \" x\"\nb: \"x \"\nc: \"- x\"\nd: \"? x\"\ne: \"\\tx\"\nf: \"-\"\ng: \"<<\"\nh: "
     "\"---\"\ni: "
     "\"...x\"\n"},
    {"Escapes",
     "a: \"\\x01\\a\\b\\f\\v\\r\\x7f\\x85\\u2028\\ufeff\\0\"\nb: \"caf\\u00e9 \\U0001F600\"\n",
     "a: \"\\x01\\a\\b\\f\\v\\r\\x7f\\x85\\u2028\\ufeff\\x00\"\nb: café 😀\n"},
    {"LiteralBlocks",
     "a: \"one\\ntwo\"\nb: \"one\\n\"\nc: \"one\\n\\n\"\nd: \"one\\n\\n  two\\n\"\n",
     "a: |-\n  one\n  two\nb: |\n  one\nc: |+\n  one\n\nd: |\n  one\n\n    two\n"},
    {"BlocksInListsAndNestedMaps", "l: [\"x\\ny\"]\nm: {k: \"x\\ny\"}\no: [{k: \"x\\ny\"}]\n",
     "l:\n- |-\n  x\n  y\nm:\n  k: |-\n    x\n    y\no:\n- k: |-\n    x\n    y\n"},
    {"TextWithBreaksThatABlockCannotHold",
     "a: \"\\n\"\nb: \"\\n x\"\nc: \"x\\r\\ny\"\nd: \"x\\ny \"\ne: \"# x\\ny\"\nf: \"k: v\\nw\"\n",
     "a: \"\\n\"\nb: \"\\n x\"\nc: \"x\\r\\ny\"\nd: \"x\\ny \"\ne: \"# x\\ny\"\nf: \"k: v\\nw\"\n"},
    {"KeysAreQuotedLikeValues", "? \"a\\nb\"\n: 1\n'x: y': 2\n'yes': 3\n'': 4\n",
     "\"\": 4\n\"a\\nb\": 1\n\"x: y\": 2\n\"yes\": 3\n"},
};
// In LiteralBlocks the number of final line feeds picks the header: none gives "|-", one gives
// "|", two or more give "|+". For "one\n\n" the writer drops one feed and writes the lines "one"
// and "", which makes the blank line after it. KeyOrderIsByteOrder follows from the codes of "A"
// (0x41), "_" (0x5F) and "a" (0x61).
INSTANTIATE_TEST_SUITE_P(Layout, ResaveTest, testing::ValuesIn(kLayout), CaseName);

// Anchors, aliases and merge keys: written out in full at every place.
const Case kAliases[] = {
    {"RootAnchorShared", "base: &b {port: x, baud: 1}\nother: *b\n",
     "base:\n  baud: 1\n  port: x\nother:\n  baud: 1\n  port: x\n"},
    {"NestedAliasAndScalarAnchor", "a: &n 5\nb: {c: *n, d: [*n]}\n",
     "a: 5\nb:\n  c: 5\n  d:\n  - 5\n"},
    {"UndefinedAliasIsNull", "a: *nowhere\nb: [*nowhere]\n", "a: null\nb:\n- null\n"},
    {"AliasAsKey", "a: &k key\n*k : v\n", "a: key\nkey: v\n"},
    {"RedefinedAnchorTakesLatest", "a: &x 1\nb: *x\nc: &x 2\nd: *x\n", "a: 1\nb: 1\nc: 2\nd: 2\n"},
    // A pair of the mapping's own wins over a merged one, before or after
    // "<<"; of two "<<", the later one's pairs win.
    {"MergeExplicitPairsWin", "base: &b {a: 1, b: 2}\nm:\n  b: 0\n  <<: *b\n  a: 3\n",
     "base:\n  a: 1\n  b: 2\nm:\n  a: 3\n  b: 0\n"},
    {"MergeLaterMergeKeyWins", "m:\n  <<: {a: 1, b: 1}\n  c: 0\n  <<: {b: 2}\n",
     "m:\n  a: 1\n  b: 2\n  c: 0\n"},
    {"MergeInline", "m: {<<: {x: 1}, z: 2}\n", "m:\n  x: 1\n  z: 2\n"},
    {"MergeAtRoot", "<<: {x: 1}\nz: 2\n", "x: 1\nz: 2\n"},
    {"MergeListInNestedMappingFirstWins",
     "a: &a {k: 1, p: 1}\nb: &b {k: 2, q: 2}\nm: {<<: [*a, *b]}\n",
     "a:\n  k: 1\n  p: 1\nb:\n  k: 2\n  q: 2\nm:\n  k: 1\n  p: 1\n  q: 2\n"},
    {"QuotedMergeKeyIsOrdinary", "'<<': {x: 1}\n", "\"<<\":\n  x: 1\n"},
    {"MergeOfNullAddsNothing", "m: {<<: ~, a: 1}\n", "m:\n  a: 1\n"},
    // Anchored nodes that leave the tree while it is read: a pair that a
    // later one replaces, the value of "<<" and what it holds, a key.
    // A name defined again: an alias takes the latest definition, also
    // where the earlier one's node is in a container that has closed.
    {"AnchorDefinedAgain",
     "a: [&x 1, &x 2, *x]\nb: {k: &y [1], m: &y 2, n: *y}\nc: *x\nd: *y\n"
     "e: {p: 0, q: 0, r: &z 1, s: [&z 2]}\nf: *z\n",
     "a:\n- 1\n- 2\n- 2\nb:\n  k:\n  - 1\n  m: 2\n  \"n\": 2\nc: 2\nd: 2\n"
     "e:\n  p: 0\n  q: 0\n  r: 1\n  s:\n  - 2\nf: 2\n"},
    {"AnchorsOfNodesThatLeaveTheTree",
     "m:\n  k: &z [1]\n  k: 2\n  j: *z\nn: {<<: &w {r: &v 3}, s: *v}\nt: *w\nu: *z\n"
     "l: [&s1 a, *s1, {&kk key: 1}, *kk]\nd: {i: &ii 1, i: 2}\ne: *ii\n"
     "a: &x {p: [1, &y {q: 2}]}\nb: *x\nc: *y\n",
     "a:\n  p:\n  - 1\n  - q: 2\nb:\n  p:\n  - 1\n  - q: 2\nc:\n  q: 2\nd:\n  i: 2\ne: 1\nl:\n- "
     "a\n- a\n"
     "- key: 1\n- key\nm:\n  j:\n  - 1\n  k: 2\n\"n\":\n  r: 3\n  s: 3\nt:\n  r: 3\nu:\n- 1\n"},
};
// MergeInDocumentOrder goes step by step: b is 0, the merge sets a to 1 and b to 2, then a becomes
// 3. So a merge replaces keys before it and yields to keys after it. Within a merged list the
// first mapping wins instead: k stays 1 although *b has 2. An anchor also outlives its node's
// place in the tree: *ii still gives 1 after "i: 2" has replaced the pair.
INSTANTIATE_TEST_SUITE_P(Aliases, ResaveTest, testing::ValuesIn(kAliases), CaseName);

// Explicit tags.
const Case kTags[] = {
    // Decimal integers are written as read here; any other text, which
    // this reader reads as 0 and the Python reader as it converts it (or
    // fails on), keeps its tag and text.
    {"Int", "a: !!int 42\nb: !!int '-7'\nc: !!int x\nd: !!int 0x10\ne: !!int \"0b1\\n1\"\n",
     "a: 42\nb: -7\nc: !!int x\nd: !!int 0x10\ne: !!int \"0b1\\n1\"\n"},
    // Beyond the machine word, clamped here: tag and text kept.
    {"IntBeyondTheWord",
     "e: !!int 99999999999999999999\nf: !!int \"18446744073709551615\"\n"
     "g: !!int -99999999999999999999\nh: !!int 4294967296\n",
     sizeof(long) == 8 ? "e: !!int 99999999999999999999\nf: !!int \"18446744073709551615\"\n"
                         "g: !!int -99999999999999999999\nh: 4294967296\n"
                       : "e: !!int 99999999999999999999\nf: !!int \"18446744073709551615\"\n"
                         "g: !!int -99999999999999999999\nh: !!int 4294967296\n"},
    {"Float", "a: !!float 3\nb: !!float '1e3'\nc: !!float .inf\nd: !!float 2.5\n",
     "a: 3.0\nb: 1000.0\nc: .inf\nd: 2.5\n"},
    // A bare "!" makes text here and is typed as plain in the Python
    // reader, whatever the style: written plain as read, with the tag
    // where this reader would type the plain text (a number, null, true).
    {"Str",
     "a: !!str 5\nb: !!str true\nc: ! 7\nd: ! 'on'\ne: ! x\nf: ! .NaN\ng: ! \"~\"\nh: ! "
     "true\n",
     "a: \"5\"\nb: \"true\"\nc: ! 7\nd: on\ne: x\nf: ! .NaN\ng: ! ~\nh: ! true\n"},
    // The same as keys, written plain, and as a key's anchor that an alias
    // takes as a value.
    {"BareTagKeys", "! 7: a\n&k ! .5: b\nl: *k\n", "l: ! .5\n.5: b\n7: a\n"},
    {"Null", "a: !!null x\n", "a: null\n"},
    {"Binary", "a: !!binary aGk=\nb: !!binary |\n  AAEC\n  /w==\nc: !!binary ''\n",
     "a: !!binary aGk=\nb: !!binary \"AAEC\\n/w==\\n\"\nc: !!binary \"\"\n"},
    {"Timestamp",
     "a: !!timestamp 2001-12-14t21:59:43.10-05:00\nb: !!timestamp 2001-12-14\nc: !!timestamp "
     "2001-12-14 21:59:43.000000001 +2\nd: !!timestamp 2001-12-15T02:59:43Z\n",
     "a: !!timestamp 2001-12-14T21:59:43.1-05:00\nb: !!timestamp 2001-12-14\n"
     "c: !!timestamp 2001-12-14T21:59:43.000000001+02:00\n"
     "d: !!timestamp 2001-12-15T02:59:43Z\n"},
    {"TimestampInLists", "l: [!!timestamp 2024-01-15 12:30:00, [!!timestamp 2024-01-15]]\n",
     "l:\n- !!timestamp 2024-01-15 12:30:00\n- - !!timestamp 2024-01-15\n"},
    // Points in time as keys, written plain, as the Python reader reads
    // them alike.
    {"TimestampKey", "!!timestamp 2024-01-15: v\n!!timestamp 2024-01-15 12:30:00Z: w\n",
     "!!timestamp 2024-01-15: v\n2024-01-15T12:30:00Z: w\n"},
    // A plain text that would not read back plain in a block keeps its tag
    // in double quotes: a break that is no line feed, a tab, a "-" alone
    // that a flow list takes plain.
    {"TaggedTextNotPlainInABlockQuoted",
     "a: !!int 5\u2028 x\nb: [!!timestamp 2001-12-14\t21:59:43, !!int 1\t2, !!int -]\n",
     "a: !!int \"5\\u2028x\"\nb:\n- !!timestamp \"2001-12-14\\t21:59:43\"\n- !!int \"1\\t2\"\n"
     "- !!int \"-\"\n"},
    {"OtherTagsIgnored", "a: !custom 5\nd: !!map {k: v}\ne: !!omap {k: v}\n",
     "a: 5\nd:\n  k: v\ne:\n  k: v\n"},
    {"PairTagsKept",
     "b: !!omap [{x: 1}, {y: 2}]\nc: !!pairs [x: 1, x: [2]]\nl: [!!omap [], !!pairs [{a: b}]]\n",
     "b: !!omap\n- x: 1\n- \"y\": 2\nc: !!pairs\n- x: 1\n- x:\n  - 2\nl:\n- !!omap []\n- !!pairs\n"
     "  - a: b\n"},
    // The Python reader refuses these tags on anything but one-key mappings.
    {"PairTagsDroppedOnOtherLists", "a: !!omap [1, {x: 1, z: 2}]\nb: !!pairs [[x]]\n",
     "a:\n- 1\n- x: 1\n  z: 2\nb:\n- - x\n"},
    {"Bool",
     "a: !!bool \"false\"\nb: !!bool yes\nc: !!bool 'ON'\nd: !!bool tRuE\ne: !!bool off\nf: !!bool "
     "No\n"
     "!!bool true: g\n",
     "a: false\nb: true\nc: true\nd: true\ne: false\nf: false\ntrue: g\n"},
    // Keys: a tagged text as it is (also one whose anchor an alias takes as
    // a value), any other tagged scalar (a bare "!" among them) as the
    // writer writes it, plain.
    {"TaggedKeys",
     "!!str 1: a\n! 2: b\n!!str true: c\n&k !!str key: d\n!!float 1: f\n!!null x: g\nl: *k\n"
     "!custom 3: h\n",
     "\"1\": a\nkey: d\nl: key\n\"true\": c\n1.0: f\n2: b\n3: h\nnull: g\n"},
};
// !!int reads decimal text only, so 0x10 gives 0 here, although the same text without a tag is 16.
// IntClamped chooses its expected text by the size of long, since the limits are those of the
// machine word; with a 4-byte long even 4294967296 is clamped. aGk= decodes to the bytes 104 and
// 105, and the writer lists byte strings as numbers.
INSTANTIATE_TEST_SUITE_P(Tags, ResaveTest, testing::ValuesIn(kTags), CaseName);

// Loads that fail, with the whole printed error.
const Case kErrors[] = {
    {"RootList", "- a\n- b\n",
     "error: [1:1] sequence was used where mapping is expected\n"
     "    >  1 | - a\n"
     "           ^\n"
     "       2 | - b"},
    {"SyntaxError", "a: 1\nb: 2\nc: 3\nd: 4\ne\nf: 6\ng: 7\nh: 8\ni: 9\n",
     "error: [5:1] could not find expected ':'\n"
     "       2 | b: 2\n"
     "       3 | c: 3\n"
     "       4 | d: 4\n"
     "    >  5 | e\n"
     "           ^\n"
     "       6 | f: 6\n"
     "       7 | g: 7\n"
     "       8 | h: 8"},
    {"RootString", "hello",
     "error: [1:1] string was used where mapping is expected\n    >  1 | hello\n           ^"},
    {"RootQuoted", "'a: b'",
     "error: [1:1] string was used where mapping is expected\n    >  1 | 'a: b'\n           ^"},
    {"RootInt", "42\n",
     "error: [1:1] int was used where mapping is expected\n    >  1 | 42\n           ^"},
    {"RootFloat", "4.5\n",
     "error: [1:1] float was used where mapping is expected\n    >  1 | 4.5\n           ^"},
    {"RootInf", "-.inf\n",
     "error: [1:1] inf was used where mapping is expected\n    >  1 | -.inf\n           ^"},
    {"RootNan", ".nan\n",
     "error: [1:1] nan was used where mapping is expected\n    >  1 | .nan\n           ^"},
    {"RootBoolean", "true\n",
     "error: [1:1] boolean was used where mapping is expected\n    >  1 | true\n           ^"},
    {"RootBlock", "|\n  text\n",
     "error: [1:1] scalar was used where mapping is expected\n    >  1 | |\n           ^\n       2 "
     "|   text"},
    {"RootTag", "--- !!str\nabc\n",
     "error: [1:5] tag was used where mapping is expected\n    >  1 | --- !!str\n               "
     "^\n       2 | abc"},
    {"RootMergeList", "<<: [{a: 1}]\n",
     "error: [1:5] sequence was used where mapping is expected\n    >  1 | <<: [{a: 1}]\n          "
     "     ^"},
    {"MergeOfText", "m: {<<: x}\n",
     "error: [1:9] string was used where mapping is expected\n    >  1 | m: {<<: x}\n              "
     "     ^"},
    {"MergeUnknownAnchor", "a: 1\n<<: *base\n",
     "error: cannot find anchor by alias name base:\n"
     "    [2:5] merged here\n"
     "       1 | a: 1\n"
     "    >  2 | <<: *base\n"
     "               ^"},
    {"SeqTag", "a: !!seq [1]\n",
     "error: [1:4] sorry, currently not supported !!seq tag\n    >  1 | a: !!seq [1]\n             "
     " ^"},
    {"SetTag", "a: !!set {x}\n",
     "error: [1:4] sorry, currently not supported !!set tag\n    >  1 | a: !!set {x}\n             "
     " ^"},
    {"BinaryKey", "!!binary aGk=: v\n",
     "error: [1:1] binary cannot be a mapping key\n    >  1 | !!binary aGk=: v\n           ^"},
    {"BadBinary", "a: !!binary '*'\n",
     "error: [1:4] invalid !!binary value\n    >  1 | a: !!binary '*'\n              ^"},
    {"BadTimestamp", "a: !!timestamp 2001-02-30\n",
     "error: [1:4] invalid !!timestamp value\n    >  1 | a: !!timestamp 2001-02-30\n              "
     "^"},
    {"BadBool", "a: !!bool maybe\n",
     "error: [1:4] invalid !!bool value \"maybe\"\n    >  1 | a: !!bool maybe\n              ^"},
    {"BadBoolShowsFirstLineOfText", "a: !!bool \"yes\\nno\"\n",
     "error: [1:4] invalid !!bool value \"yes\"...\n    >  1 | a: !!bool \"yes\\nno\"\n            "
     "  ^"},
    {"BadFloat", "a: !!float x\n",
     "error: [1:4] invalid !!float value\n    >  1 | a: !!float x\n              ^"},
    {"RecursiveAlias", "a: &r [*r]\n",
     "error: [1:8] alias *r is used inside the node it names\n    >  1 | a: &r [*r]\n              "
     "    ^"},
    {"InvalidUtf8", "a: \xff\n",
     "error: [1:4] invalid leading UTF-8 octet: the file is not UTF-8 text; save it as UTF-8 "
     "(iconv -t UTF-8, say) and run again\n    >  1 | a: \xff\n              ^"},
    {"InvalidUtf8ColumnInCharacters", "a: \xc3\xa9\xc3\xa9\xff\n",
     "error: [1:6] invalid leading UTF-8 octet: the file is not UTF-8 text; save it as UTF-8 "
     "(iconv -t UTF-8, say) and run again\n    >  1 | a: \xc3\xa9\xc3\xa9\xff\n               "
     " ^"},
    {"UnclosedQuote", "a: 'x\n\nb: c",
     "error: [1:4] found unexpected end of stream\n    >  1 | a: 'x\n              ^\n       2 | "
     "\n       3 | b: c"},
    {"ErrorInLaterDocument", "a: 1\n---\n[\n",
     "error: [4:1] did not find expected node content\n       1 | a: 1\n       2 | ---\n       3 | "
     "[\n"
     "    >  4 | \n           ^"},
};
INSTANTIATE_TEST_SUITE_P(Errors, ResaveTest, testing::ValuesIn(kErrors), CaseName);

// Also when the failure comes after the root mapping has been read.
TEST(LoadTest, FailureLeavesTreeEmpty) {
  // The four texts fail at different stages: inside the root mapping, in the second document, in a
  // third document after a complete second one, and in the conversion of a tagged value, where the
  // YAML syntax itself is valid.
  for (const char* bad :
       {"a: 1\nb: [\n", "a: 1\n---\n[\n", "a: 1\n--- x\n...\n'", "a: !!bool x\n"}) {
    Element tree;
    // Without an entry from before, the check for an empty tree would also pass if Load never
    // touched its output on failure.
    tree.Set("stale", Value::Uint(1));
    EXPECT_FALSE(Load(bad, &tree).ok()) << bad;
    EXPECT_TRUE(tree.empty()) << bad;
  }
}

// Text that the writer quotes because of its look reads back as text.
TEST(LoadTest, QuotedLookalikesReadBackAsText) {
  // Some of these the loader itself would type when plain, such as FALSE, 123 and "~". Others,
  // such as yes, the dates and 1:20.5, are quoted for YAML 1.1 readers, and the text with a tab
  // because such readers refuse it plain.
  const char* const texts[] = {"false",  "False",  "FALSE",      "-.inf",      "-.Inf",
                               "-.INF",  "+.inf",  "2024-01-15", "0000-00-00", "+0x1F",
                               "1:20.5", "G28\tX", "123",        "~",          "yes"};
  for (const char* t : texts) {
    Element tree;
    // The text serves as key and as value, so one round covers both ways in which the writer
    // chooses a style: PutKey for the key and PutText for the value.
    tree.Set(t, tree.Text(t));
    std::string out;
    ASSERT_TRUE(Render(tree, &out).ok());
    // The root has a single key and no indentation, so the first byte written is the key's opening
    // quote. The value's quoting is not seen here; the comparison after the second load covers the
    // value.
    EXPECT_EQ(out.front(), '"') << out;
    Element back;
    ASSERT_TRUE(Load(out, &back).ok()) << out;
    EXPECT_EQ(back, tree) << out;
  }
}

TEST(LoadTest, ExcerptKeepsLongLinesShort) {
  // The error lands on the lone colon: "a: [" takes 4 columns, the run of x ends at 204, the comma
  // and the blank are 205 and 206, so the colon is column 207.
  std::string line = "a: [" + std::string(200, 'x') + ", : ]\n";
  Element tree;
  lib::Status st = Load(line, &tree);
  ASSERT_FALSE(st.ok());
  // The excerpt keeps the 49 characters before the error, 47 of x plus the comma and blank, and
  // puts "..." for what it cut off. The caret's blanks add up to 63: 4 of indentation, 7 of
  // gutter, 3 dots and those 49 characters.
  EXPECT_EQ(st.text(), "[1:207] did not find expected node content\n    >  1 | ..." +
                           std::string(47, 'x') + ", : ]\n" + std::string(4 + 7 + 3 + 49, ' ') +
                           "^");
}

TEST(LoadTest, LineNumbersWiderThanTwoDigits) {
  std::string text;
  for (int i = 1; i < 100; ++i) {
    text += 'k';
    text += std::to_string(i);
    text += ": v\n";
  }
  text += "x\n";
  Element tree;
  lib::Status st = Load(text, &tree);
  EXPECT_EQ(st.text(),
            "[100:1] could not find expected ':'\n"
            "      97 | k97: v\n"
            "      98 | k98: v\n"
            "      99 | k99: v\n"
            "    > 100 | x\n"
            "            ^");
}

// Hostile input: the load must stop early, with a clear reason, instead of
// expanding or recursing without bound.
TEST(LoadTest, AliasBombIsRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases of the one before, so the count of x grows tenfold per line: 10 in
  // a0 and 10 to the power of 10 in a9, from a text of ten short lines.
  for (int i = 1; i < 10; ++i) {
    std::string n = std::to_string(i);
    std::string p = "*a";
    p += std::to_string(i - 1);
    text += 'a';
    text += n + ": &a" + n + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + p;
    text += "]\n";
  }
  Element tree;
  lib::Status st = Load(text, &tree);
  EXPECT_EQ(st.text().substr(0, st.text().find('\n')),
            "[4:45] anchors and aliases expand the document beyond 10470 nodes");
  // Three complete lists had been read by then; none of them may remain in the output.
  EXPECT_TRUE(tree.empty());
}

TEST(LoadTest, ModestAliasUseIsAccepted) {
  // A 41-node anchor used 150 times: within the allowance.
  std::string text = "base: &b {";
  // Twenty keys, twenty values and the mapping itself make the 41 nodes. Used 150 times they add
  // 6,150, which stays below even the fixed part of the allowance, 10,000.
  for (int i = 0; i < 20; ++i) text += (i ? ", k" : "k") + std::to_string(i) + ": v";
  text += "}\nuses:\n";
  for (int i = 0; i < 150; ++i) text += "  - *b\n";
  Element tree;
  // This has to be an ASSERT: a failed load leaves the tree empty, and the lookups that follow
  // would have no "uses" or "base" to find.
  ASSERT_TRUE(Load(text, &tree).ok());
  EXPECT_EQ(tree.Find("uses")->seq().size(), 150u);
  // The last of the 150 uses must still equal the anchored mapping, so the aliases are compared by
  // content and not just counted.
  EXPECT_EQ(tree.Find("uses")->seq()[149], *tree.Find("base"));
}

TEST(LoadTest, DeepNestingIsRefused) {
  struct Deep {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The root mapping is level 1 and the first bracket, in column 4, is level 2. Level n is then in
  // column n + 2, and the first one too deep, 1001, in column 1003.
  const std::string flow = "a: " + std::string(100000, '[') + std::string(100000, ']');
  std::string block = "a:\n";
  for (int i = 0; i < 100000; ++i) block += "- ";
  block += "x\n";
  std::string maps = "a: ";
  // Here a level takes four columns from column 4 on, so level 1001 is in column 4 + 4 * 999 =
  // 4000. The braces are left unclosed: a load that read on to the end would report a different
  // error.
  for (int i = 0; i < 100000; ++i) maps += "{k: ";
  const Deep cases[] = {
      {"flow lists", flow, "[1:1003] document nested deeper than 1000 levels"},
      {"block lists", block, "[2:1999] document nested deeper than 1000 levels"},
      {"flow maps", maps, "[1:4000] document nested deeper than 1000 levels"},
  };
  for (const Deep& c : cases) {
    Element tree;
    lib::Status st = Load(c.text, &tree);
    EXPECT_EQ(st.text().substr(0, st.text().find('\n')), c.reason) << c.name;
  }
}

TEST(LoadTest, DepthLimitCountsAliasedSubtrees) {
  // 600 levels anchored, placed again 600 levels down: 1200 levels in all.
  std::string text = "a: &d " + std::string(600, '[') + std::string(600, ']') +
                     "\nb: " + std::string(599, '[') + "*d" + std::string(599, ']') + "\n";
  Element tree;
  lib::Status st = Load(text, &tree);
  // Neither line is too deep by itself: the first reaches 601 levels and the second 600 before its
  // alias. The place reported is the alias, in column 603 after "b: " and 599 brackets, so its
  // subtree's depth is known without reading it again.
  EXPECT_EQ(st.text().substr(0, st.text().find('\n')),
            "[2:603] document nested deeper than 1000 levels");
}

// A second run reads what the first wrote: what was written is written
// again byte for byte.
TEST(LoadTest, SecondSaveWritesTheSame) {
  // The tables are arrays of different lengths, and a span gives them one type to loop over. The
  // table of errors is left out because it has no written text to read again.
  for (std::span<const Case> table :
       {std::span<const Case>(kDocuments), std::span<const Case>(kTyping),
        std::span<const Case>(kLayout), std::span<const Case>(kAliases),
        std::span<const Case>(kTags)}) {
    for (const Case& c : table) {
      // Skips rows that expect a failure, such as CollectionKeysAreRefused. A row whose written
      // text began with a key named error would be skipped as well, so such a row would go
      // unchecked here.
      if (std::string_view(c.out).substr(0, 7) != "error: ") {
        // The expected output serves as input: the written form must be a fixed point of load and
        // save, even where the first save changed the text, as with 0755 and 493.
        EXPECT_EQ(Resave(c.out), c.out) << c.name;
      }
    }
  }
}

// A scalar tagged "!" is text here, but typed as plain by the Python reader:
// what the writer keeps of it must read back here as the same text, also
// where this reader would type the plain text, and as a key.
TEST(LoadTest, BareTagReadsBackAsTheSameTree) {
  for (const char* in : {"a: ! 7\n", "a: ! .NaN\n", "a: ! \"~\"\n", "a: ! true\n", "a: ! -0x1F\n",
                         "&k ! .5: b\nl: *k\n", "a: [&k ! 1]\n*k : b\n"}) {
    Element tree;
    ASSERT_TRUE(Load(in, &tree).ok()) << in;
    std::string out;
    ASSERT_TRUE(Render(tree, &out).ok()) << in;
    Element again;
    ASSERT_TRUE(Load(out, &again).ok()) << in << "wrote:\n" << out;
    EXPECT_TRUE(again == tree) << in << "wrote:\n" << out;
  }
}

// Containers far longer than the reader's stack chunks, nested ones
// straddling them, and an alias of an item that was read chunks before.
TEST(LoadTest, LongContainersAcrossTheStacksChunks) {
  std::string in = "l: [&a x0";
  std::string want_list = "l:\n- x0\n";
  // The first item carries the anchor, and its alias comes after 9,999 more, so with chunks of
  // 4,096 elements the list runs into a third chunk before the alias is read.
  for (int i = 1; i < 10000; ++i) {
    in += ", x" + std::to_string(i);
    want_list += "- x" + std::to_string(i) + "\n";
  }
  in += ", *a]\nm: {";
  want_list += "- x0\n";
  std::string want_map = "m:\n";
  // The values are small mappings that hold a list, so nested containers open and close all along
  // the outer mapping, wherever a chunk happens to end.
  for (int i = 0; i < 9000; ++i) {
    char key[8];
    // Four digits with leading zeros make byte order the same as counting order. The writer's
    // output is in byte order, so the expected text can be built in the same loop as the input.
    std::snprintf(key, sizeof key, "k%04d", i);
    in += std::string(i == 0 ? "" : ", ") + key + ": {v: [" + std::to_string(i) + "]}";
    want_map += std::string("  ") + key + ":\n    v:\n    - " + std::to_string(i) + "\n";
  }
  in += "}\n";
  // The input puts "l" before "m", which is also their order in the output, so the two expected
  // parts are simply joined.
  EXPECT_EQ(Resave(in), want_list + want_map);
}

// Nested containers that begin right before, at and right after the border
// of the stacks' chunks (4096 elements): when one ends, the top of its stack
// is the element before it, which the next value or item must find.
TEST(LoadTest, NestedContainersAtTheStacksChunkBorder) {
  for (int before : {4094, 4095, 4096, 4097}) {
    // On the pairs' stack: the root's keys, "l" and "m" are before pairs,
    // so that m's mapping begins at before and e's at before + 1.
    std::string in, want;
    // Two fewer than the count wanted, since "l" and "m" supply the other two: for 4096 the loop
    // makes 4,094 keys. All of them start with "k" and sort before "l" and "m", so the expected
    // text grows in input order.
    for (int i = 0; i < before - 2; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      in += std::string(key) + ": 1\n";
      want += std::string(key) + ": 1\n";
    }
    // On the items' stack: before items, then a list, then one more.
    in += "l: [";
    want += "l:\n";
    for (int i = 0; i < before; ++i) {
      in += "a, ";
      want += "- a\n";
    }
    in += "[b, c], d]\nm: {e: {f: g}, h: i}\n";
    // The items after the nested containers, "d" in the list and "h" in the mapping, are what
    // shows a wrong stack top: they must land in the outer container and not in the one that has
    // just closed.
    want += "- - b\n  - c\n- d\nm:\n  e:\n    f: g\n  h: i\n";
    // The element count is printed on failure, which tells on which side of the border the fault
    // lies.
    EXPECT_EQ(Resave(in), want) << before;
  }
}

TEST(LoadTest, NestingUpToTheLimitIsAccepted) {
  // The root counts as level 1, so 999 brackets reach exactly 1000 levels; one more would be
  // refused.
  std::string text = "a: " + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  Element tree;
  ASSERT_TRUE(Load(text, &tree).ok());
  std::string out;
  ASSERT_TRUE(Render(tree, &out).ok());
  Element back;
  // The second load meets the same depth in block form: the writer puts 998 dashes on one line and
  // ends it with "[]" for the innermost, empty list. What the loader accepts at its limit must
  // still load after a save.
  ASSERT_TRUE(Load(out, &back).ok());
  EXPECT_EQ(back, tree);
}

}  // namespace
}  // namespace yaml
