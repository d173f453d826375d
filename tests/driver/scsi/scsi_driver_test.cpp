// SPDX-License-Identifier: MIT
// The driver's C interface finding a scanner on the sg bus when USB finds nothing: a child
// process runs the library's attach, the exports and its detach, with the simulator's device
// behind the emulated sg host installed through the platform's seam. (A library loaded with
// dlopen keeps its own, unreachable copy of that seam: the exports are linked in here.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "api/device_search.h"
#include "api/driver_state.h"
#include "diag/status.h"
#include "driver_child.h"
#include "firmware.h"
#include "platform/scsi_generic.h"
#include "sg_host.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "transport/transport_factory.h"
#include "trx9driver.h"

namespace trx9 {
namespace {

class ScsiDriverTest : public ::testing::Test {
 protected:
  ScsiDriverTest()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()),
        instance_("TRX9_INSTANCE", "scsi" + std::to_string(getpid())) {
    // USB finds nothing: no server listens on the discard port of this machine.
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"DEBUGLEVEL\"=dword:00000003\r\n\"USBIP\"=\"127.0.0.1:9\"\r\n");
  }
  ~ScsiDriverTest() override { test::RemoveGuardObjects(); }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_, instance_;
};

TEST_F(ScsiDriverTest, InitializeDriverFindsTheScannerThroughEachSgTransport) {
  struct Case {
    bool aspi;
    const char* port;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {false,
       "SCSI",
       {"Can not find USB scanner", "Finding Scsi scanner with Scsi IO", "CScsiIO trying to open /dev/sg0",
        "Find Scsi Device Vendor=VELMORA", "Find Scsi Device Model=TQ-2000D",
        "Match--> Scanner Vendor=VELMORA Product=TQ-2000D ", "Configure VID=FFFE PID=0001",
        "Find device with Scsi IO"}},
      {true,
       "ID=3",
       {"Can not find USB scanner", "Finding Scsi scanner with Scsi IO", "Can not find device with Scsi IO",
        "Finding Scsi scanner with Aspi IO", "AspiIO Find Scsi Device Vendor=VELMORA",
        "AspiIO Match--> Scanner Vendor=VELMORA Product=TQ-2000D ", "Aspi Found device @ Adaptor 0 SCSI ID 3",
        "Configure VID=FFFE PID=0001", "Find device with Aspi IO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    std::remove(dir_.File("TRX9Dbg.txt").c_str());
    const int result = test::RunChild([&] {
      ProcessAttach();
      sim::Firmware fw(*sim::FindModel(0x0002), "SG");
      fw.SetLampWarmUp(std::chrono::milliseconds(0));
      sim::SgHost host;
      const auto inquiry = fw.Inquiry();
      host.Attach(fw, 0, 3, 6, "VELMORA", "TQ-2000D");
      platform::sg::ScopedSystem use(host);
      if (c.aspi) {
        // The pass-through finds nothing (as where SG_IO is refused); the ASPI walk goes on.
        TransportFactories factories = DefaultTransportFactories();
        factories.scsi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
          Raise(129);
        };
        SetTransportFactories(factories);
      }
      CHILD_CHECK(1, InitializeDriver());
      CHILD_CHECK(2, InitializeScanner());
      ScannerAbilityEx a;
      std::memset(&a, 0, sizeof a);
      CHILD_CHECK(3, GetScannerAbilityEx(&a));
      CHILD_CHECK(4, std::memcmp(a.InterfaceName, "SCSI\0\0\0\0\0\0\0\0", 12) == 0);
      char port[8] = {};
      std::memcpy(port, c.port, std::strlen(c.port));
      CHILD_CHECK(5, std::memcmp(a.PortName, port, 8) == 0);
      CHILD_CHECK(6, std::memcmp(a.Vendor, &inquiry[8], 7) == 0);
      CHILD_CHECK(7, std::memcmp(a.Product, &inquiry[16], 8) == 0);
      // INQUIRY went over the sg bus, the way the transport sends it.
      bool inquired = false;
      for (const auto& r : host.Requests("/dev/sg0")) inquired |= r.cdb.size() == 6 && r.cdb[0] == 0x12;
      CHILD_CHECK(8, inquired);
      CHILD_CHECK(9, TerminateDriver());
      SetTransportFactories(std::nullopt);
      ProcessDetach();
    });
    EXPECT_EQ(result, 0);
    const std::string log = Log();
    size_t pos = 0;
    for (const char* line : c.lines) {
      const size_t at = log.find(line, pos);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      pos = at;
    }
  }
}

// One grey page (300 dpi, 2 × 1.5 inch) through the exports, written to `file`; 0 on success.
int ScanOnePage(const std::string& file) {
  ScanParameter p{};
  p.XRes = p.YRes = 300;
  p.Width = 600;
  p.Length = 450;
  p.PixelNum = 600;
  p.LineNum = 450;
  p.ScanMode = 2;
  p.BitPerPixel = 8;
  p.ScanMethod = 1;
  if (!SetScanParameter(&p) || !StartScan()) return 1;
  std::vector<uint8_t> page(size_t{600} * 450);
  BYTE flag = 0;
  for (size_t at = 0; at < page.size(); at += 600 * 50) {
    if (!ReadScan(&flag, page.data() + at, 600 * 50)) return 2;
  }
  if (!StopScan()) return 3;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(page.data()), page.size());
  return 0;
}

