// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/config.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/lib/file.h"
#include "internal/testutil/tempdir.h"
#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"

namespace yaml {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Lets the tests compare trees by their written form. A failed rendering is recorded as a test
// failure without stopping the test, and whatever out then holds is returned.
std::string Text(const Element& tree) {
  std::string out;
  EXPECT_TRUE(Render(tree, &out).ok());
  return out;
}

// Fills a Config by hand instead of through NewConfig, so size_ stays 0 and the filename is only a
// filler. It suits tests that change and render the tree; one that saves needs a real file and
// NewConfig.
Config FromText(std::string_view text) {
  Config c;
  c.filename = "/nonexistent/config.yaml";
  lib::Status st = Load(text, &c.tree);
  EXPECT_TRUE(st.ok()) << st.text();
  return c;
}

// One put on a small document. The same want field serves success and failure, so a case that ends
// the other way than intended shows up as a mismatch between a tree and an error text.
struct PutCase {
  const char* name;
  const char* doc;
  const char* selector;
  bool as_array;
  const char* value;
  const char* want;  // the written tree, or the error text
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes, so it has to stay in the namespace of PutCase.
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

class PutTest : public testing::TestWithParam<PutCase> {};

TEST_P(PutTest, Puts) {
  const PutCase& c = GetParam();
  Config config = FromText(c.doc);
  // Rendered before the put because SetParam changes the root in place; afterwards there would be
  // nothing left to compare a refused put with.
  std::string before = Text(config.tree);
  // The text is built by the tree itself, which meets SetParam's rule that a value must live as
  // long as the tree. SetParamAsArray does that step on its own.
  lib::Status st = c.as_array ? config.SetParamAsArray(c.selector, c.value)
                              : config.SetParam(c.selector, config.tree.Text(c.value));
  if (st.ok()) {
    EXPECT_EQ(Text(config.tree), c.want);
  } else {
    EXPECT_EQ(st.text(), c.want);
    EXPECT_EQ(Text(config.tree), before);  // nothing changed
  }
}

const PutCase kPuts[] = {
    {"EmptyDocument", "", "serial.port", false, "/tmp/printer", "serial:\n  port: /tmp/printer\n"},
    {"NullMapping", "serial:\nother: 1\n", "serial.port", false, "/tmp/printer",
     "other: 1\nserial:\n  port: /tmp/printer\n"},
    {"OtherKeysKept", "serial:\n  baudrate: 115200\n  autoconnect: true\n  port: AUTO\n",
     "serial.port", false, "/tmp/printer",
     "serial:\n  autoconnect: true\n  baudrate: 115200\n  port: /tmp/printer\n"},
    {"NumberReplaced", "serial: {port: 5}\n", "serial.port", false, "x", "serial:\n  port: x\n"},
    {"ListReplaced", "serial: {port: [a, b]}\n", "serial.port", false, "x", "serial:\n  port: x\n"},
    {"MappingReplaced", "serial: {port: {a: 1}}\n", "serial.port", false, "x",
     "serial:\n  port: x\n"},
    {"ArrayOverListOfThree", "serial:\n  additionalPorts: [a, b, c]\n", "serial.additionalPorts",
     true, "/tmp/printer", "serial:\n  additionalPorts:\n  - /tmp/printer\n"},
    {"ArrayItemStaysText", "", "a", true, "123", "a:\n- \"123\"\n"},
    {"DeepCreation", "a: {x: 1}\n", "a.b.c.d", false, "v",
     "a:\n  b:\n    c:\n      d: v\n  x: 1\n"},
    {"CaseSensitive", "Serial: {port: old}\n", "serial.port", false, "new",
     "Serial:\n  port: old\nserial:\n  port: new\n"},
    {"EmptyKeysSkipped", "", ".serial..port.", false, "v", "serial:\n  port: v\n"},
    {"EmptySelectorChangesNothing", "a: 1\n", "...", false, "v", "a: 1\n"},
    {"TopLevelKey", "a: 1\n", "a", false, "v", "a: v\n"},
    // A selector names text keys: a key that the Python reader reads as a
    // number stays as it is, and the text key made beside it is quoted.
    {"TypedKeysNotSelected", ".7: doc\n1: {port: a}\n", "1.port", false, "x",
     "\"1\":\n  port: x\n.7: doc\n1:\n  port: a\n"},
    {"RootAliasSeparated", "serial: &s {port: old, baud: 1}\nother: *s\n", "serial.port", false,
     "new", "other:\n  baud: 1\n  port: old\nserial:\n  baud: 1\n  port: new\n"},
    {"SharedNodeBelowTheWay", "a: &s {serial: {port: old}}\nb: *s\nc: [*s]\n", "b.serial.port",
     false, "new",
     "a:\n  serial:\n    port: old\nb:\n  serial:\n    port: new\nc:\n- serial:\n    port: old\n"},
    {"MergedPairReplaced", "d: &d {port: old, baud: 1}\nserial:\n  <<: *d\n", "serial.port", false,
     "new", "d:\n  baud: 1\n  port: old\nserial:\n  baud: 1\n  port: new\n"},
    {"Text", "serial: abc\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: string: property not found: port"},
    {"Boolean", "serial: true\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: bool: property not found: port"},
    {"List", "serial: [a]\n", "serial.port", true, "x",
     "cannot use property selector on non map/struct types: slice: property not found: port"},
    {"Unsigned", "serial: 5\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: uint64: property not found: port"},
    {"Signed", "serial: -5\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: int64: property not found: port"},
    {"Float", "serial: 1.5\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: float64: property not found: port"},
    {"Word", "serial: !!int 5\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: int: property not found: port"},
    {"Bytes", "serial: !!binary aGk=\n", "serial.port", false, "x",
     "cannot use property selector on non map/struct types: slice: property not found: port"},
    {"Time", "serial: !!timestamp 2001-12-14\n", "serial.port", false, "x",
     "could not access struct field: property not found: port"},
    {"DeeperKeyNamed", "a: {b: text}\n", "a.b.c.d", false, "x",
     "cannot use property selector on non map/struct types: string: property not found: c"},
};

// The case name becomes part of the test's name, so gtest needs it unique within the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Selector, PutTest, testing::ValuesIn(kPuts),
                         [](const testing::TestParamInfo<PutCase>& i) { return i.param.name; });

// The list is replaced by a new one and not appended to, so a repeated put leaves one item, not
// two. The trees themselves are compared here, not their renderings.
TEST(PutTest, SecondSamePutChangesNothing) {
  Config config = FromText("serial: {port: a}\n");
  ASSERT_TRUE(config.SetParamAsArray("serial.additionalPorts", "/tmp/printer").ok());
  Element once = config.tree;
  ASSERT_TRUE(config.SetParamAsArray("serial.additionalPorts", "/tmp/printer").ok());
  EXPECT_EQ(config.tree, once);
}

// SetParam takes a value of whatever kind, not only text. The mapping comes from the tree's own
// builder because it needs storage that lives as long as the tree. A null put at a key leaves the
// key there with null; it does not remove it.
TEST(PutTest, StoresAnyValueUnchanged) {
  Config config = FromText("");
  Value inner = config.tree.Map({{"k", Value::Float(2.5)}});
  ASSERT_TRUE(config.SetParam("a.b", inner).ok());
  ASSERT_TRUE(config.SetParam("c", Value::Null()).ok());
  EXPECT_EQ(Text(config.tree), "a:\n  b:\n    k: 2.5\nc: null\n");
}

TEST(BackupCommandTest, QuotesForTheShell) {
  EXPECT_EQ(BackupCommand("/home/pi/.octoprint/config.yaml"),
            "cp -T -P --remove-destination -- \"/home/pi/.octoprint/config.yaml\" "
            "\"/home/pi/.octoprint/config.yaml.backup\"");
  EXPECT_EQ(BackupCommand("it's $x"),
            "cp -T -P --remove-destination -- \"it's \\$x\" \"it's \\$x.backup\"");
}

// Gives each test a directory of its own and the path of a settings file in it. The file is not
// created here: a test writes it first, or leaves it absent on purpose.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test's body, so no test runs with an unusable
    // directory.
    ASSERT_TRUE(dir_.status().ok());
    path_ = dir_.Path("config.yaml");
  }

  // Returns null when loading fails, as NewConfig resets its output. The check is an EXPECT
  // because ASSERT macros cannot be used in a function that returns a value; callers therefore
  // test for null before they use the handle.
  std::unique_ptr<Config> Open(const std::string& path) {
    std::unique_ptr<Config> c;
    lib::Status st = NewConfig(path, &c);
    EXPECT_TRUE(st.ok()) << st.text();
    return c;
  }

  TempDir dir_;
  std::string path_;
};

