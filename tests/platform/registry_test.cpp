#include "platform/registry.h"

#include <gtest/gtest.h>

namespace {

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
  EXPECT_EQ(reg.Find(platform::kTwainKey, "Bin")->bytes, (std::vector<uint8_t>{1, 2, 0xff}));
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "Expand"), "/tmp");
  // A value of the wrong type reads as absent, like a typed query would.
  EXPECT_EQ(reg.GetDword(platform::kTwainKey, "SAVEPATH"), std::nullopt);
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "DEBUGLEVEL"), std::nullopt);
  for (const char* broken : {"NoValue", "BadDword", "TooLongDword", "Deleted", "Orphan"}) {
    EXPECT_EQ(reg.Find(platform::kTwainKey, broken), nullptr) << broken;
  }
}

TEST(RegistryFile, KeyExistsWhenItsSectionExists) {
  auto reg = platform::RegistryFile::Parse(kFile);
  EXPECT_TRUE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Empty"));
  EXPECT_FALSE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Other"));  // its header line is broken
  EXPECT_FALSE(platform::RegistryFile::Load("/nonexistent/registry.reg").KeyExists(platform::kTwainKey));
}

TEST(RegistryFile, StringIsTruncatedToTheCallersBuffer) {
  auto reg = platform::RegistryFile::Parse(kFile);
  EXPECT_EQ(reg.GetString(platform::kTwainKey, "SAVEPATH", 5), "/var");
}

}  // namespace
