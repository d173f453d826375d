// SPDX-License-Identifier: MIT
// The SCSI transports against a real sg node: the kernel's scsi_debug device loaded as a
// scanner (modprobe scsi_debug ptype=6). Opt-in: scripts/test-scsi-debug loads the module, runs
// this with TRX9_SG_LIVE=1 and unloads it; without both the cases are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/status.h"
#include "platform/scsi_generic.h"
#include "protocol/commands.h"
#include "temp_dir.h"
#include "transport/aspi_io.h"
#include "transport/device_table.h"
#include "transport/scsi_io.h"

namespace trx9 {
namespace {

namespace sg = platform::sg;

class ScsiDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* live = std::getenv("TRX9_SG_LIVE");
    if (live == nullptr || std::strcmp(live, "1") != 0)
      GTEST_SKIP() << "set TRX9_SG_LIVE=1 (scripts/test-scsi-debug)";
    for (const sg::Node& node : sg::CurrentSystem().Nodes()) {
      if (node.type == 6 && node.vendor == "Linux" && node.model == "scsi_debug") node_ = node;
    }
    if (node_.path.empty()) GTEST_SKIP() << "no scsi_debug node of type 6";
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
  }
  void TearDown() override {
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
  }
  // Only the generic row: the only scanner here is a stranger.
  const DeviceConfig table_[2] = {{kScsiRowVendor, kGenericScsiEntry, 64, 0}, kTerminatorRow};
  test::TempDir dir_;
  sg::Node node_;
};

uint32_t TestUnitReady(CIOInterface& io) {
  const auto block = protocol::TestUnitReadyBlock();
  return io.ExecuteNoData(block.data(), block.size());
}

TEST_F(ScsiDebugTest, BothTransportsFindTheDeviceAndMapItsSense) {
  for (bool aspi : {false, true}) {
    SCOPED_TRACE(aspi ? "ASPI" : "pass-through");
    SetCurrentDeviceConfig(nullptr);
    std::unique_ptr<CIOInterface> io;
    if (aspi) {
      io = std::make_unique<AspiIO>(table_, DefaultScsiIdentityTable(), sg::CurrentSystem());
      EXPECT_EQ(std::string(io->PortName), "ID=" + std::to_string(node_.id));
    } else {
      io = std::make_unique<CScsiIO>(table_, DefaultScsiIdentityTable(), sg::CurrentSystem());
      EXPECT_STREQ(Shared().SharedDeviceName, node_.path.c_str());
    }
    EXPECT_EQ(CurrentDeviceConfig(), &table_[0]);
    // The first command after the device appeared may report the power-on unit attention.
    uint32_t first = TestUnitReady(*io);
    EXPECT_TRUE(first == 0 || first == status::kDeviceReset) << first;
    EXPECT_EQ(TestUnitReady(*io), 0u);
    // A command the device does not know: ILLEGAL REQUEST, invalid operation code.
    const auto position = protocol::ObjectPositionBlock();
    EXPECT_EQ(io->ExecuteNoData(position.data(), position.size()), status::kInvalidRequest);
    uint8_t inquiry[96] = {};
    uint32_t delivered = 0;
    const auto block = protocol::InquiryBlock();
    EXPECT_EQ(io->ExecuteIn(block.data(), block.size(), inquiry, sizeof inquiry, &delivered), 0u);
    EXPECT_EQ(inquiry[0], 6);
    EXPECT_EQ(std::memcmp(&inquiry[8], "Linux   ", 8), 0);
  }
}

}  // namespace
}  // namespace trx9
