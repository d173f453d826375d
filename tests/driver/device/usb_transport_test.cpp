// SPDX-License-Identifier: MIT
// CUsbIO through the real framing, the USB/IP client and the simulator's firmware.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "scanner/commands.h"
#include "sim_fixture.h"
#include "transport/device_table.h"
#include "transport/usb_io.h"

namespace trx9 {
namespace {

// Runs CUsbIO over a real local USB/IP connection to the simulated scanner, checking device
// search, command framing, error recovery and button polling. A test starts the simulator, which
// also writes the registry file, then calls Open to load that registry and connect. It injects
// faults into the simulated firmware and compares the driver's status codes with the commands the
// firmware logged. Opening selects a process-wide device row, which the fixture's destructor
// clears.
class UsbTransportTest : public test::SimFixture {
 protected:
  ~UsbTransportTest() override { SetCurrentDeviceConfig(nullptr); }
  std::unique_ptr<CUsbIO> Open() {
    // The settings come first, because both the device table and the server list are taken from
    // them.
    LoadSettings();
    ReloadDeviceTable();
    return std::make_unique<CUsbIO>(DefaultDeviceTable(),
                                    std::make_unique<usb::UsbDeviceManager>(Settings().usbipServers));
  }
  // Builds a fault that makes the named command end in a check condition with the given sense
  // data.
  static sim::Fault SenseFault(uint8_t opcode, sim::Sense sense) {
    sim::Fault f;
    f.kind = sim::FaultKind::kSense;
    f.opcode = opcode;
    f.sense = sense;
    return f;
  }
};

TEST_F(UsbTransportTest, FindsTheDeviceAndNamesTheInterfaceByPacketSize) {
  StartSimulator({0x0001, 0x0004});
  auto io = Open();
  // The first listed device that the table supports is the one opened.
  EXPECT_EQ(CurrentDeviceConfig()->ProductId, 0x0001);
  EXPECT_STREQ(io->InterfaceName, "USB HIGH");  // 512-byte bulk packets
  EXPECT_STREQ(io->PortName, "USB");
  EXPECT_EQ(std::string(Shared().SharedDeviceName),
            "usbip:127.0.0.1:" + std::to_string(sim_->Port()) + "/1-1");
  // The transport is closed before its simulator stops. The second Open then reads the registry
  // again, which StartSimulator has rewritten with the new port.
  io.reset();
  sim_->Stop();
  StartSimulator({0x0004});
  io = Open();
  EXPECT_STREQ(io->InterfaceName, "USB");  // 64-byte bulk packets
  EXPECT_NE(CurrentDeviceConfig()->Options & option::kSplit64xBytePacket, 0u);
}

TEST_F(UsbTransportTest, NoMatchingDeviceThrowsWithTheStatus) {
  StartSimulator({0x0001});
  WriteRegistry("");
  // Points the registry at port 1, where no simulator listens, although a device is running on
  // another port.
  test::ScopedEnv other(
      "TRX9_REGISTRY",
      dir_.Write(
          "empty.reg",
          "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"127.0.0.1:1\"\r\n"));
  SetLastStatus(0);
  try {
    Open();
    FAIL();
  } catch (const DriverError& e) {
    EXPECT_NE(e.code, 0u);
    // The exception and the last status must carry the same code, whichever of the two a caller
    // looks at.
    EXPECT_EQ(e.code, LastStatus());
  }
}

TEST_F(UsbTransportTest, CommandsGoOutAsTenBytes) {
  StartSimulator({0x0001});
  auto io = Open();
  // Drops whatever opening the device logged, so the record holds only the command under test.
  Device().ClearCommandLog();
  EXPECT_EQ(TestUnitReady(*io), 0u);
  auto log = Commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb, (sim::CommandBlock{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t inquiry[96] = {};
  EXPECT_EQ(Inquiry(*io, inquiry), 0u);
  EXPECT_EQ(inquiry[0], 6);
  EXPECT_EQ(std::memcmp(inquiry + 8, "VELMORA", 7), 0);
}

TEST_F(UsbTransportTest, CheckConditionBringsExactlyOneRequestSense) {
  StartSimulator({0x0001});
  auto io = Open();
  struct Case {
    sim::Sense sense;
    uint32_t expected;
  } cases[] = {
      {{2, 0, 0}, 164},                // not ready
      {{5, 0x20, 0}, 116},             // invalid command
      {{0, 0x80, 0x04, 0x1234}, 184},  // end of page
      {{0, 0x60, 0x00}, 178},          // lamp failure
      {{1, 0, 0}, 0},                  // recovered error counts as success
      {{0, 0, 0, 0, 0x71}, 113},       // deferred sense: the response code itself
  };
  // Each row expects the failed command plus one REQUEST SENSE asking for 22 bytes, the size given
  // in byte 4.
  for (const Case& c : cases) {
    Device().ClearCommandLog();
    Device().InjectFault(SenseFault(0x00, c.sense));
    EXPECT_EQ(TestUnitReady(*io), c.expected);
    auto log = Commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].Opcode(), 0x03);
    EXPECT_EQ(log[1].cdb, (sim::CommandBlock{0x03, 0, 0, 0, 22, 0, 0, 0, 0, 0}));
  }
  // The end-of-page row stored 0x1234, and the three rows after it left that value alone.
  EXPECT_EQ(io->SenseInformation, 0x1234u);
}

TEST_F(UsbTransportTest, CheckConditionOnRequestSenseItselfIsIgnored) {
  StartSimulator({0x0001});
  auto io = Open();
  Device().ClearCommandLog();
  Device().InjectFault(SenseFault(0x00, {2, 0, 0}));
  // The second fault hits the REQUEST SENSE that the first one provokes. Answering it with another
  // would risk an endless chain.
  Device().InjectFault(SenseFault(0x03, {2, 0, 0}));
  TestUnitReady(*io);
  auto log = Commands();
  ASSERT_EQ(log.size(), 2u);          // no second REQUEST SENSE
  EXPECT_EQ(TestUnitReady(*io), 0u);  // and the transport is still in step
}

TEST_F(UsbTransportTest, TransportFaults) {
  struct Case {
    uint16_t model;
    sim::FaultKind kind;
    sim::FaultPhase phase;
    uint32_t expected;
  } cases[] = {
      {0x0001, sim::FaultKind::kNoStatus, sim::FaultPhase::kStatus, 250},
      {0x0004, sim::FaultKind::kNoStatus, sim::FaultPhase::kStatus, 0},  // good status on these devices
      {0x0001, sim::FaultKind::kShortData, sim::FaultPhase::kData, 250},
      {0x0001, sim::FaultKind::kStall, sim::FaultPhase::kData, 250},
      {0x0001, sim::FaultKind::kError, sim::FaultPhase::kStatus, 250},
  };
  // A missing status is an error on model 0x0001 but counts as success on 0x0004, so each row
  // opens its own device.
  for (const Case& c : cases) {
    StartSimulator({c.model});
    auto io = Open();
    sim::Fault f;
    f.kind = c.kind;
    f.opcode = 0x12;
    f.phase = c.phase;
    // For the short-data row, the device delivers only 10 of the 96 bytes requested.
    f.bytes = 10;
    Device().InjectFault(f);
    uint8_t inquiry[96];
    EXPECT_EQ(Inquiry(*io, inquiry), c.expected) << int(c.kind) << " model " << c.model;
    // Each row replaces the simulator, so the transport is closed and the device row cleared
    // before the old one stops.
    io.reset();
    SetCurrentDeviceConfig(nullptr);
    sim_->Stop();
  }
}

TEST_F(UsbTransportTest, SplitReadOfNvmAsksForOneByteLess) {
  StartSimulator({0x0004});
  auto io = Open();
  Device().ClearCommandLog();
  std::vector<uint8_t> buffer(128, 0xEE);
  uint32_t length = 128;
  ScsiRead(*io, 0x69, length, 0, buffer.data(), nullptr);
  auto log = Commands();
  ASSERT_GE(log.size(), 1u);
  // 128 is a multiple of 64 and this model has the split option, so byte 8 asks for 127. The
  // driver fills in the last byte as zero, replacing the 0xEE.
  EXPECT_EQ(log[0].cdb, (sim::CommandBlock{0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 127, 0}));
  EXPECT_EQ(buffer[127], 0);
}

TEST_F(UsbTransportTest, ButtonPressArrivesThroughTheInterruptPipe) {
  StartSimulator({0x0001});
  auto io = Open();
  // The manual clock records the 70 ms pause of each poll instead of waiting for it, which also
  // keeps the long loop below fast.
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  uint8_t record[16];
  EXPECT_TRUE(io->GetButtonStatus(record));  // nothing pressed: an all-zero record after the poll
  EXPECT_EQ(clock.Sleeps(), std::vector<platform::Clock::Duration>{std::chrono::milliseconds(70)});
  EXPECT_EQ(std::count(record, record + 16, 0), 16);
  Device().PressButton(3);
  // The press crosses the connection while the pending read is polled again.
  for (int poll = 0; poll < 1000000 && record[0] == 0; ++poll) {
    ASSERT_TRUE(io->GetButtonStatus(record));
    if (record[0] == 0) std::this_thread::yield();
  }
  EXPECT_EQ(record[0], 3);
  // A press is reported once; the next poll returns an empty record again.
  EXPECT_TRUE(io->GetButtonStatus(record));
  EXPECT_EQ(record[0], 0);
  const auto sleeps = clock.Sleeps();
  EXPECT_TRUE(
      std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == std::chrono::milliseconds(70); }));
}

TEST_F(UsbTransportTest, ADeviceThatVanishesMidCommandFailsWith250) {
  StartSimulator({0x0001});
  auto io = Open();
  sim::Fault f;
  f.kind = sim::FaultKind::kDisconnect;
  f.opcode = 0x12;
  f.phase = sim::FaultPhase::kData;
  Device().InjectFault(f);
  uint8_t inquiry[96];
  // Uses real time, since the point is that both commands fail promptly. The second one finds the
  // connection already gone and must give 250 too.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Inquiry(*io, inquiry), 250u);
  EXPECT_EQ(TestUnitReady(*io), 250u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(UsbTransportTest, SimulatorStoppedWhileAnInterruptReadIsPending) {
  StartSimulator({0x0001});
  auto io = Open();
  // Button polls keep an interrupt read pending; the stop must fail the next command, not hang it.
  uint8_t record[16];
  {
    // The manual clock covers only the poll. It is removed before the stop, so the following
    // command runs on the normal clock.
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    io->GetButtonStatus(record);
  }
  sim_->Stop();
  EXPECT_EQ(TestUnitReady(*io), 250u);
}

}  // namespace
}  // namespace trx9
