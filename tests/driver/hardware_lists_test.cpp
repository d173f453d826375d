// SPDX-License-Identifier: MIT
// The hardware lists the packages ship (udev's hwdb entry, the AppStream modaliases of quillet
// and of the driver) are written at build time from the device table's source: they must name
// exactly the USB rows the driver itself uses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "diag/settings.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

std::set<std::string> Matches(const std::string& path, const std::string& pattern) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::set<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1]);
  return found;
}

TEST(HardwareLists, NameEveryUsbRowOfTheDeviceTable) {
  test::TempDir dir;
  test::ScopedEnv registry("TRX9_REGISTRY", dir.File("registry.reg"));
  dir.Write("registry.reg", "REGEDIT4\r\n");  // the built-in rows only
  LoadSettings();
  ReloadDeviceTable();
  std::set<std::string> table;
  for (const DeviceConfig* row = DefaultDeviceTable(); row->VendorId != kTerminatorId; ++row) {
    if (row->VendorId == kScsiRowVendor) continue;
    char id[16];
    std::snprintf(id, sizeof id, "v%04Xp%04X", row->VendorId, row->ProductId);
    table.insert(id);
  }
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(Matches(TRX9_HWDB_FILE, "\nusb:(v[0-9A-F]{4}p[0-9A-F]{4})\\*(?=\n)"), table);
  for (const char* metainfo : {TRX9_METAINFO_FILE, TRX9_DRIVER_METAINFO_FILE})
    EXPECT_EQ(Matches(metainfo, "<modalias>usb:(v[0-9A-F]{4}p[0-9A-F]{4})d\\*</modalias>"), table)
        << metainfo;
}

}  // namespace
}  // namespace trx9
