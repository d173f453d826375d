// The SANE backend's device-free decisions: its configuration file and folders, device names,
// driver statuses as SANE statuses, the tone table, the resolutions and the button record.
#include "sane/backend_support.h"

#include <gtest/gtest.h>

using namespace trx9::sane;

TEST(SaneConfig, ReadsDriverAndDevicesAndSetsAsideTheRest) {
  const Config c = ParseConfig(
      "# comment\n"
      "driver /opt/trx9/libTRX9Driver.so.1  # trailing comment\n"
      "usbip 127.0.0.1:3240\n"
      "  usb\r\n"
      "usbip 127.0.0.1:3240\n"  // twice: listed once
      "usbip host:99999\n"      // port out of range
      "usbip a\"b:1\n"          // would end the registry string early
      "usb extra\n"
      "flatbed\n");
  EXPECT_EQ(c.driver, "/opt/trx9/libTRX9Driver.so.1");
  EXPECT_EQ(c.devices, (std::vector<std::string>{"usbip:127.0.0.1:3240", "usb"}));
  EXPECT_EQ(c.ignored.size(), 4u);
}

TEST(SaneConfig, FoldersFollowSaneConfigDir) {
  struct Case {
    const char* env;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {nullptr, {".", "/etc/sane.d"}},
      {"", {".", "/etc/sane.d"}},
      {"/a:/b", {"/a", "/b"}},
      {"/a:", {"/a", ".", "/etc/sane.d"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConfigDirs(c.env, "/etc/sane.d"), c.dirs) << (c.env ? c.env : "(unset)");
}

TEST(SaneDeviceNames, GiveTheRegistryServers) {
  struct Case {
    const char* name;
    std::optional<std::string> servers;
  };
  const Case cases[] = {
      {"usb", ""},
      {"trx9:usb", ""},
      {"usbip:127.0.0.1:3240", "127.0.0.1:3240"},
      {"trx9:usbip:[::1]:3240", "[::1]:3240"},
      {"usbip:host", std::nullopt},
      {"usbip:a,b:1", std::nullopt},  // a second server slipped into the list
      {"pnm:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UsbipServersFor(c.name), c.servers) << c.name;
}

TEST(SaneStatus, DriverFailuresMapOntoSaneStatuses) {
  struct Case {
    DWORD driver;
    SANE_Status sane;
  };
  const Case cases[] = {
      {0, SANE_STATUS_GOOD},          {105, SANE_STATUS_NO_DOCS},     {10, SANE_STATUS_JAMMED},
      {3001, SANE_STATUS_JAMMED},     {150, SANE_STATUS_DEVICE_BUSY}, {162, SANE_STATUS_DEVICE_BUSY},
      {164, SANE_STATUS_DEVICE_BUSY}, {152, SANE_STATUS_NO_MEM},      {151, SANE_STATUS_INVAL},
      {129, SANE_STATUS_IO_ERROR},    {250, SANE_STATUS_IO_ERROR},    {184, SANE_STATUS_IO_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFor(c.driver), c.sane) << c.driver;
}

TEST(SaneToneTable, NeutralIsIdentityAndEveryCurveRisesWithinRange) {
  const auto neutral = ToneTable(0, 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(neutral[i], i);
  for (int b : {-127, -40, 0, 40, 127})
    for (int c : {-127, -60, 0, 60, 127}) {
      const auto t = ToneTable(b, c);
      for (int i = 1; i < 256; ++i) ASSERT_GE(t[i], t[i - 1]) << "b " << b << " c " << c << " at " << i;
    }
  // Contrast steepens about the middle: darker below it, lighter above it.
  const auto steep = ToneTable(0, 60), flat = ToneTable(0, -60);
  EXPECT_LT(steep[64], 64);
  EXPECT_GT(steep[192], 192);
  EXPECT_GT(flat[64], 64);
  EXPECT_LT(flat[192], 192);
  // Brightness shifts and saturates.
  EXPECT_EQ(ToneTable(40, 0)[100], 140);
  EXPECT_EQ(ToneTable(40, 0)[250], 255);
  EXPECT_EQ(ToneTable(-40, 0)[20], 0);
}

TEST(SaneResolutions, StopAtTheScannersMaximum) {
  ScannerAbilityEx a{};
  a.wMaxXRes = 600;
  const auto list = Resolutions(a);
  EXPECT_EQ(list.front(), 100);
  EXPECT_EQ(list.back(), 600);
  a.wMaxXRes = 1200;
  EXPECT_EQ(Resolutions(a).back(), 1200);
  a.wMaxXRes = 50;  // below every entry: the lowest still stands
  EXPECT_EQ(Resolutions(a), (std::vector<SANE_Word>{100}));
}

TEST(SaneButtons, CodeFromEitherRecordForm) {
  struct Case {
    BYTE record[8];
    int code;
  };
  const Case cases[] = {
      {{0x81, 3, 0, 0, 0, 0, 1, 0}, 3},  // the driver's event record
      {{0x81, 3, 0, 0, 0, 0, 0, 0}, 0},  // no event flagged
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2, 0, 0, 0, 0, 0, 0, 0}, 2},  // a scanner's own status record
  };
  for (const Case& c : cases) EXPECT_EQ(ButtonCode(c.record), c.code);
}
