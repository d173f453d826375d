// SPDX-License-Identifier: MIT
// The driver's C interface against the simulator, as an application uses it: a child
// process loads the built library and calls its exports.
#include <unistd.h>

#include <cstring>
#include <functional>

#include "driver_child.h"
#include "sim_fixture.h"

namespace trx9 {
namespace {

// Loads the built driver library in a child process and calls its exports as an application would,
// while the simulated scanner runs in the parent. Each test starts the simulator, sets up the
// registry or a firmware image, runs a body through Run and then checks the child's result, the
// log or the simulator's command record. Checks inside the child are numbered, and a result of 0
// means they all passed. Changes the child makes to its copy of the simulator do not reach the
// parent.
class Library : public test::DriverLibrary {
 public:
  Library() : DriverLibrary(TRX9_DRIVER_LIBRARY) {}
};

class EndToEnd : public test::SimFixture {
 protected:
  // The process id and a counter give each test its own instance name, so guard objects are not
  // shared with another test or a parallel run. The destructor removes them.
  EndToEnd() : instance_("TRX9_INSTANCE", "e2e" + std::to_string(getpid()) + "x" + std::to_string(counter_++)) {}
  ~EndToEnd() override { test::RemoveGuardObjects(); }
  static int Run(const std::function<void()>& body) { return test::RunChild(body); }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }
  // A firmware image that names the product and carries `version` 16 bytes after it.
  std::string WriteImage(const std::string& product, const char* version) {
    std::string image = std::string("\x7F" "FW") + product.substr(0, product.size() - 1);
    // Pads or cuts to 19 bytes: three of prefix, then sixteen from the start of the name. The
    // version thus starts at offset 19.
    image.resize(3 + 16, '.');
    image += version;
    image += std::string(200, '\x5A');
    dir_.Write(product + ".bin", image);
    return image;
  }
  std::string Product() {
    // The product name fills bytes 16 to 31 of the inquiry and is padded with blanks, which must
    // go because the name also forms the image's file name.
    auto inquiry = Device().Inquiry();
    std::string product(reinterpret_cast<const char*>(&inquiry[16]), 16);
    while (!product.empty() && product.back() == ' ') product.pop_back();
    return product;
  }

  static inline int counter_ = 0;
  test::ScopedEnv instance_;
};

TEST_F(EndToEnd, InitializeAndCapabilitiesFromTheDevicesInquiry) {
  for (uint16_t model : {0x0001, 0x0004}) {
    StartSimulator({model});
    WriteRegistry("\"DEBUGLEVEL\"=dword:00000001\r\n");
    // Taken in the parent before the child starts, so the body compares the driver's answers with
    // its own copy of these bytes.
    auto inquiry = Device().Inquiry();
    EXPECT_EQ(Run([&] {
                Library d;
                CHILD_CHECK(1, d.Initialize());
                CHILD_CHECK(2, d.Get<BOOL()>("InitializeScanner")());
                ScannerAbilityEx a;
                CHILD_CHECK(3, d.Get<BOOL(ScannerAbilityEx*)>("GetScannerAbilityEx")(&a));
                CHILD_CHECK(4, std::memcmp(a.Vendor, &inquiry[8], 7) == 0 && a.Vendor[7] == 0);
                CHILD_CHECK(5, std::memcmp(a.Product, &inquiry[16], 15) == 0);
                CHILD_CHECK(6, std::memcmp(a.Revision, &inquiry[32], 4) == 0);
                uint16_t x = static_cast<uint16_t>(inquiry[40] << 8 | inquiry[41]);
                // Bit 0x20 of byte 39 selects the source of the resolution: the 16-bit value in
                // bytes 40 and 41, or else byte 38 in hundreds, where 6 would mean 600.
                CHILD_CHECK(7, (inquiry[39] & 0x20) ? a.wOpticalRes[0] == x : a.wOpticalRes[0] == inquiry[38] * 100);
                CHILD_CHECK(8, a.byColorBound == inquiry[54] && a.byGrayBound == inquiry[55]);
                CHILD_CHECK(9, (a.dwFlags44 & 0x00210000u) == 0x00210000u);
                const char* name = model == 0x0004 ? "USB" : "USB HIGH";
                CHILD_CHECK(10, std::strcmp(a.InterfaceName, name) == 0);
                ScannerAbility b;
                CHILD_CHECK(11, d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&b));
                CHILD_CHECK(12, std::memcmp(b.ProductName, &inquiry[16], 7) == 0);
                // Leaves without TerminateDriver: the unload does it.
              }),
              0)
        << "model " << model;
    EXPECT_NE(Log().find("AP does not terminate driver, we do it."), std::string::npos) << Log();
    EXPECT_NE(Log().find("^^^^^^^^^^^^^^^^^^^^We find and use this device"), std::string::npos);
    // The next model gets a new simulator, so this one is stopped first.
    sim_->Stop();
  }
}

TEST_F(EndToEnd, MediaCheckFollowsTheFeeder) {
  // The second argument loads two sheets, which the child should see as bit 0 of the feeder
  // status.
  StartSimulator({0x0001}, 2);
  EXPECT_EQ(Run([&] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              BYTE status = 0xFF;
              CHILD_CHECK(2, d.Get<BOOL(BYTE*)>("GetADFStatus")(&status));
              CHILD_CHECK(3, (status & 1) == 1);
              Device().RemovePaper();  // the simulator runs in the parent; this child's copy is idle
              d.Terminate();
            }),
            0);
}

TEST_F(EndToEnd, NewerFirmwareIsDownloadedAndTheDeviceVerifiesIt) {
  StartSimulator({0x0001});
  std::string product = Product();
  WriteImage(product, "9.99");
  EXPECT_EQ(Run([&] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
            }),
            0);
  // The flag guards against an empty pass: without it, the loop would succeed even if no download
  // command had been sent.
  bool sent = false;
  for (const auto& c : Commands()) {
    if (c.cdb[0] == 0x2A && c.cdb[2] == 0x90) {
      sent = true;
      EXPECT_EQ(c.status, sim::kStatusGood) << c.note;  // checksum accepted
    }
  }
  EXPECT_TRUE(sent);
  auto inquiry = Device().Inquiry();
  // Bytes 32 to 35 hold the revision, so the simulated board has taken over the version from the
  // image.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry[32]), 4), "9.99");

  // The board now has the image's version: the next start sends nothing.
  Device().ClearCommandLog();
  EXPECT_EQ(Run([&] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
            }),
            0);
  for (const auto& c : Commands()) EXPECT_FALSE(c.cdb[0] == 0x2A && c.cdb[2] == 0x90);
}

TEST_F(EndToEnd, MissingFirmwareImageStillStartsWith166) {
  StartSimulator({0x0001});
  EXPECT_EQ(Run([&] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              // No image was written for this product. Start-up still succeeds and leaves 166 as
              // the status.
              CHILD_CHECK(2, d.Status() == 166);
            }),
            0);
}

TEST_F(EndToEnd, ADeviceThatDiesDuringStartUpFailsInitialisation) {
  StartSimulator({0x0001});
  sim::Fault f;
  f.kind = sim::FaultKind::kDisconnect;
  // The connection drops in the data phase of an INQUIRY, a command that start-up depends on, so
  // Initialize fails and 250 remains as the status.
  f.opcode = 0x12;
  f.phase = sim::FaultPhase::kData;
  Device().InjectFault(f);
  EXPECT_EQ(Run([&] {
              Library d;
              CHILD_CHECK(1, !d.Initialize());
              CHILD_CHECK(2, d.Status() == 250);
            }),
            0);
}

}  // namespace
}  // namespace trx9