// The same scanner firmware on the sg bus (through each transport) and behind USB/IP gives
// the same page.
TEST_F(ScsiDriverTest, APageScannedOverSgEqualsTheSamePageOverUsb) {
  for (bool aspi : {false, true}) {
    ASSERT_EQ(test::RunChild([&] {
                ProcessAttach();
                sim::Firmware fw(*sim::FindModel(0x0002), "SG");
                fw.SetLampWarmUp(std::chrono::milliseconds(0));
                fw.LoadPaper(1);
                sim::SgHost host;
                host.Attach(fw, 0, 3, 6, "VELMORA", "TQ-2000D");
                platform::sg::ScopedSystem use(host);
                if (aspi) {
                  TransportFactories factories = DefaultTransportFactories();
                  factories.scsi = [](const DeviceConfig*,
                                      const ScsiIdentity*) -> std::unique_ptr<CIOInterface> { Raise(129); };
                  SetTransportFactories(factories);
                }
                CHILD_CHECK(1, InitializeDriver());
                CHILD_CHECK(2, InitializeScanner());
                CHILD_CHECK(3, ScanOnePage(dir_.File(aspi ? "aspi.raw" : "sg.raw")) == 0);
                CHILD_CHECK(4, TerminateDriver());
                SetTransportFactories(std::nullopt);
                ProcessDetach();
              }),
              0)
        << (aspi ? "aspi" : "pass-through");
  }
  test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "2", "--paper", "1"});
  ASSERT_NE(sim.Port(), 0);
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"127.0.0.1:" +
                 std::to_string(sim.Port()) + "\"\r\n");
  ASSERT_EQ(test::RunChild([&] {
              ProcessAttach();
              CHILD_CHECK(1, InitializeDriver());
              CHILD_CHECK(2, InitializeScanner());
              CHILD_CHECK(3, ScanOnePage(dir_.File("usb.raw")) == 0);
              CHILD_CHECK(4, TerminateDriver());
              ProcessDetach();
            }),
            0);
  const std::string sg = dir_.Read("sg.raw"), usb = dir_.Read("usb.raw");
  ASSERT_EQ(sg.size(), size_t{600} * 450);
  EXPECT_TRUE(sg == usb);
  EXPECT_TRUE(dir_.Read("aspi.raw") == usb);
  EXPECT_NE(sg.find_first_not_of(sg[0]), std::string::npos);  // a page, not a flat fill
}

}  // namespace
}  // namespace trx9
