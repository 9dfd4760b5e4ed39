// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/pichild/pichild.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/frame.h"
#include "internal/lib/sys.h"
#include "internal/pichild/pichild_internal.h"

namespace pichild {
namespace {

// The fields an encoder wrote, split as the transport splits them.
template <typename Answer>
std::vector<std::string> Fields(const Answer& a, Request request) {
  std::string answer;
  Encode(a, &answer);
  std::vector<size_t> max;
  for (const FieldLimit& limit : Limits(request)) max.push_back(limit.max);
  std::vector<std::string> f;
  EXPECT_TRUE(lib::SplitFields(answer, max, &f));
  return f;
}

// What an encoder writes its decoder takes back as it was, texts with
// colons, line breaks and digits included.
TEST(CodecTest, EveryAnswerComesBackAsItWasSent) {
  ProductSettings settings{"line 2: missing key delimiter", -2147483647 - 1, "/dev/a:b\n", "12:34"};
  std::vector<std::string> f = Fields(settings, Request::kProductSettings);
  ProductSettings got_settings;
  ASSERT_TRUE(Decode(&f, &got_settings));
  EXPECT_EQ(got_settings.error, settings.error);
  EXPECT_EQ(got_settings.log_level, settings.log_level);
  EXPECT_EQ(got_settings.backend_port, settings.backend_port);
  EXPECT_EQ(got_settings.configs_home, settings.configs_home);

  Template tmpl{"", std::string("a\0b:3:", 6)};
  f = Fields(tmpl, Request::kTemplate);
  Template got_tmpl;
  ASSERT_TRUE(Decode(&f, &got_tmpl));
  EXPECT_EQ(got_tmpl.error, "");
  EXPECT_EQ(got_tmpl.content, tmpl.content);

  for (OctoprintStep step : {
           OctoprintStep{OctoprintStep::Outcome::kChanged, "", ""},
           OctoprintStep{OctoprintStep::Outcome::kRead, "", "line 3\n  x: [\n"},
           OctoprintStep{OctoprintStep::Outcome::kChange, kPortSelector, "not a map"},
           OctoprintStep{OctoprintStep::Outcome::kChange, kAdditionalPortsSelector, "x"},
           OctoprintStep{OctoprintStep::Outcome::kSave, "", "sync /a: no space left on device"},
       }) {
    f = Fields(step, Request::kOctoprint);
    OctoprintStep got;
    ASSERT_TRUE(Decode(&f, &got)) << step.why;
    EXPECT_EQ(got.outcome, step.outcome) << step.why;
    EXPECT_EQ(got.selector, step.selector) << step.why;
    EXPECT_EQ(got.why, step.why);
  }
}

// Root's checks of what the fields say: anything that no encoder of the
// child's writes is refused.
TEST(CodecTest, DecodersRefuseWhatNoEncoderWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
  } settings[] = {
      {"a level that is no number", {"", "x", "", ""}},
      {"an empty level", {"", "", "", ""}},
      {"a level past 32 bits", {"", "2147483648", "", ""}},
      {"a level with a sign", {"", "+1", "", ""}},
      {"a level with a blank after it", {"", "1 ", "", ""}},
      {"fields missing", {"", "1", ""}},
  };
  for (const Case& c : settings) {
    std::vector<std::string> f = c.fields;
    ProductSettings out;
    EXPECT_FALSE(Decode(&f, &out)) << c.name;
  }
  Case steps[] = {
      {"an unknown outcome", {"done", "", ""}},
      {"an outcome in other letters", {"Changed", "", ""}},
      {"no outcome", {"", "", ""}},
      {"a change of a setting the step never puts", {"change", "serial.baudrate", "x"}},
      {"a change naming no setting", {"change", "", "x"}},
  };
  for (const Case& c : steps) {
    std::vector<std::string> f = c.fields;
    OctoprintStep out;
    EXPECT_FALSE(Decode(&f, &out)) << c.name;
  }
}

ProductSettings Settings(const std::string& path) {
  return ProductSettings{"", 7, path + "|port", std::to_string(getuid())};
}
Template Read(const std::string& path) { return Template{"open " + path + ": no", ""}; }

// The typed calls reach the works of the table's rows in pi's child and give
// their answers by name; an answer that its decoder refuses ends the child,
// for that request and every later one.
TEST(PiChildTest, TypedCallsGiveTheWorksAnswersByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as pi";
  Child child;
  Start(&child, {.product_settings = Settings, .template_file = Read, .octoprint = [] {
                   // pi's own code answers in the child's place, with an
                   // outcome its encoder could never write.
                   std::string record, frame;
                   lib::AppendField(&record, "3");
                   lib::AppendField(&record, "");
                   for (const char* f : {"change", "serial.baudrate", "x"}) {
                     lib::AppendField(&record, f);
                   }
                   lib::AppendField(&frame, record);
                   (void)lib::WriteAll(4, frame);
                   sleep(30);
                   return OctoprintStep{};
                 }});
  ProductSettings settings;
  ASSERT_TRUE(ReadProductSettings(&child, "/p", &settings).ok());
  EXPECT_EQ(settings.error, "");
  EXPECT_EQ(settings.log_level, 7);
  EXPECT_EQ(settings.backend_port, "/p|port");
  EXPECT_EQ(settings.configs_home, "1000");
  Template tmpl;
  ASSERT_TRUE(ReadTemplate(&child, "/t", &tmpl).ok());
  EXPECT_EQ(tmpl.error, "open /t: no");
  OctoprintStep step;
  EXPECT_EQ(RunOctoprintStep(&child, &step).text(), "process as uid 1000: malformed answer");
  EXPECT_EQ(ReadTemplate(&child, "/t", &tmpl).text(), "process as uid 1000: malformed answer");
}

}  // namespace
}  // namespace pichild
