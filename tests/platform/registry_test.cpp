// SPDX-License-Identifier: MIT
#include "platform/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

// Feeds registry export text to the parser and checks the typed values, the count of bad lines and
// the status that come out. This sample mixes good lines with broken ones, and several tests parse
// it anew, so they share no state. The expected counts and positions depend on where each line
// stands in it: adding or moving a line means updating them. The later tests load files from disk
// to tell absent, unreadable, partly broken and good ones apart.
constexpr const char* kFile =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n"
    "\"SAVEPATH\"=\"/var/log/trx9/\"\r\n"
    "\"DEBUGLEVEL\"=dword:00000003\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" c:\\\\temp\"\r\n"
    "\"Bin\"=hex:01,02,\\\r\n"
    "  ff\r\n"
    "\"Expand\"=hex(2):2f,74,6d,70,00\r\n"
    "this line is broken\r\n"
    "\"NoValue\"=\r\n"
    "\"BadDword\"=dword:xyz\r\n"
    "\"TooLongDword\"=dword:123456789\r\n"
    "\"Deleted\"=-\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Other\r\n"
    "\"Orphan\"=\"lost\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Empty]\r\n";

TEST(RegistryFile, ReadsTypedValuesAndSkipsBrokenLines) {
  auto reg = platform::RegistryFile::Parse(kFile);
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "SAVEPATH"), "/var/log/trx9/");
  EXPECT_EQ(reg.GetString("hkey_local_machine\\software\\norwenta\\twain", "savepath"), "/var/log/trx9/");
  EXPECT_EQ(reg.GetDword(platform::kTwainKey, "DEBUGLEVEL"), 3u);
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "Quoted"), "say \"hi\" c:\\temp");
  ASSERT_NE(reg.Find(platform::kTwainKey, "Bin"), nullptr);
  // The backslash at the end of the line joins the next one to it, so 01,02 and ff make one value
  // of three bytes.
  EXPECT_EQ(reg.Find(platform::kTwainKey, "Bin")->bytes, (std::vector<uint8_t>{1, 2, 0xff}));
  // The closing zero byte of the hex(2) data ends the string and is not part of it.
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "Expand"), "/tmp");
  // A value of the wrong type reads as absent, like a typed query would.
  EXPECT_EQ(reg.GetDword(platform::kTwainKey, "SAVEPATH"), std::nullopt);
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "DEBUGLEVEL"), std::nullopt);
  // Each name is looked up under the key whose section came before the broken header. Orphan must
  // not be found there: a header that cannot be parsed ends the previous section, so the values
  // under it do not slip into the wrong key. The nine-digit dword is dropped whole, not cut to
  // eight digits.
  for (const char* broken : {"NoValue", "BadDword", "TooLongDword", "Deleted", "Orphan"}) {
    EXPECT_EQ(reg.Find(platform::kTwainKey, broken), nullptr) << broken;
  }
}

TEST(RegistryFile, KeyExistsWhenItsSectionExists) {
  auto reg = platform::RegistryFile::Parse(kFile);
  // A section with no values still makes its key exist.
  EXPECT_TRUE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Empty"));
  EXPECT_FALSE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Other"));  // its header line is broken
  EXPECT_FALSE(platform::RegistryFile::Load("/nonexistent/registry.reg").KeyExists(platform::kTwainKey));
}

TEST(RegistryFile, CountsTheLinesItCannotParse) {
  // kFile: line 10 text, 11 no value, 12 and 13 bad dwords, 15 the broken key line (not the
  // orphan under it); the header, a continued value and a deleted value are fine.
  auto reg = platform::RegistryFile::Parse(kFile);
  EXPECT_EQ(reg.Status(), platform::RegistryStatus::Unparsable);
  EXPECT_EQ(reg.UnparsableLines(), 5u);
  EXPECT_EQ(reg.FirstUnparsableLine(), 10u);
  EXPECT_EQ(reg.Problem(),
            "the registry has 5 lines that cannot be parsed (the first is line 10); they are ignored");

  struct Case {
    const char* text;
    size_t unparsable;
    size_t first;
  };
  const Case cases[] = {
      {"REGEDIT4\r\n\r\n; note\r\n[K]\r\n\"A\"=\"1\"\r\n", 0, 0},
      {"Windows Registry Editor Version 5.00\n[K]\n@=\"x\"\n", 0, 0},
      {"\"A\"=\"before any key\"\nREGEDIT4\n[K]\n", 2, 1},  // a header only counts first
      {"REGEDIT4\n[-K]\n\"A\"=\"under a deleted key\"\n", 0, 0},
      {"REGEDIT4\n[K]\n\"Bin\"=hex:01,\\\n  zz\n\"B\"=\"1\"\n", 1,
       3},  // a continued value counts at its start
  };
  for (const Case& c : cases) {
    auto parsed = platform::RegistryFile::Parse(c.text);
    EXPECT_EQ(parsed.UnparsableLines(), c.unparsable) << c.text;
    EXPECT_EQ(parsed.FirstUnparsableLine(), c.first) << c.text;
    EXPECT_EQ(parsed.Status(),
              c.unparsable ? platform::RegistryStatus::Unparsable : platform::RegistryStatus::Read);
    EXPECT_EQ(parsed.Problem().empty(), c.unparsable == 0) << c.text;
  }
}

TEST(RegistryFile, TellsAMissingFileFromOneThatCannotBeRead) {
  trx9::test::TempDir dir;
  auto missing = platform::RegistryFile::Load(dir.File("missing.reg"));
  EXPECT_EQ(missing.Status(), platform::RegistryStatus::Absent);
  EXPECT_EQ(missing.Problem(), "");
  // A folder where the file should be: it exists and cannot be read (as root too).
  const std::string folder = dir.File("folder.reg");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  auto unreadable = platform::RegistryFile::Load(folder);
  EXPECT_EQ(unreadable.Status(), platform::RegistryStatus::Unreadable);
  EXPECT_FALSE(unreadable.KeyExists(platform::kTwainKey));
  EXPECT_EQ(unreadable.Problem(),
            "the registry file " + folder + " cannot be read; the driver uses its defaults");
  // The message names the file when there is one and switches to the singular for a single bad
  // line, unlike the text for parsed strings above.
  auto one = platform::RegistryFile::Load(dir.Write("one.reg", "REGEDIT4\n[K]\nbroken\n"));
  EXPECT_EQ(one.Problem(), "the registry file " + dir.File("one.reg") +
                               " has 1 line that cannot be parsed (the first is line 3); it is ignored");
  EXPECT_EQ(platform::RegistryFile::Load(dir.Write("good.reg", "REGEDIT4\n[K]\n")).Status(),
            platform::RegistryStatus::Read);
}

TEST(RegistryFile, StringIsTruncatedToTheCallersBuffer) {
  auto reg = platform::RegistryFile::Parse(kFile);
  // The size counts the terminating NUL as a C buffer would, so 5 leaves room for four characters.
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "SAVEPATH", 5), "/var");
}

}  // namespace
