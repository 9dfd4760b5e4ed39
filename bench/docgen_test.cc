// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/docgen.h"

#include <gtest/gtest.h>

#include <string>

#include "bench/event_floor.h"

namespace bench {
namespace {

// Checks the generated documents on three counts: equal arguments give equal bytes, the length
// stays less than 16 KiB above the requested size, and libyaml accepts the text. Which kinds of
// YAML a document holds is checked by searching the raw text for short pieces, since ParseEvents
// only counts events. The last test checks ParseEvents itself, on which the parsing tests lean.
TEST(SettingsDocument, SameSeedSameBytesOtherSeedOtherBytes) {
  EXPECT_EQ(SettingsDocument(20000, 7), SettingsDocument(20000, 7));
  EXPECT_NE(SettingsDocument(20000, 7), SettingsDocument(20000, 8));
}

TEST(SettingsDocument, ReachesTheSizeAndParses) {
  for (size_t size : {size_t{1}, size_t{50000}, size_t{1000000}}) {
    SCOPED_TRACE(size);
    std::string doc = SettingsDocument(size, 1);
    EXPECT_GE(doc.size(), size);
    // At size 1 this bounds what is written however little is asked for: fewer than 16385 bytes.
    EXPECT_LT(doc.size(), size + 16384);
    size_t events = 0;
    ASSERT_EQ(ParseEvents(doc, &events), lib::Status::OK());
    // A stream, a document and at least the root mapping.
    EXPECT_GT(events, 6u);
  }
}

TEST(SettingsDocument, HoldsTheKindsOfASettingsFile) {
  std::string doc = SettingsDocument(200000, 3);
  // The leading newline pins serial to column 0, so a nested key of that name cannot match.
  EXPECT_NE(doc.find("\nserial:\n  additionalPorts:\n  - "), std::string::npos);
  EXPECT_NE(doc.find("\n  port: /dev/ttyACM0\n"), std::string::npos);
  EXPECT_NE(doc.find("\nplugins:\n"), std::string::npos);
  for (const char* piece : {": |\n", ": \"", ": '", ": true\n", ": null\n", ": [", "\n  - ",
                            "- name: ", ": -", "Ärger"}) {
    EXPECT_NE(doc.find(piece), std::string::npos) << piece;
  }
}

TEST(Document, EveryStyleReachesTheSizeAndParses) {
  for (const char* style : kStyles) {
    SCOPED_TRACE(style);
    std::string doc = Document(style, 300000, 2);
    EXPECT_EQ(doc, Document(style, 300000, 2));
    EXPECT_GE(doc.size(), 300000u);
    EXPECT_LT(doc.size(), 300000u + 16384);
    EXPECT_NE(doc.find("\nserial:\n  additionalPorts:\n  - "), std::string::npos);
    size_t events = 0;
    ASSERT_EQ(ParseEvents(doc, &events), lib::Status::OK());
  }
  // bench_gendoc takes an empty document to mean an unknown style.
  EXPECT_EQ(Document("other", 100, 1), "");
}

TEST(Document, StylesHoldWhatTheyAreFor) {
  std::string dump = Document("dump", 100000, 4);
  for (const char* piece : {"\n    - method: ", "\n      path: ", "\n    description: '", "''s"}) {
    EXPECT_NE(dump.find(piece), std::string::npos) << piece;
  }
  // Folded texts: a line of a plain text that goes on below, indented.
  EXPECT_NE(dump.find("\n      "), std::string::npos);
  std::string anchors = Document("anchors", 100000, 4);
  // The newline after &p7 keeps an anchor such as &p70 from matching.
  for (const char* piece : {": &d0\n", ": &p7\n", "\n    <<: *d", "\n    profiles: *p",
                            "\n    endpoints: &e9\n", "\n    sameAs: *e"}) {
    EXPECT_NE(anchors.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(Document("flowlist", 40, 1).substr(0, 24), "numbers: [1,2,3,4,5,6,7,");
}

TEST(ParseEvents, ReportsWhereTheTextBreaks) {
  size_t events = 0;
  EXPECT_EQ(ParseEvents("a: b\nc: [1, 2\n", &events),
            lib::Status::Error("[3:1] did not find expected ',' or ']'"));
  EXPECT_EQ(ParseEvents("a: b\n", &events), lib::Status::OK());
  // Stream, document, mapping with one pair: start and end of each.
  EXPECT_EQ(events, 8u);
}

}  // namespace
}  // namespace bench
