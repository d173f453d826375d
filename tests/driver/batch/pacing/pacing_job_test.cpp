// SPDX-License-Identifier: MIT
// The scanner object paces each page at the rate TRX9Dbg.ini gives for its mode and
// resolution (PPM-Gray150=6000 beside this executable): single-pass duplex fronts at 60 %,
// rears not at all, in a batch job and without one.
#include <gtest/gtest.h>

#include <string>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

TEST(PacingJob, EachPageGetsTheRateOfItsSide) {
  struct Case {
    const char* ioOption;
    uint16_t model;
    uint8_t method;
    std::vector<int32_t> rates;  // per page
  };
  const Case cases[] = {{"MB", 0x0003, 4, {3600, 0, 3600, 0}},
                        {"M", 0x0003, 4, {3600, 0, 3600, 0}},
                        {"MB", 0x0001, 1, {6000, 6000}},
                        {"M", 0x0002, 4, {6000, 6000, 6000, 6000}}};  // two passes: no 60 % rule
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ioOption) + " model " + std::to_string(c.model));
    test::TempDir dir;
    test::ScopedEnv registry("TRX9_REGISTRY", dir.File("registry.reg"));
    test::ScopedEnv sysdir("TRX9_SYSDIR", dir.path());
    sim::Simulator::Options o;
    o.models = {c.model};
    o.port = 0;
    o.paper = 2;
    o.paperStock.size = {10200, 1800};
    sim::Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    char row[64];
    std::snprintf(row, sizeof row, "1209:%04X:8:%08X", c.model, sim.Device(0).Model().driverOptions);
    dir.Write("registry.reg",
              "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"127.0.0.1:" +
                  std::to_string(sim.Port()) + "\"\r\n\"IOOPTION\"=\"" + c.ioOption + "\"\r\n\"Device0\"=\"" +
                  row + "\"\r\n");
    LoadSettings();
    std::vector<int32_t> rates;
    {
      CBSR4Scan s;
      ASSERT_TRUE(s.InitialScanner());
      ScanParameter p{};
      p.XRes = p.YRes = 100;
      p.Width = 456;
      p.Length = 600;
      p.PixelNum = 152;
      p.LineNum = 200;
      p.ScanMode = 2;
      p.BitPerPixel = 8;
      p.ScanMethod = c.method;
      p.EnableBatchScan = 1;
      std::vector<uint8_t> page(size_t{152} * 200);
      uint8_t paper = 1;
      while (s.GetADFStatus(&paper) && (paper & 1)) {
        ScanParameter copy = p;
        ASSERT_TRUE(s.SetScanParameter(&copy));
        ASSERT_TRUE(s.StartScan());
        rates.push_back(s.Pacing().PagesPerMinute());
        BYTE flag = 0;
        ASSERT_TRUE(s.ReadScan(&flag, page.data(), static_cast<DWORD>(page.size())));
        ASSERT_TRUE(s.StopScan());
      }
      EXPECT_EQ(s.BatchEnabled(), false);  // over, or never on
    }
    SetCurrentDeviceConfig(nullptr);
    EXPECT_EQ(rates, c.rates);
  }
}

}  // namespace
}  // namespace trx9