// The handle starts out non-null, so that the first null check proves NewConfig reset it. Errors
// are compared with those of direct ReadFile and Load calls, which shows that nothing is added on
// the way.
TEST_F(ConfigFileTest, NewConfigErrorsPassUnchanged) {
  std::unique_ptr<Config> c = std::make_unique<Config>();
  std::string text;
  lib::Status missing = NewConfig(path_, &c);
  EXPECT_EQ(missing, lib::ReadFile(path_, &text));
  EXPECT_EQ(missing.text(), "open " + path_ + ": no such file or directory");
  EXPECT_EQ(c, nullptr);

  // This file can be read but has a list at its root, where the tree must be a mapping, so the
  // error now comes from Load.
  WriteText(path_, "- a\n");
  lib::Status bad = NewConfig(path_, &c);
  Element tree;
  EXPECT_EQ(bad, Load("- a\n", &tree));
  EXPECT_EQ(c, nullptr);

  // The link's target exists, so the failure concerns the link itself: ReadFile refuses such a
  // path and NewConfig passes that on.
  std::string link = dir_.Path("link.yaml");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(NewConfig(link, &c), lib::ReadFile(link, &text));
  EXPECT_FALSE(lib::ReadFile(link, &text).ok());
}

TEST_F(ConfigFileTest, SaveBacksUpThenWrites) {
  // The comment line and the key order do not survive a save, because the file is rendered from
  // the tree. They are found afterwards only in the backup.
  const std::string original = "# OctoPrint\nserial:\n  port: AUTO\n  baudrate: 0\n";
  WriteText(path_, original);
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->filename, path_);
  ASSERT_TRUE(c->SetParam("serial.port", c->tree.Text("/tmp/printer")).ok());
  ASSERT_TRUE(c->SetParamAsArray("serial.additionalPorts", "/tmp/printer").ok());
  ASSERT_TRUE(c->Save().ok());
  const std::string first =
      "serial:\n  additionalPorts:\n  - /tmp/printer\n  baudrate: 0\n  port: /tmp/printer\n";
  EXPECT_EQ(ReadText(path_), first);
  EXPECT_EQ(ReadText(path_ + ".backup"), original);

  // A second save backs up what the first one wrote.
  ASSERT_TRUE(c->SetParam("serial.baudrate", Value::Uint(250000)).ok());
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(path_ + ".backup"), first);
  EXPECT_EQ(
      ReadText(path_),
      "serial:\n  additionalPorts:\n  - /tmp/printer\n  baudrate: 250000\n  port: /tmp/printer\n");
}

