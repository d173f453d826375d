// SPDX-License-Identifier: MIT
// The libusb backend against a device emulated by umockdev: a sysfs description for
// discovery and an ioctl script for the usbdevfs URBs. Runs under umockdev-wrapper.
//
// umockdev replays one submitted URB at a time and matches OUT URBs by their bytes and
// IN URBs by their requested length; libusb reaps with USBDEVFS_REAPURBNDELAY, so the
// script's records carry that name. Indented records become available after their parent.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "temp_dir.h"
#include "transport/usb/libusb_backend.h"

namespace trx9::usb {
namespace {

using Bytes = std::vector<uint8_t>;

// Bus 1, address 2: a high-speed device 1209:0007 with one interface (vendor class) and
// bulk-in 0x81 (512), bulk-out 0x02 (512), interrupt-in 0x83 (8 bytes, interval 16).
constexpr const char* kScanner =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "E: PRODUCT=1209/7/100\n"
    "A: busnum=1\n"
    "A: devnum=2\n"
    "A: speed=480\n"
    "A: idVendor=1209\n"
    "A: idProduct=0007\n"
    "A: bConfigurationValue=1\n"
    "A: bNumConfigurations=1\n"
    "H: descriptors=1201000200000040091207000001010203010902270001010"
    "0C0000904000003FF0000000705810200020007050202000200070583030800"
    "10\n";

constexpr const char* kOtherDevice =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
    "N: bus/usb/001/003\n"
    "E: DEVNAME=/dev/bus/usb/001/003\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=003\n"
    "A: busnum=1\n"
    "A: devnum=3\n"
    "A: speed=12\n"
    "A: idVendor=046d\n"
    "A: idProduct=c077\n"
    "A: bConfigurationValue=1\n"
    "A: bNumConfigurations=1\n"
    "H: descriptors=12010002000000086D0477C0000100000001"
    "09021200010100A032"
    "090400000003010200\n";

class LibusbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the preload library libusb would see this machine's real devices.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) GTEST_SKIP() << "needs umockdev-wrapper";
    testbed_ = umockdev_testbed_new();
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kScanner, &error)) << error->message;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kOtherDevice, &error)) << error->message;
  }
  void TearDown() override {
    backend_.reset();
    if (testbed_) g_object_unref(testbed_);
  }

  // The usbdevfs dialogue of bus 1, address 2; each record:
  // type endpoint status flags buffer_length actual_length error_count buffer.
  void Script(const std::string& records) {
    std::string path = dir_.Write("scanner.ioctl", "@DEV /dev/bus/usb/001/002 (usbdevfs)\n" + records);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_load_ioctl(testbed_, "/dev/bus/usb/001/002", path.c_str(), &error))
        << error->message;
  }

  std::unique_ptr<UsbDevice> Open() {
    backend_ = std::make_unique<LibusbBackend>();
    return backend_->Open("usb:001:002");
  }

  test::TempDir dir_;
  UMockdevTestbed* testbed_ = nullptr;
  std::unique_ptr<LibusbBackend> backend_;
};

TEST_F(LibusbBackendTest, DiscoversDescribedDevicesFilteredByIds) {
  backend_ = std::make_unique<LibusbBackend>();
  ASSERT_TRUE(backend_->Available());
  EXPECT_EQ(backend_->Enumerate(nullptr), (std::vector<std::string>{"usb:001:002", "usb:001:003"}));
  EXPECT_EQ(backend_->Enumerate([](DeviceIds id) { return id.vendorId == 0x1209 && id.productId == 0x0007; }),
            std::vector<std::string>{"usb:001:002"});
  EXPECT_TRUE(backend_->Handles("usb:001:002"));
  EXPECT_FALSE(backend_->Handles("usbip:127.0.0.1:3240/1-1"));
  EXPECT_EQ(backend_->Open("usb:001:009"), nullptr);
}

