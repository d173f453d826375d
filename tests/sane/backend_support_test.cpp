// SPDX-License-Identifier: MIT
// The SANE backend's device-free decisions: its configuration file and folders, device names,
// driver statuses as SANE statuses, the tone table, the resolutions, the buttons, the registry's
// servers and the idle timer.
#include "sane/backend_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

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

// Up to the lower optical resolution; the maximum scan width (2550 at 0x50) is no resolution.
TEST(SaneResolutions, StopAtTheOpticalResolution) {
  struct Case {
    WORD horizontal, vertical;
    SANE_Word most;
  };
  const Case cases[] = {
      {600, 600, 600}, {1200, 1200, 1200}, {600, 1200, 600}, {1200, 600, 600},
      {300, 0, 300},   {0, 0, 600},        {50, 50, 100},  // below every entry: the lowest still stands
  };
  for (const Case& c : cases) {
    ScannerAbilityEx a{};
    a.wMaxXRes = 2550;
    a.wOpticalRes[0] = c.horizontal;
    a.wOpticalRes[1] = c.vertical;
    const auto list = Resolutions(a);
    EXPECT_EQ(list.front(), 100) << c.horizontal << "x" << c.vertical;
    EXPECT_EQ(list.back(), c.most) << c.horizontal << "x" << c.vertical;
  }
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

// "button N NAME" gives a button SANE's name for what it does, or none; the defaults follow
// what a press starts with the utility's default items.
TEST(SaneButtons, RolesFromTheConfigurationOrTheDefaults) {
  const Config c = ParseConfig(
      "button 3 email\n"
      "button 1 none\n"
      "button 2 print\n"  // not one of SANE's names
      "button 0 scan\n"   // no such button code
      "button 4 copy x\n");
  EXPECT_EQ(c.ignored.size(), 3u);
  EXPECT_TRUE(c.devices.empty());
  const std::pair<int, const char*> roles[] = {{1, ""},     {2, "pdf"},   {3, "email"},
                                               {4, "copy"}, {5, "email"}, {6, ""}};
  for (const auto& [code, role] : roles) EXPECT_EQ(ButtonRole(c, code), role) << code;
  EXPECT_EQ(ButtonRole(Config{}, 1), "scan");
}

TEST(SaneRegistry, ReachesOnlyTheServersItNames) {
  EXPECT_TRUE(RegistryReaches("", ""));  // USB needs no server
  EXPECT_TRUE(RegistryReaches("10.0.0.1:3240, 127.0.0.1:4000", "127.0.0.1:4000"));
  EXPECT_FALSE(RegistryReaches("127.0.0.1:40000", "127.0.0.1:4000"));
  EXPECT_FALSE(RegistryReaches("", "127.0.0.1:4000"));
}

// The release comes once the idle time has passed on the clock since the last Arm, and is
// still wanted only until the device is used again.
TEST(SaneIdleTimer, ReleasesAfterTheIdleTimeOnTheClock) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, platform::Clock::Duration>> released;
  IdleTimer* self = nullptr;
  bool current = false;
  {
    IdleTimer timer(
        std::chrono::seconds(2), std::chrono::milliseconds(200),
        [&](uint64_t generation) {
          std::lock_guard<std::mutex> lock(m);
          current = self->Current(generation);
          released.emplace_back(generation, clock.Now());
          cv.notify_all();
        },
        [] {});
    self = &timer;
    const auto armed = clock.Now();
    timer.Arm();
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !released.empty(); }));
      EXPECT_GE(released[0].second - armed, std::chrono::seconds(2));
      EXPECT_TRUE(current);
    }
    // Used again: the earlier release is no longer wanted.
    timer.Disarm();
    EXPECT_FALSE(timer.Current(released[0].first));
  }
  EXPECT_EQ(released.size(), 1u);
}