// What a later read would refuse is never written: a rendering one byte
// past the read limit fails, and neither the file nor its backup changes;
// one exactly at the limit is saved. Each \e of the text is written back as
// \x1b, twice as long.
TEST_F(ConfigFileTest, RenderingPastTheReadLimitIsRefused) {
  // A rendering takes 4 bytes before the escapes, 4 for each and 2 after, so 4n + 6 in all. With
  // the remainder of 2 asserted below, the largest n that fits gives kMaxFileSize - 2 bytes, and
  // one escape more gives kMaxFileSize + 2.
  struct Case {
    const char* name;
    size_t escapes;  // rendering: "k: \"" + 4 bytes each + "\"\n"
    bool saved;
  } cases[] = {
      {"one byte past", (lib::kMaxFileSize - 6) / 4 + 1, false},
      {"at the limit", (lib::kMaxFileSize - 6) / 4, true},
  };
  ASSERT_EQ((lib::kMaxFileSize - 6) % 4, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "k: \"";
    // In the source an escape takes 2 bytes, so the file is about half as long as its rendering
    // and NewConfig can still read it in both cases.
    for (size_t i = 0; i < c.escapes; ++i) text.append("\\e");
    text.append("\"\n");
    WriteText(path_, text);
    // A backup with known content tells a save refused before the copy from one refused after it:
    // Save checks the length before it calls makeBackup.
    WriteText(path_ + ".backup", "earlier\n");
    std::unique_ptr<Config> c2 = Open(path_);
    ASSERT_NE(c2, nullptr);
    lib::Status st = c2->Save();
    if (c.saved) {
      EXPECT_TRUE(st.ok()) << st.text();
      EXPECT_EQ(ReadText(path_).size(), 4 * c.escapes + 6);
      EXPECT_EQ(ReadText(path_ + ".backup"), text);
    } else {
      EXPECT_EQ(st.text(), "write " + path_ + ": file too large");
      EXPECT_EQ(ReadText(path_), text);
      EXPECT_EQ(ReadText(path_ + ".backup"), "earlier\n");
    }
  }
}

