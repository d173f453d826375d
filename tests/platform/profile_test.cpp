// SPDX-License-Identifier: MIT
#include "platform/profile.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "bounded_child.h"
#include "platform/registry.h"
#include "temp_dir.h"

namespace {

using platform::profile::GetInt;
using platform::profile::GetString;
using platform::profile::WriteString;

// Exercises reading and writing of INI settings through real files in a fresh temporary folder per
// test. Writes are checked mostly against the exact bytes left on disk, reads against the value or
// the caller's default. Section and key names match without regard to case, and written files end
// their lines with CR LF whatever they used before. Files that are absent, full of garbage or not
// regular must yield defaults instead of an error or a hang.
TEST(Profile, WritesCreateSectionsAndKeysInOrderWithCrLf) {
  trx9::test::TempDir dir;
  std::string file = dir.File("PRST.ini");
  ASSERT_TRUE(WriteString(file, "Settings", "VELMORA", "0"));
  ASSERT_TRUE(WriteString(file, "0", "Name", "Scan to PDF"));
  ASSERT_TRUE(WriteString(file, "0", "Duplex", "1"));
  ASSERT_TRUE(WriteString(file, "0", "Func", "2"));
  ASSERT_TRUE(WriteString(file, "0", "duplex", "0"));  // replaced in place, name kept
  EXPECT_EQ(dir.Read("PRST.ini"),
            "[Settings]\r\nVELMORA=0\r\n[0]\r\nName=Scan to PDF\r\nDuplex=0\r\nFunc=2\r\n");
}

// The new line goes right after the last key of its section, ahead of the blank line that
// separates it from the next one. Here z=3 lands between x=1 and the empty line, and the comment
// at the top survives.
TEST(Profile, NewKeyGoesToTheEndOfItsSectionNotTheFile) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("a.ini", "; comment\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
  ASSERT_TRUE(WriteString(file, "a", "z", "3"));
  EXPECT_EQ(dir.Read("a.ini"), "; comment\r\n[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n");
}

// An empty optional value deletes the key; an empty optional key deletes the whole section with
// its keys. The rewrite also turns the LF endings of the input into CR LF.
TEST(Profile, DeletesKeysAndSections) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("a.ini", "[A]\nx=1\ny=2\n[B]\nz=3\n");
  ASSERT_TRUE(WriteString(file, "A", "x", std::nullopt));
  ASSERT_TRUE(WriteString(file, "B", std::nullopt, std::nullopt));
  EXPECT_EQ(dir.Read("a.ini"), "[A]\r\ny=2\r\n");
}

TEST(Profile, TextsThatWouldNotReadBackAsOneLineAreRefused) {
  trx9::test::TempDir dir;
  const std::string before = "[0]\r\nName=Scan\r\n";
  std::string file = dir.Write("PRST.ini", before);
  struct Case {
    const char* name;
    std::string section, key, value;
  } cases[] = {
      {"LF in a value adds a section", "0", "Name", "x\n[Settings]\nVELMORA=1"},
      {"CR LF in a value", "0", "Name", "x\r\nFunc=9"},
      {"a lone CR in a value", "0", "Name", "x\rFunc=9"},
      {"LF in a key", "0", "Name\n[1]", "x"},
      {"LF in a section", "0]\n[1", "Name", "x"},
      {"']' in a section", "0]x", "Name", "x"},
      {"'=' in a key", "0", "Func=9", "x"},
      {"a key that reads as a section", "0", "[1]", "x"},
      {"a key that reads as a comment", "0", ";Name", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file is compared after each refusal, so a write that returned false but had
    // already changed something fails here. It also lets every case start from the same content.
    EXPECT_FALSE(WriteString(file, c.section, c.key, c.value));
    EXPECT_EQ(dir.Read("PRST.ini"), before);
  }
  EXPECT_FALSE(WriteString(file, "0\n[1]", std::nullopt, std::nullopt));  // a delete too
  // The characters that only matter at a line's start or as the first '=' are fine in values.
  ASSERT_TRUE(WriteString(file, "0", "Name", "[a]=b;c"));
  EXPECT_EQ(GetString(file, "0", "Name", ""), "[a]=b;c");
}

TEST(Profile, ReadsSeeTheFilesCurrentContent) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("a.ini", "[Debug]\nBuffer=10\n");
  EXPECT_EQ(GetInt(file, "debug", "BUFFER", 0), 10);
  // The new text has the same length as the old one, so a cache that noticed changes by file size
  // alone would still answer 10.
  dir.Write("a.ini", "[Debug]\nBuffer=20\n");
  EXPECT_EQ(GetInt(file, "Debug", "Buffer", 0), 20);
}

