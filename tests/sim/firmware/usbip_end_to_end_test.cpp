// SPDX-License-Identifier: MIT
// The simulator behind its real USB/IP server, reached by the driver's USB/IP client: the
// framing, a zero-length status phase, a button press from another thread and an unplug
// all cross the wire.
#include <gtest/gtest.h>

#include <thread>

#include "host.h"
#include "simulator.h"
#include "transport/usb/usbip_client.h"

namespace trx9::sim::test {
namespace {

using usb::UsbStatus;

TEST(UsbipEndToEndTest, FullSpeedScannerOverTheWire) {
  Simulator::Options options;
  options.models = {0x0001, 0x0004};
  options.port = 0;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  usb::UsbipBackend backend("127.0.0.1", sim.Port());
  auto device = backend.Open(backend.Prefix() + "1-2");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Ids().productId, 0x0004);
  for (const auto& ep : device->Endpoints()) {
    if (ep.type == usb::EndpointType::Bulk) {
      EXPECT_EQ(ep.maxPacketSize, 64);
    }
  }

  // 64 data bytes are whole packets: this model sends a zero-length status phase.
  size_t moved = 0;
  const auto inquiry = Cdb6(opcode::kInquiry, 64);
  ASSERT_EQ(device->BulkWrite(inquiry, moved, 2000), UsbStatus::Ok);
  std::vector<uint8_t> buffer(64);
  ASSERT_EQ(device->BulkRead(buffer, moved, 2000), UsbStatus::Ok);
  EXPECT_EQ(moved, 64u);
  EXPECT_EQ(buffer[0], 6);
  std::vector<uint8_t> status(1);
  ASSERT_EQ(device->BulkRead(status, moved, 2000), UsbStatus::Ok);
  EXPECT_EQ(moved, 0u);

  ASSERT_EQ(device->SubmitInterruptRead(8), UsbStatus::Ok);
  std::vector<uint8_t> event;
  UsbStatus eventError = UsbStatus::Ok;
  EXPECT_EQ(device->PollInterruptRead(event, eventError), usb::InterruptState::Pending);
  sim.Device(1).PressButton(3);
  auto state = usb::InterruptState::Pending;
  // The press crosses the connection; poll until it has (no sleeping).
  for (int i = 0; i < 10000000 && state == usb::InterruptState::Pending; ++i) {
    std::this_thread::yield();
    state = device->PollInterruptRead(event, eventError);
  }
  ASSERT_EQ(state, usb::InterruptState::Done);
  EXPECT_EQ(event, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));

  sim.Device(1).InjectFault(*ParseFault("disconnect", nullptr));
  EXPECT_EQ(device->BulkWrite(Cdb6(opcode::kTestUnitReady), moved, 2000), UsbStatus::NoDevice);
  EXPECT_EQ(sim.Device(1).CommandLog().size(), 1u) << "the unplugged command never reached the firmware";
}

}  // namespace
}  // namespace trx9::sim::test