// A save that would write the bytes already there writes nothing: the file
// keeps its inode and times; the backup is made all the same. A change, and
// the save after a change, replace the file.
TEST_F(ConfigFileTest, UnchangedSettingsAreNotRewritten) {
  // Already in the writer's key order and layout, so that loading and rendering give back the same
  // bytes.
  const std::string written =
      "serial:\n  additionalPorts:\n  - /tmp/printer\n  port: /tmp/printer\n";
  WriteText(path_, written);
  // Save replaces the file by a rename, which brings a new inode even when the bytes are the same.
  // Comparing inodes thus shows a rewrite that comparing contents would miss.
  auto inode = [&] {
    struct stat st;
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t before = inode();
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SetParam("serial.port", c->tree.Text("/tmp/printer")).ok());
  ASSERT_TRUE(c->SetParamAsArray("serial.additionalPorts", "/tmp/printer").ok());
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(ReadText(path_), written);
  EXPECT_EQ(ReadText(path_ + ".backup"), written);

  // Both port names are 12 characters long, so the file and the rendering have equal lengths and
  // only the comparison of their bytes can tell them apart.
  ASSERT_TRUE(c->SetParam("serial.port", c->tree.Text("/dev/ttyACM0")).ok());
  ASSERT_TRUE(c->Save().ok());
  const ino_t changed = inode();
  EXPECT_NE(changed, before);
  // Back to the first settings: they differ from what the last save wrote.
  ASSERT_TRUE(c->SetParam("serial.port", c->tree.Text("/tmp/printer")).ok());
  ASSERT_TRUE(c->Save().ok());
  EXPECT_NE(inode(), changed);
  EXPECT_EQ(ReadText(path_), written);
  // And a save of those same settings again leaves that file.
  const ino_t last = inode();
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(inode(), last);
}

// The save compares its rendering with the file as it stands at the save,
// not as it was loaded: bytes that another writer put there since, of the
// same length, are replaced by the rendering.
TEST_F(ConfigFileTest, FileChangedSinceLoadIsWrittenAgain) {
  WriteText(path_, "serial:\n  port: /tmp/printer\n");
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  // No put follows, so the tree still renders as the text first loaded. The backup is copied from
  // the file at the time of the save and therefore keeps the other writer's bytes.
  WriteText(path_, "serial:\n  port: /dev/ttyS00\n");
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(path_), "serial:\n  port: /tmp/printer\n");
  EXPECT_EQ(ReadText(path_ + ".backup"), "serial:\n  port: /dev/ttyS00\n");
}