TEST(Profile, IntegerParsing) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("a.ini",
                               "[S]\nplain=42\nneg=-7\nhex=0x1F\ntrail=12abc\nword=abc\nempty=\n"
                               "spaced =  5  \nquoted=\"9\"\n");
  struct Case {
    const char* key;
    // Text with no leading number gives 0, while an empty or missing value gives the default 99.
    // Parsing stops at the first character that does not fit, so 12abc is 12; 0x1F is read as
    // hexadecimal, 16 + 15 = 31.
    int expected;
  } cases[] = {{"plain", 42}, {"neg", -7},   {"hex", 31},   {"trail", 12},  {"word", 0},
               {"empty", 99}, {"spaced", 5}, {"quoted", 9}, {"missing", 99}};
  for (const Case& c : cases) EXPECT_EQ(GetInt(file, "S", c.key, 99), c.expected) << c.key;
  EXPECT_EQ(GetInt(dir.File("absent.ini"), "S", "plain", -1), -1);
}

TEST(Profile, StringsAreTrimmedAndUnquoted) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("a.ini", "[S]\n a =  hello world  \nq='x y'\nnoequals\n");
  EXPECT_EQ(GetString(file, "S", "a", "d"), "hello world");
  EXPECT_EQ(GetString(file, "S", "q", "d"), "x y");
  // A line without '=' counts as a key that is present with an empty value, so the default is not
  // used; only a missing key or section brings it in.
  EXPECT_EQ(GetString(file, "S", "noequals", "d"), "");
  EXPECT_EQ(GetString(file, "T", "a", "d"), "d");
}

TEST(Profile, GarbageFileReadsAsDefaultsAndStaysWritable) {
  trx9::test::TempDir dir;
  // The explicit length is needed because the text starts with a NUL, which would otherwise end
  // the string at once. The 40 bytes are the 39 written ones plus the literal's own closing NUL;
  // shortening the text without lowering the number would read past the literal.
  std::string garbage("\x00\xff[[[=]]]\n=\n[\n]]\nkey without section=1\n", 40);
  std::string file = dir.Write("g.ini", garbage);
  EXPECT_EQ(GetInt(file, "S", "key", 7), 7);
  ASSERT_TRUE(WriteString(file, "S", "key", "8"));
  EXPECT_EQ(GetInt(file, "S", "key", 7), 8);
}

// A FIFO (or any file that is not a regular one) where a settings file should be: reading it
// must not wait for a writer; it is reported as unreadable and its values are defaults.
TEST(Profile, AFifoInPlaceOfASettingsFileIsReportedNotWaitedFor) {
  trx9::test::TempDir dir;
  struct Case {
    const char* name;
    // All checks of a case are folded into one bool because the bounded run hands back only a
    // number: 0 when they all hold, 1 when one fails, -1 when the time ran out.
    std::function<bool(const std::string&)> readsAsUnreadable;
  } cases[] = {
      {"registry.reg",
       [](const std::string& f) {
         auto r = platform::RegistryFile::Load(f);
         return r.Status() == platform::RegistryStatus::Unreadable &&
                r.Problem() == "the registry file " + f + " cannot be read; the driver uses its defaults";
       }},
      {"TRX9Dbg.ini",
       [](const std::string& f) {
         return GetInt(f, "Debug", "PPM-Gray300", -3) == -3 &&
                platform::profile::Problem(f) == "the settings file " + f +
                                                     " cannot be read (it is not a regular file); its values "
                                                     "are not used";
       }},
      {"PRST.ini",
       [](const std::string& f) {
         struct stat st {};
         // The write must be refused and the FIFO must still be there afterwards; replacing it
         // with a new regular file would fail the S_ISFIFO check.
         return GetString(f, "Settings", "VELMORA", "d") == "d" &&
                !WriteString(f, "Settings", "VELMORA", "1") && stat(f.c_str(), &st) == 0 &&
                S_ISFIFO(st.st_mode) && !platform::profile::Problem(f).empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(c.name);
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    EXPECT_EQ(
        trx9::test::RunBounded(std::chrono::seconds(2), [&] { return c.readsAsUnreadable(file) ? 0 : 1; }), 0)
        << "-1: still waiting after 2 s";
  }
  // An absent file is a normal state, not a problem to report, so the text stays empty.
  EXPECT_EQ(platform::profile::Problem(dir.File("absent.ini")), "");
}

}  // namespace