TEST_F(LibusbBackendTest, OpenClaimsTheScannerAndFindsItsEndpoints) {
  auto device = Open();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Path(), "usb:001:002");
  EXPECT_EQ(device->Ids().productId, 0x0007);
  auto endpoints = device->Endpoints();
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].address, 0x81);
  EXPECT_EQ(endpoints[0].maxPacketSize, 512);
  EXPECT_EQ(endpoints[1].address, 0x02);
  EXPECT_EQ(endpoints[2].type, EndpointType::Interrupt);
  EXPECT_EQ(endpoints[2].maxPacketSize, 8);
  EXPECT_EQ(endpoints[2].interval, 16);
}

TEST_F(LibusbBackendTest, CommandGoesOutOnBulkOutAndTheReplyComesBackOnBulkIn) {
  // A 10-byte INQUIRY block out; the device answers 3 of the 512 bytes asked for, then stalls.
  Script(
      "USBDEVFS_REAPURBNDELAY 0 3 2 0 0 10 10 0 12000000600000000000\n"
      " USBDEVFS_REAPURBNDELAY 0 3 129 0 0 512 3 0 0A0B0C\n"
      "  USBDEVFS_REAPURBNDELAY 0 3 129 -32 0 64 0 0 \n");
  auto device = Open();
  ASSERT_NE(device, nullptr);
  backend_.reset();  // the device keeps what it needs of the backend
  const Bytes command{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0};
  size_t written = 0;
  ASSERT_EQ(device->BulkWrite(command, written, 1000), UsbStatus::Ok);
  EXPECT_EQ(written, 10u);
  Bytes in(512);
  size_t received = 0;
  ASSERT_EQ(device->BulkRead(in, received, 1000), UsbStatus::Ok);
  ASSERT_EQ(received, 3u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{0x0A, 0x0B, 0x0C}));
  in.resize(64);
  EXPECT_EQ(device->BulkRead(in, received, 1000), UsbStatus::Stall);
}

TEST_F(LibusbBackendTest, InterruptReadCompletesThroughPolling) {
  Script("USBDEVFS_REAPURBNDELAY 0 1 131 0 0 8 8 0 0102000000000008\n");
  auto device = Open();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->SubmitInterruptRead(8), UsbStatus::Ok);
  EXPECT_EQ(device->SubmitInterruptRead(8), UsbStatus::Error);
  Bytes data;
  UsbStatus error = UsbStatus::Ok;
  InterruptState state;
  for (int i = 0; i < 1000000 && (state = device->PollInterruptRead(data, error)) == InterruptState::Pending;
       ++i)
    std::this_thread::yield();
  EXPECT_EQ(state, InterruptState::Done);
  EXPECT_EQ(data, (Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0x08}));
  EXPECT_EQ(device->PollInterruptRead(data, error), InterruptState::Idle);
}

// The closing device's cancel and event runs are held back, so libusb still holds the
// interrupt transfer when the device is gone; its completion comes with a later run.
TEST_F(LibusbBackendTest, TransferStillInFlightWhenTheDeviceClosesKeepsItsHandleUntilItComesBack) {
  Script("USBDEVFS_REAPURBNDELAY 0 1 131 0 0 8 8 0 0102000000000008\n");
  auto device = Open();
  ASSERT_NE(device, nullptr);
  static int cancels = 0;
  LibusbHooks held;
  held.cancelTransfer = [](libusb_transfer*) { return ++cancels, 0; };
  held.handleEvents = [](libusb_context*) { return 0; };
  SetLibusbHooks(held);
  ASSERT_EQ(device->SubmitInterruptRead(8), UsbStatus::Ok);
  {
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    const auto start = clock.Now();
    device.reset();
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(1000));  // the bounded wait, not forever
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(backend_->OrphanedDevices(), 1u);

  // The next events run delivers the completion: the callback finds what it writes
  // still there (ASan watches), and only then is the handle closed.
  SetLibusbHooks({});
  EXPECT_EQ(backend_->OrphanedDevices(), 0u);
  EXPECT_NE(backend_->Open("usb:001:002"), nullptr);  // claimable again
}

}  // namespace
}  // namespace trx9::usb