// The rendering is compared with the file piece by piece as it is made:
// wherever a file of the length last read first differs, on either side of
// the border between two pieces among other places, the whole rendering
// comes back. A file that holds the rendering and more, and a rendering of
// another length than the one last read, are changes too.
TEST_F(ConfigFileTest, RenderForSaveFindsTheFirstDifferenceAnywhere) {
  // 20000 lines of 10 bytes: more than three pieces.
  std::string rendering;
  // The zero-padded numbers make the sorted order of the keys the numeric one, so the rendering of
  // the loaded tree equals this text byte for byte.
  for (int i = 0; i < 20000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "k%05d: v\n", i);
    rendering += line;
  }
  ASSERT_GT(rendering.size(), 3 * kRenderChunk);
  Element tree;
  ASSERT_TRUE(Load(rendering, &tree).ok());
  // Where the writer ends its first piece, as it hands the pieces over.
  size_t first_piece = 0;
  // The length of the first piece is taken from the writer instead of being assumed equal to
  // kRenderChunk, so the cases below hit the real border.
  ASSERT_TRUE(Render(tree, [&](std::string_view piece) {
                if (first_piece == 0) first_piece = piece.size();
              }).ok());
  // Both bounds guard the indexes used below: first_piece - 1 would wrap around at 0, and
  // first_piece must still lie inside the text.
  ASSERT_GT(first_piece, 0u);
  ASSERT_LT(first_piece, rendering.size());
  // Flipping one bit keeps the length, so the file passes the size check and the difference has to
  // be found in the bytes.
  auto flipped = [&](size_t at) {
    std::string file = rendering;
    file[at] ^= 1;
    return file;
  };
  // The cases take the different ways through RenderForSave. A difference in the first piece is
  // collected during the same rendering; one in a later piece needs a second. With "more after it"
  // all pieces match, but the length is 7 bytes short of the size. With "read at another length"
  // the sizes disagree from the start and nothing is compared.
  const struct {
    const char* name;
    std::string file;
    size_t size;  // the length last read or written
    bool unchanged;
  } cases[] = {
      {"equal", rendering, rendering.size(), true},
      {"first byte", flipped(0), rendering.size(), false},
      {"end of the first piece", flipped(first_piece - 1), rendering.size(), false},
      {"start of the second piece", flipped(first_piece), rendering.size(), false},
      {"last byte", flipped(rendering.size() - 1), rendering.size(), false},
      {"more after it", rendering + "# more\n", rendering.size() + 7, false},
      {"read at another length", rendering, rendering.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path_, c.file);
    // The outputs start with wrong values, old text and the opposite flag, so the checks hold only
    // if RenderForSave sets both itself.
    std::string text = "stale";
    bool unchanged = !c.unchanged;
    uint64_t length = 0;
    ASSERT_TRUE(RenderForSave(tree, path_, c.size, &text, &unchanged, &length).ok());
    EXPECT_EQ(unchanged, c.unchanged);
    EXPECT_EQ(length, rendering.size());
    if (c.unchanged) {
      EXPECT_EQ(text, "");
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 200000 bytes.
      EXPECT_TRUE(text == rendering) << "the rendering came back other than it is";
    }
  }
}

// The file as loaded, with a comment after the last entry: the rendering is
// all of its start, and the save writes it without the comment.
TEST_F(ConfigFileTest, RenderingThatIsTheFilesStartIsWritten) {
  // The file has 39 bytes and the rendering 29. Those 29 are found equal, but the lengths differ,
  // so the tree is rendered a second time to get the text to write.
  WriteText(path_, "serial:\n  port: /tmp/printer\n# the end\n");
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(path_), "serial:\n  port: /tmp/printer\n");
  EXPECT_EQ(ReadText(path_ + ".backup"), "serial:\n  port: /tmp/printer\n# the end\n");
}

// An empty document loads as an empty mapping, which is written as {}. The recorded length 0
// matches the file, so the comparison starts, but no bytes can be read for the first piece and it
// counts as a difference.
TEST_F(ConfigFileTest, EmptyFileSavesEmptyMapping) {
  WriteText(path_, "");
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(path_), "{}\n");
}

