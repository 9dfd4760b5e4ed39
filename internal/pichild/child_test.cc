// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/pichild/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/frame.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/capture.h"
#include "internal/testutil/tempdir.h"

namespace pichild {
namespace {

using testutil::CaptureStderr;
using testutil::TempDir;

// The child is the user for good and answers through its pipe; the
// installer's process keeps its ids, so the user cannot signal it; whatever
// becomes of the child (killed, stopped, out of memory, saying too much)
// ends in one error text and a bounded wait.
TEST(ChildTest, ChildIsTheUserAndItsEndCostsTheCallerNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  // A descriptor of the caller's, which the child must not have; above the
  // child's request socket and answer pipe, however the test was started.
  lib::UniqueFd opened;
  ASSERT_EQ(lib::Open(dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &opened), 0);
  lib::UniqueFd held(fcntl(opened.get(), F_DUPFD_CLOEXEC, 10));
  ASSERT_GE(held.get(), 10);
  const std::string held_fd = std::to_string(held.get());
  struct Case {
    const char* name;
    std::function<void(std::string*)> work;
    uint64_t address_space;
    size_t max_answer;
    const char* want_error;
    const char* want_answer;
    const char* want_said;
  } cases[] = {
      {"ids, groups, descriptors and the caller out of reach",
       [&](std::string* out) {
         uid_t r, e, s;
         gid_t rg, eg, sg;
         (void)getresuid(&r, &e, &s);
         (void)getresgid(&rg, &eg, &sg);
         out->append(std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " ");
         out->append(std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg));
         // The user's own groups as the system lists them, none of root's.
         std::vector<gid_t> have, want;
         bool same = lib::Groups(&have) == 0 && lib::GroupsOf(1000, 1000, &want) == 0;
         std::sort(have.begin(), have.end());
         std::sort(want.begin(), want.end());
         same = same && have == want && std::find(have.begin(), have.end(), 0) == have.end();
         out->append(same ? " groups the user's" : " groups other");
         out->append(fcntl(std::stoi(held_fd), F_GETFD) < 0 ? " closed" : " open");
         out->append(kill(getppid(), 0) != 0 && errno == EPERM ? " unreachable" : " reachable");
         out->append(std::string(" sid ") + (getsid(0) == getpid() ? "own" : "caller's"));
       },
       0, 100, "", "1000 1000 1000 1000 1000 1000 groups the user's closed unreachable sid own",
       ""},
      {"what it says is relayed escaped",
       [](std::string* out) {
         (void)lib::WriteAll(2, "said \033]0;x\007\n");
         out->assign("answer");
       },
       0, 100, "", "answer", "  said \\x1b]0;x\\x07\n"},
      {"killed", [](std::string*) { (void)kill(getpid(), SIGKILL); }, 0, 100,
       "process as uid 1000: signal: killed", "", ""},
      {"stopped", [](std::string*) { (void)kill(getpid(), SIGSTOP); }, 0, 100,
       "process as uid 1000: no answer in 1 s", "", ""},
      {"answer too long", [](std::string* out) { out->assign(101, 'x'); }, 0, 100,
       "process as uid 1000: malformed answer", "", ""},
      {"answers another request than the one made",
       [](std::string*) {
         std::string record, frame;
         lib::AppendField(&record, "7");
         lib::AppendField(&record, "");
         lib::AppendField(&record, "forged");
         lib::AppendField(&frame, record);
         (void)lib::WriteAll(4, frame);
         sleep(5);
       },
       0, 100, "process as uid 1000: malformed answer", "", ""},
      {"out of memory",
       [](std::string* out) { out->assign(lib::kAddressSanitizer ? 0 : size_t{300} << 20, 'x'); },
       uint64_t{128} << 20, size_t{400} << 20,
       lib::kAddressSanitizer ? "" : "process as uid 1000: out of memory", "", ""},
  };
  for (const Case& c : cases) {
    Child child;
    child.Start(1000, 1000, c.address_space,
                {[&c](const std::vector<std::string>&, std::string* out) {
                  std::string answer;
                  c.work(&answer);
                  lib::AppendField(out, answer);
                }});
    std::vector<std::string> fields = {"stale"};
    lib::Status st;
    auto start = std::chrono::steady_clock::now();
    std::string err = CaptureStderr(
        dir.Path("err"), [&] { st = child.Ask(0, {}, {{c.max_answer}}, 1000, &fields); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.text(), c.want_error) << c.name;
    EXPECT_EQ(fields.empty() ? "" : fields[0], c.want_answer) << c.name;
    EXPECT_EQ(fields.size(), st.ok() ? 1u : 0u) << c.name;
    EXPECT_EQ(err, c.want_said) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    uid_t r, e, s;
    ASSERT_EQ(getresuid(&r, &e, &s), 0);
    EXPECT_EQ(r + e + s, 0u) << c.name;
  }
}

// One child answers the requests in turn, each with its own fields and what
// was said during it alone, and ends once the caller is done with it.
TEST(ChildTest, OneChildServesTheRequestsInTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  Child child;
  child.Start(1000, 1000, 0,
              {[](const std::vector<std::string>& args, std::string* out) {
                 (void)lib::WriteAll(2, "one " + args.at(0) + "\n");
                 lib::AppendField(out, std::to_string(getpid()));
                 lib::AppendField(out, args.at(0) + "|" + args.at(1));
               },
               [](const std::vector<std::string>& args, std::string* out) {
                 (void)lib::WriteAll(1, "two");
                 lib::AppendField(out, std::to_string(getpid()));
                 lib::AppendField(out, std::to_string(args.size()));
               }});
  struct Ask {
    size_t work;
    std::vector<std::string> args;
    std::string want;
    const char* want_said;
  } asks[] = {
      {0, {"a:b", std::string("\0\n", 2)}, std::string("a:b|\0\n", 6), "  one a:b\n"},
      {1, {}, "0", "  two\n"},
      {0, {"", "c"}, "|c", "  one \n"},
  };
  std::string pid;
  for (const Ask& a : asks) {
    std::vector<std::string> fields;
    lib::Status st;
    std::string err = CaptureStderr(dir.Path("err"), [&] {
      st = child.Ask(a.work, a.args, {{20}, {10}}, 5000, &fields);
    });
    ASSERT_TRUE(st.ok()) << st.text();
    ASSERT_EQ(fields.size(), 2u);
    if (pid.empty()) pid = fields[0];
    EXPECT_EQ(fields[0], pid) << "a new child for work " << a.work;
    EXPECT_EQ(fields[1], a.want);
    EXPECT_EQ(err, a.want_said);
  }
  child.End();
  // Its end is its own once the caller is done: no request keeps it.
  const pid_t served = std::stoi(pid);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    int status = 0;
    gone = waitpid(served, &status, WNOHANG) == served;
    if (!gone) usleep(10'000);
    if (gone) {
      EXPECT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  EXPECT_TRUE(gone);
}

// A request the child cannot take is refused before it is sent, and the
// child stays; one larger than the socket's buffer, to a child the user
// stopped, is given up at the request's limit like an answer that does not
// come: the child is killed and reaped, and every later request fails at
// once.
TEST(ChildTest, NoSendWaitsLongerThanTheRequestsLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  Child child;
  child.Start(1000, 1000, 0, {[](const std::vector<std::string>& args, std::string* out) {
                lib::AppendField(out, std::to_string(getpid()));
                lib::AppendField(out, std::to_string(args.empty() ? 0 : args[0].size()));
              }});
  std::vector<std::string> fields;
  lib::Status st = child.Ask(0, {std::string(size_t{2} << 20, 'x')}, {{20}, {20}}, 1000, &fields);
  EXPECT_EQ(st.text(), "process as uid 1000: request too large");
  EXPECT_TRUE(fields.empty());
  ASSERT_TRUE(child.Ask(0, {std::string(900 << 10, 'x')}, {{20}, {20}}, 5000, &fields).ok());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1], "921600");
  const pid_t pid = std::stoi(fields[0]);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  st = child.Ask(0, {std::string(900 << 10, 'x')}, {{20}, {20}}, 1000, &fields);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.text(), "process as uid 1000: no answer in 1 s");
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Reaped already: it is no child of ours any more.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  start = std::chrono::steady_clock::now();
  st = child.Ask(0, {}, {{20}, {20}}, 1000, &fields);
  EXPECT_EQ(st.text(), "process as uid 1000: no answer in 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// What becomes of the child after an answer (the user kills or stops it, it
// answers what it was not asked) fails the next request with one text, at
// once or after the request's limit, and every later request with the same
// text at once.
TEST(ChildTest, AChildGoneBetweenRequestsFailsEveryLaterOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  const std::string mark = dir.Path("said-unasked");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  struct Case {
    const char* name;
    // What happens to the child, given its pid, after the first answer.
    std::function<void(pid_t)> then;
    const char* want;
    std::chrono::milliseconds least;
  } cases[] = {
      {"killed by the user", [](pid_t pid) { (void)kill(pid, SIGKILL); },
       "process as uid 1000: signal: killed", std::chrono::milliseconds(0)},
      {"stopped by the user", [](pid_t pid) { (void)kill(pid, SIGSTOP); },
       "process as uid 1000: no answer in 1 s", std::chrono::milliseconds(1000)},
      {"answers a request it was not asked",
       [&](pid_t) {
         for (int i = 0; i < 1000 && access(mark.c_str(), F_OK) != 0; ++i) usleep(10'000);
       },
       "process as uid 1000: malformed answer", std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    Child child;
    child.Start(1000, 1000, 0, {[&mark](const std::vector<std::string>& args, std::string* out) {
                  lib::AppendField(out, std::to_string(getpid()));
                  if (args.empty()) return;
                  // A process of the user's answers the next request before
                  // it is made, the way the answer would look.
                  if (fork() == 0) {
                    std::string record, frame;
                    lib::AppendField(&record, "2");
                    lib::AppendField(&record, "");
                    lib::AppendField(&record, "forged");
                    lib::AppendField(&frame, record);
                    usleep(100'000);
                    (void)lib::WriteAll(4, frame);
                    close(creat(mark.c_str(), 0644));
                    _exit(0);
                  }
                }});
    std::vector<std::string> fields;
    const bool unasked = std::string(c.name).find("not asked") != std::string::npos;
    std::vector<std::string> args;
    if (unasked) args.push_back("fork");
    ASSERT_TRUE(child.Ask(0, args, {{20}}, 1000, &fields).ok()) << c.name;
    ASSERT_EQ(fields.size(), 1u);
    c.then(std::stoi(fields[0]));
    for (int k = 0; k < 2; ++k) {
      auto start = std::chrono::steady_clock::now();
      lib::Status st;
      std::string err =
          CaptureStderr(dir.Path("err"), [&] { st = child.Ask(0, {}, {{20}}, 1000, &fields); });
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(st.text(), c.want) << c.name << ", request " << k + 2;
      EXPECT_TRUE(fields.empty()) << c.name;
      EXPECT_EQ(err, "") << c.name;
      if (k == 0) {
        EXPECT_GE(took, c.least) << c.name;
      } else {
        EXPECT_LT(took, std::chrono::milliseconds(500)) << c.name;
      }
      EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    }
  }
}

// A frame as the child writes it: the request's number, what was said, and
// the answer's fields, all in one field.
std::string Frame(const std::string& number, const std::vector<std::string>& fields) {
  std::string record, frame;
  lib::AppendField(&record, number);
  lib::AppendField(&record, "");
  for (const std::string& f : fields) lib::AppendField(&record, f);
  lib::AppendField(&frame, record);
  return frame;
}

// What the child writes on its answer pipe, beyond what its work answers,
// is checked byte by byte: each row is a way to forge or bend an answer,
// which must fail the request at once with "malformed answer" (or, for the
// child that hangs, after its limit, as a child that gave no answer). The
// work writes its bytes itself and then hangs, so that no answer of the
// child's own can come after them and hide a missing check.
TEST(ChildTest, WhatIsNoAnswerOfTheRequestIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  // A record of 9 bytes: its length written as 2^64 + 9 wraps to 9.
  const std::string record = Frame("1", {"ok"}).substr(2);
  ASSERT_EQ(record.size(), 9u);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<FieldLimit> limits;
    const char* want;
    int limit_ms;
  } cases[] = {
      {"a frame's length that wraps past 2^64",
       "18446744073709551625:" + record,
       {{20}},
       "process as uid 1000: malformed answer",
       5000},
      {"digits that never reach a colon",
       "123456789012345678901234567890",
       {{20}},
       "process as uid 1000: malformed answer",
       5000},
      {"a frame that claims 64 GiB",
       "68719476736:",
       {{20}},
       "process as uid 1000: malformed answer",
       5000},
      {"bytes after the frame in the same write",
       Frame("1", {"ok"}) + "x",
       {{20}},
       "process as uid 1000: malformed answer",
       5000},
      {"a NUL in a text field",
       Frame("1", {std::string("a\0b", 3)}),
       {{20, true}},
       "process as uid 1000: malformed answer",
       5000},
      {"a field past the end of the record, another after it",
       "12:1:10:9:ab1:c",
       {{20}, {20}},
       "process as uid 1000: malformed answer",
       5000},
      // Nothing more can come; a child that still holds on is waited for
      // only until the request's limit.
      {"the answer pipe closed, the child hanging",
       "",
       {{20}},
       "process as uid 1000: no answer in 1 s",
       1000},
  };
  for (const Case& c : cases) {
    Child child;
    child.Start(1000, 1000, 0, {[&c](const std::vector<std::string>&, std::string*) {
                  if (c.bytes.empty()) {
                    close(4);
                  } else {
                    (void)lib::WriteAll(4, c.bytes);
                  }
                  sleep(30);
                }});
    std::vector<std::string> fields = {"stale"};
    auto start = std::chrono::steady_clock::now();
    lib::Status st = child.Ask(0, {}, c.limits, c.limit_ms, &fields);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.text(), c.want) << c.name;
    EXPECT_TRUE(fields.empty()) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms == 1000 ? 4000 : 2000)) << c.name;
  }
}

// Answers that are the child's own but not of this request: one it gave
// before, sent again during the next request, and one sent before the
// request was made. Each step waits for the one before it, so that what the
// installer reads is the same in every run.
TEST(ChildTest, AnAnswerOfAnotherRequestIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string go = dir.Path("go"), sent = dir.Path("sent");
  auto wait_for = [](const std::string& path) {
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i) usleep(10'000);
    return access(path.c_str(), F_OK) == 0;
  };
  struct Case {
    const char* name;
    bool early;  // the forged answer comes before the second request
  } cases[] = {{"the first answer replayed during the second request", false},
               {"the second answer sent before the second request", true}};
  for (const Case& c : cases) {
    (void)unlink(go.c_str());
    (void)unlink(sent.c_str());
    Child child;
    child.Start(1000, 1000, 0, {[&](const std::vector<std::string>& args, std::string* out) {
                  if (args.at(0) == "first") {
                    lib::AppendField(out, "one");
                    if (!c.early || fork() != 0) return;
                    // A process of the user's, once the first answer is
                    // read, answers the second request before it is made.
                    if (wait_for(go)) (void)lib::WriteAll(4, Frame("2", {"forged"}));
                    close(creat(sent.c_str(), 0644));
                    _exit(0);
                  }
                  if (!c.early) (void)lib::WriteAll(4, Frame("1", {"one"}));
                  sleep(30);
                }});
    std::vector<std::string> fields;
    ASSERT_TRUE(child.Ask(0, {"first"}, {{20}}, 5000, &fields).ok()) << c.name;
    ASSERT_EQ(fields, std::vector<std::string>{"one"});
    close(creat(go.c_str(), 0644));
    if (c.early) {
      ASSERT_TRUE(wait_for(sent)) << c.name;
    }
    auto start = std::chrono::steady_clock::now();
    lib::Status st = child.Ask(0, {"second"}, {{20}}, 5000, &fields);
    EXPECT_EQ(st.text(), "process as uid 1000: malformed answer") << c.name;
    EXPECT_TRUE(fields.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

// A child that cannot drop root's ids does no work at all, and the request
// says so. Here the ids asked for are the kernel's "unchanged" (-1), which
// every call accepts and leaves the child root's: only the check of the ids
// afterwards finds it.
TEST(ChildTest, AChildThatCannotBecomeTheUserDoesNoWork) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  const std::string mark = dir.Path("worked");
  const auto unchanged = static_cast<uid_t>(-1);
  Child child;
  child.Start(unchanged, static_cast<gid_t>(-1), 0,
              {[&mark](const std::vector<std::string>&, std::string* out) {
                close(creat(mark.c_str(), 0644));
                lib::AppendField(out, "done");
              }});
  std::vector<std::string> fields;
  EXPECT_EQ(child.Ask(0, {}, {{20}}, 5000, &fields).text(),
            "process as uid 4294967295: cannot become the user");
  EXPECT_TRUE(fields.empty());
  EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pichild
