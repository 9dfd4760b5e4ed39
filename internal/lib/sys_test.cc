// SPDX-License-Identifier: GPL-3.0-or-later
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/file.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// The VmFlags of the mapping that holds p, from /proc/self/smaps ("" when
// none holds it).
std::string VmFlagsAt(const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::istringstream smaps(ReadText("/proc/self/smaps"));
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
        line.find(':') > line.find(' ')) {
      in = from <= at && at < to;
    } else if (in && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

// The kernel marks exactly the 2 MiB pages that lie wholly in the range
// (smaps shows "hg" for them), and nothing around them: a range holding no
// whole page marks nothing. Not a byte of the memory changes, whatever part
// of a page the range starts and ends in.
TEST(AdviseHugePagesTest, MarksTheWholePagesInsideAndKeepsTheContent) {
  constexpr size_t kHuge = size_t{2} << 20;
  struct stat thp;
  if (stat("/sys/kernel/mm/transparent_hugepage", &thp) != 0) {
    GTEST_SKIP() << "the kernel has no transparent huge pages "
                    "(no /sys/kernel/mm/transparent_hugepage)";
  }
  // Each case advises a range of a fresh 12 MiB mapping, given by its start
  // from a 2 MiB boundary A (which has at least 2 MiB of the mapping before
  // it and 8 MiB after it) and its length; marked and unmarked are offsets
  // from A whose mapping must and must not be marked.
  struct Case {
    const char* name;
    ptrdiff_t start;
    size_t len;
    std::vector<ptrdiff_t> marked, unmarked;
  } cases[] = {
      {"nothing", 0, 0, {}, {0}},
      {"one small page", 1, 4096, {}, {0}},
      {"a byte short of a page", 0, kHuge - 1, {}, {0, ptrdiff_t(kHuge) - 1}},
      {"a page's length across a boundary", 1, kHuge, {}, {0, ptrdiff_t(kHuge)}},
      {"one page, ends in the pages around it",
       -100,
       kHuge + 200,
       {0, ptrdiff_t(kHuge) - 1},
       {-1, ptrdiff_t(kHuge)}},
      {"two pages, from one boundary to the next but one",
       0,
       2 * kHuge,
       {0, ptrdiff_t(2 * kHuge) - 1},
       {-1, ptrdiff_t(2 * kHuge)}},
      {"two pages, ragged ends",
       -12345,
       2 * kHuge + 23456,
       {0, ptrdiff_t(kHuge), ptrdiff_t(2 * kHuge) - 1},
       {-1, -ptrdiff_t(kHuge), ptrdiff_t(2 * kHuge), ptrdiff_t(3 * kHuge)}},
  };
  for (const Case& c : cases) {
    constexpr size_t kSize = 6 * kHuge;
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED) << c.name;
    unsigned char* base = static_cast<unsigned char*>(map);
    unsigned char* a = reinterpret_cast<unsigned char*>(
        ((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~uintptr_t{kHuge - 1}) + kHuge);
    for (size_t i = 0; i < kSize; ++i) base[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(AdviseHugePages(a + c.start, c.len), 0) << c.name;
    for (ptrdiff_t at : c.marked) {
      EXPECT_NE(VmFlagsAt(a + at).find(" hg "), std::string::npos) << c.name << " at " << at;
    }
    for (ptrdiff_t at : c.unmarked) {
      std::string flags = VmFlagsAt(a + at);
      EXPECT_NE(flags, "") << c.name << " at " << at;
      EXPECT_EQ(flags.find(" hg "), std::string::npos) << c.name << " at " << at << ":" << flags;
    }
    size_t changed = 0;
    for (size_t i = 0; i < kSize; ++i) changed += base[i] != static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(changed, 0u) << c.name;
    munmap(map, kSize);
  }
}

// ReadFull fills its buffer unless the file ends first, and reads on
// from where the last one stopped.
TEST(ReadFullTest, ReadsToTheLengthOrTheEnd) {
  TempDir dir;
  WriteText(dir.Path("f"), "0123456789");
  UniqueFd fd;
  ASSERT_TRUE(OpenForReading(dir.Path("f"), &fd).ok());
  char buf[8];
  size_t got = 99;
  ASSERT_EQ(ReadFull(fd.get(), buf, 4, &got), 0);
  EXPECT_EQ(std::string(buf, got), "0123");
  ASSERT_EQ(ReadFull(fd.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "456789");
  ASSERT_EQ(ReadFull(fd.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
}

// Root's supplementary groups (group 0 among them) must not stay, nor any
// of root's ids in any slot: with a saved id of root's the process could
// become root again.
TEST(BecomeForGoodTest, LeavesNothingOfRootsAndNoWayBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  WriteText(dir.Path("group0"), "g");
  ASSERT_EQ(chmod(dir.Path("group0").c_str(), 0640), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gid_t zero = 0;
    if (setgroups(1, &zero) != 0) _exit(10);
    if (BecomeForGood(1000, 1000, {}, uint64_t{256} << 20) != 0) _exit(11);
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || r != 1000 || e != 1000 || s != 1000) _exit(12);
    if (getresgid(&rg, &eg, &sg) != 0 || rg != 1000 || eg != 1000 || sg != 1000) _exit(13);
    if (getgroups(0, nullptr) != 0) _exit(14);
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) _exit(15);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(16);
    struct rlimit core, as;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) _exit(17);
    if (getrlimit(RLIMIT_AS, &as) != 0) _exit(18);
    if (!kAddressSanitizer && (as.rlim_cur != uint64_t{256} << 20 || as.rlim_max != as.rlim_cur)) {
      _exit(18);
    }
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) _exit(19);
    std::string got;
    if (ReadFile(dir.Path("group0"), &got).ok()) _exit(20);
    // Called through a volatile pointer, which the compiler cannot elide.
    void* (*volatile allocate)(size_t) = std::malloc;
    if (!kAddressSanitizer && allocate(size_t{512} << 20) != nullptr) _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A limit on the address space that the installer was started with holds
// for the child when it is lower than the child's own, and gives way to the
// child's when it is higher; both ends of the limit take the lower one.
TEST(BecomeForGoodTest, TakesTheLowerOfTheInheritedAndItsOwnAddressSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The sanitizer's shadow memory alone exceeds any such limit; the child
  // then keeps what it inherited.
  constexpr rlim_t kOwn = rlim_t{256} << 20;
  struct Case {
    const char* name;
    rlim_t inherited;
    rlim_t want;
  } cases[] = {
      {"higher limit inherited", rlim_t{1} << 30, kAddressSanitizer ? rlim_t{1} << 30 : kOwn},
      {"lower limit inherited", rlim_t{200} << 20, rlim_t{200} << 20},
      {"no limit inherited", RLIM_INFINITY, kAddressSanitizer ? RLIM_INFINITY : kOwn},
  };
  for (const Case& c : cases) {
    if (kAddressSanitizer && c.inherited != RLIM_INFINITY) continue;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit in = {c.inherited, c.inherited};
      if (setrlimit(RLIMIT_AS, &in) != 0) _exit(10);
      if (BecomeForGood(1000, 1000, {}, kOwn) != 0) _exit(11);
      struct rlimit as;
      if (getrlimit(RLIMIT_AS, &as) != 0) _exit(12);
      _exit(as.rlim_cur == c.want && as.rlim_max == c.want ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

}  // namespace
}  // namespace lib