// makeBackup returns false here, and Save then also skips the flush of the backup, which would
// otherwise be able to fail the save.
TEST_F(ConfigFileTest, FailedBackupDoesNotStopTheSave) {
  WriteText(path_, "a: 1\n");
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  // cp refuses to put a file over a directory.
  ASSERT_EQ(mkdir((path_ + ".backup").c_str(), 0755), 0);
  ASSERT_TRUE(c->SetParam("a", Value::Uint(2)).ok());
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(path_), "a: 2\n");
  struct stat st;
  ASSERT_EQ(stat((path_ + ".backup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfigFileTest, BackupDoesNotWriteThroughALink) {
  WriteText(path_, "a: 1\n");
  std::string victim = dir_.Path("victim");
  WriteText(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".backup").c_str()), 0);
  std::unique_ptr<Config> c = Open(path_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(ReadText(victim), "precious\n");
  struct stat st;
  // lstat looks at the backup path itself; stat would follow a link left there and report the
  // regular file behind it.
  ASSERT_EQ(lstat((path_ + ".backup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(path_ + ".backup"), "a: 1\n");
}

// Save ignores a failed copy, so its success says nothing about the quoting. Only the backup's
// content shows that cp received both names whole.
TEST_F(ConfigFileTest, NamesThatNeedQuoting) {
  for (std::string name : {"with space.yaml", "it's.yaml", "$(touch pwned).yaml", "-n.yaml"}) {
    std::string path = dir_.Path(name);
    WriteText(path, "a: 1\n");
    std::unique_ptr<Config> c = Open(path);
    ASSERT_NE(c, nullptr) << name;
    ASSERT_TRUE(c->Save().ok()) << name;
    EXPECT_EQ(ReadText(path + ".backup"), "a: 1\n") << name;
  }
  // Had the shell expanded the name with $(...), touch would have made this file; it is looked for
  // in the test's working directory and in the temporary one.
  EXPECT_NE(access("pwned", F_OK), 0);
  EXPECT_NE(access(dir_.Path("pwned").c_str(), F_OK), 0);
}

TEST_F(ConfigFileTest, FailedWriteIsReturnedUnchanged) {
  std::string sub = dir_.Path("gone");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string path = sub + "/config.yaml";
  WriteText(path, "a: 1\n");
  std::unique_ptr<Config> c = Open(path);
  ASSERT_NE(c, nullptr);
  // The file goes first because rmdir removes only an empty directory. At the save neither the
  // comparison, the copy nor the write finds its path, and only the write's failure is returned.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  ASSERT_TRUE(c->SetParam("a", Value::Uint(2)).ok());
  // Taken after the put, so the check below shows that a failed save keeps the change in memory
  // and it can be saved later.
  Element before = c->tree;
  lib::Status st = c->Save();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st, lib::WriteFile(path, "a: 2\n"));
  EXPECT_EQ(c->tree, before);
  EXPECT_EQ(c->filename, path);
}

// A full file system: the save fails with the write's error and the file
// keeps its old content.
TEST_F(ConfigFileTest, FullFileSystemKeepsTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  std::string mnt = dir_.Path("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  // The destructor unmounts on every way out, including a failed ASSERT, and before the fixture's
  // directory is destroyed. MNT_DETACH lets it succeed even while something on the mount is still
  // in use.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::string path = mnt + "/config.yaml";
  WriteText(path, "serial:\n  port: AUTO\n");
  std::unique_ptr<Config> c = Open(path);
  ASSERT_NE(c, nullptr);
  // Fill the rest of the file system.
  {
    // Up to 64 blocks of 4096 bytes make 256 KiB, four times the file system's size, so the stream
    // fails and ends the loop early. The flush after each block brings the error out at once
    // instead of leaving it in the buffer.
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
  }
  // The long text makes the new content need several pages that are no longer free. A backup copy
  // that fails for want of room is ignored, so the error expected is the write's.
  ASSERT_TRUE(c->SetParam("serial.port", c->tree.Text(std::string(32768, 'p'))).ok());
  lib::Status st = c->Save();
  EXPECT_EQ(st.text(), "write " + path + ": no space left on device");
  EXPECT_EQ(ReadText(path), "serial:\n  port: AUTO\n");
}

}  // namespace
}  // namespace yaml
