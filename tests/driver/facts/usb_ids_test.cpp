// SPDX-License-Identifier: MIT
// The supported USB ids are kept in three places: the driver's built-in device table, the
// simulator's models and the hwdb entry that gives the user at the seat access. They agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "diag/settings.h"
#include "firmware/models.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using Id = std::pair<uint16_t, uint16_t>;

// The built-in USB rows (a registry without device rows), with their option bits.
std::map<Id, uint32_t> DeviceTableIds() {
  test::TempDir dir;
  test::ScopedEnv registry("TRX9_REGISTRY", dir.File("registry.reg"));
  dir.Write("registry.reg", "REGEDIT4\r\n");
  LoadSettings();
  ReloadDeviceTable();
  std::map<Id, uint32_t> ids;
  for (const DeviceConfig* row = DefaultDeviceTable(); row->VendorId != kTerminatorId; ++row) {
    if (row->VendorId != kScsiRowVendor) ids[{row->VendorId, row->ProductId}] = row->Options;
  }
  return ids;
}

std::map<Id, uint32_t> SimulatorIds() {
  std::map<Id, uint32_t> ids;
  for (const sim::ScannerModel& m : sim::Models()) ids[{sim::kVendorId, m.productId}] = m.driverOptions;
  return ids;
}

// The "usb:vVVVVpPPPP*" match lines of the hwdb file.
std::set<Id> HwdbIds(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::set<Id> ids;
  std::string line;
  while (std::getline(in, line)) {
    unsigned vendor = 0, product = 0;
    char star = 0;
    if (line.rfind("usb:", 0) != 0) continue;
    EXPECT_EQ(std::sscanf(line.c_str(), "usb:v%4xp%4x%c", &vendor, &product, &star), 3) << line;
    EXPECT_EQ(star, '*') << line;
    ids.insert({static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)});
  }
  return ids;
}

std::set<Id> Keys(const std::map<Id, uint32_t>& m) {
  std::set<Id> keys;
  for (const auto& [id, options] : m) keys.insert(id);
  return keys;
}

TEST(UsbIds, DeviceTableSimulatorAndHwdbAgree) {
  const std::map<Id, uint32_t> table = DeviceTableIds();
  const std::map<Id, uint32_t> simulator = SimulatorIds();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(Keys(table), Keys(simulator));
  EXPECT_EQ(Keys(table), HwdbIds(TRX9_HWDB_FILE));
  // A simulator model behaves as its table row's option bits say.
  for (const auto& [id, options] : simulator) {
    auto row = table.find(id);
    if (row != table.end()) {
      EXPECT_EQ(row->second, options) << std::hex << id.second;
    }
  }
}

}  // namespace
}  // namespace trx9
