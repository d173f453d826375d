// SPDX-License-Identifier: MIT
#include "diag/settings.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

// Checks how registry text becomes driver settings. Load writes a REGEDIT4 file into a temporary
// folder, which TRX9_REGISTRY points to, then calls LoadSettings and hands back the resulting
// snapshot. Values come after the key header, so a test passes only value lines.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : registry_("TRX9_REGISTRY", dir_.File("registry.reg")) {}
  const DriverSettings& Load(const std::string& values, bool withKey = true) {
    dir_.Write("registry.reg",
               "REGEDIT4\r\n" +
                   std::string(withKey ? "[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n" : "") +
                   values);
    return LoadSettings();
  }
  // Must stay declared before registry_, whose initializer calls dir_.File; members are built in
  // declaration order.
  test::TempDir dir_;
  test::ScopedEnv registry_;
};

TEST_F(SettingsTest, DefaultsWithoutTheKey) {
  const DriverSettings& s = Load("", false);
  EXPECT_FALSE(s.keyExists);
  EXPECT_EQ(s.savePath, "");
  EXPECT_EQ(s.debugLevel, 0);
  EXPECT_EQ(s.usbipServers, "127.0.0.1:3240");
  EXPECT_FALSE(s.deviceRows[0].has_value());
}

TEST_F(SettingsTest, ReadsEveryValue) {
  const DriverSettings& s = Load(
      "\"SAVEPATH\"=\"/var/log/"
      "trx9\"\r\n\"DEBUGLEVEL\"=dword:ffffffff\r\n\"DEBUGBUFFERWRITEMODE\"=dword:1\r\n"
      "\"IOOPTION\"=hex:4d,42\r\n\"LLDCustomModule\"=\"mod\"\r\n\"USBIP\"=\"h:1,k:2\"\r\n"
      "\"Device3\"=\"1209:0007:256:00000021\"\r\n");
  // The stored path has no trailing slash; loading adds one.
  EXPECT_EQ(s.savePath, "/var/log/trx9/");
  // The dword is read as signed 32-bit, so ffffffff becomes -1.
  EXPECT_EQ(s.debugLevel, -1);
  EXPECT_TRUE(s.bufferedLog);
  // Bytes 4d,42 are ASCII "MB", hence M and B match and o does not.
  EXPECT_TRUE(s.IoOptionHas('M'));
  EXPECT_TRUE(s.IoOptionHas('B'));
  EXPECT_FALSE(s.IoOptionHas('o'));
  EXPECT_EQ(s.customModule, "mod");
  EXPECT_EQ(s.usbipServers, "h:1,k:2");
  // The digit in the value name is the row index: Device3 fills row 3, leaving row 2 empty.
  EXPECT_FALSE(s.deviceRows[2].has_value());
  EXPECT_EQ(s.deviceRows[3].value_or(""), "1209:0007:256:00000021");
}

TEST_F(SettingsTest, KeyWithoutSavePathMeansTheHomeFolder) {
  // Unlike a missing key, which leaves savePath empty.
  EXPECT_EQ(Load("").savePath, platform::folders::HomeDir() + "/");
}

TEST_F(SettingsTest, ASnapshotDoesNotChangeUntilTheNextLoad) {
  const DriverSettings& first = Load("\"DEBUGLEVEL\"=dword:2\r\n");
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"DEBUGLEVEL\"=dword:5\r\n");
  // The file already says 5, but only LoadSettings picks that up.
  EXPECT_EQ(Settings().debugLevel, 2);
  LoadSettings();
  EXPECT_EQ(Settings().debugLevel, 5);
  EXPECT_EQ(first.debugLevel, 2);  // an older snapshot stays valid for whoever holds it
}

}  // namespace
}  // namespace trx9
