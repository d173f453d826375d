// SPDX-License-Identifier: MIT
// The USB device searches over a scripted set of devices, and the enumeration cursor.
#include <gtest/gtest.h>

#include <cstring>

#include "diag/status.h"
#include "transport/device_table.h"
#include "transport/usb_io.h"

namespace trx9 {
namespace {

using usb::DeviceIds;
using usb::UsbStatus;

// What one scripted device claims to be. Tests that leave bulkIn out get 512-byte packets.
struct FakeDeviceInfo {
  std::string path;
  DeviceIds ids;
  uint16_t bulkIn = 512;
};

// Can describe itself but not talk: bulk and interrupt transfers all fail. CUsbIO must therefore
// pick and open a device from its path, ids, descriptor and endpoints alone.
class FakeDevice : public usb::UsbDevice {
 public:
  explicit FakeDevice(FakeDeviceInfo info) : info_(std::move(info)) {}
  const std::string& Path() const override { return info_.path; }
  DeviceIds Ids() const override { return info_.ids; }
  // Answers just the device descriptor (type 1), 18 bytes long with the ids low byte first: vendor
  // 0x04B8 puts 0xB8 at offset 8 and 0x04 at 9. Other types stall, as on a real device that lacks
  // them.
  UsbStatus GetDescriptor(uint8_t type, uint8_t, uint16_t, uint16_t, std::vector<uint8_t>& out) override {
    if (type != 1) return UsbStatus::Stall;
    out.assign(18, 0);
    out[0] = 18;
    out[1] = 1;
    out[8] = info_.ids.vendorId & 0xFF;
    out[9] = info_.ids.vendorId >> 8;
    out[10] = info_.ids.productId & 0xFF;
    out[11] = info_.ids.productId >> 8;
    return UsbStatus::Ok;
  }
  std::vector<usb::Endpoint> Endpoints() const override {
    // Bit 0x80 of the address marks the direction, so 0x81 is the IN endpoint and 0x02 the OUT
    // endpoint.
    return {{0x81, usb::EndpointType::Bulk, info_.bulkIn, 0}, {0x02, usb::EndpointType::Bulk, 512, 0}};
  }
  UsbStatus BulkWrite(std::span<const uint8_t>, size_t& written, uint32_t) override {
    written = 0;
    return UsbStatus::Error;
  }
  UsbStatus BulkRead(std::span<uint8_t>, size_t& received, uint32_t) override {
    received = 0;
    return UsbStatus::Error;
  }
  UsbStatus SubmitInterruptRead(size_t) override { return UsbStatus::Error; }
  usb::InterruptState PollInterruptRead(std::vector<uint8_t>&, UsbStatus&) override {
    return usb::InterruptState::Failed;
  }

 private:
  FakeDeviceInfo info_;
};

// Serves the scripted list and notes every path it is asked to open. The note list belongs to the
// test and must outlive the backend.
class FakeBackend : public usb::UsbBackend {
 public:
  explicit FakeBackend(std::vector<FakeDeviceInfo> devices, std::vector<std::string>* opened)
      : devices_(std::move(devices)), opened_(opened) {}
  // Filters by ids and keeps the script's order, which the enumeration test relies on.
  std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>& wanted) override {
    std::vector<std::string> paths;
    for (const auto& d : devices_) {
      if (wanted(d.ids)) paths.push_back(d.path);
    }
    return paths;
  }
  bool Handles(const std::string&) const override { return true; }
  std::unique_ptr<usb::UsbDevice> Open(const std::string& path) override {
    // Noted before the lookup, so an attempt on an unknown path is recorded too; an empty list
    // proves that nothing was tried.
    opened_->push_back(path);
    for (const auto& d : devices_) {
      if (d.path == path) return std::make_unique<FakeDevice>(d);
    }
    return nullptr;
  }

 private:
  std::vector<FakeDeviceInfo> devices_;
  std::vector<std::string>* opened_;
};

std::unique_ptr<usb::UsbDeviceManager> Manager(std::vector<FakeDeviceInfo> devices, std::vector<std::string>* opened) {
  std::vector<std::unique_ptr<usb::UsbBackend>> backends;
  backends.push_back(std::make_unique<FakeBackend>(std::move(devices), opened));
  return std::make_unique<usb::UsbDeviceManager>(std::move(backends));
}

class DeviceSearchTest : public ::testing::Test {
 protected:
  // A successful search leaves the current row pointing into a table local to the test, so the
  // pointer is cleared before it could be used after that table is gone.
  ~DeviceSearchTest() override { SetCurrentDeviceConfig(nullptr); }
  std::vector<std::string> opened_;
};

TEST_F(DeviceSearchTest, AnyProductRowMatchesByPathButIsSkippedByVendorProduct) {
  // Product 0xFFFF in a row stands for any product, so 0x0123 matches through the path search.
  const DeviceConfig table[] = {{0x04B8, 0xFFFF, 128, 0x20}, kTerminatorRow};
  auto io = std::make_unique<CUsbIO>(table, Manager({{"usb:1:5", {0x04B8, 0x0123}}}, &opened_));
  EXPECT_EQ(CurrentDeviceConfig(), &table[0]);
  EXPECT_EQ(io->FoundProductId, 0xFFFF);  // the row's product id
  EXPECT_STREQ(io->DevicePath, "usb:1:5");

  // A device the path search cannot see (no "usb" path) is found by its ids only with an exact row.
  SetLastStatus(0);
  opened_.clear();
  // The wildcard row does not take part in the search by ids, so no row is left for this device
  // and the constructor throws without opening it.
  EXPECT_THROW(CUsbIO(table, Manager({{"other:7", {0x04B8, 0x0123}}}, &opened_)), DriverError);
  EXPECT_TRUE(opened_.empty());
  // The first row is passed over and the second, which names product 0x0123, is taken.
  const DeviceConfig exact[] = {{0x04B8, 0xFFFF, 128, 0}, {0x04B8, 0x0123, 64, 0x01}, kTerminatorRow};
  auto byIds = std::make_unique<CUsbIO>(exact, Manager({{"other:7", {0x04B8, 0x0123}, 64}}, &opened_));
  EXPECT_EQ(CurrentDeviceConfig(), &exact[1]);
  EXPECT_STREQ(byIds->InterfaceName, "USB");
}

TEST_F(DeviceSearchTest, FirstTableRowWinsForADevice) {
  // Device 0x0001 fits both rows, the first exactly and the second as a wildcard; table order
  // decides.
  const DeviceConfig table[] = {{0x1209, 0x0001, 1, 0}, {0x1209, 0xFFFF, 2, 0}, kTerminatorRow};
  CUsbIO io(table, Manager({{"usb:1:2", {0x1209, 0x0001}}}, &opened_));
  EXPECT_EQ(CurrentDeviceConfig(), &table[0]);
}

TEST_F(DeviceSearchTest, TerminatorFirstFindsNothingAndOpensNothing) {
  const DeviceConfig table[] = {kTerminatorRow};
  SetLastStatus(0);
  try {
    CUsbIO io(table, Manager({{"usb:1:2", {0x1209, 0x0001}}}, &opened_));
    FAIL();
  } catch (const DriverError& e) {
    EXPECT_NE(e.code, 0u);
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(CurrentDeviceConfig(), nullptr);
}

TEST_F(DeviceSearchTest, EnumerationOffersSixteenPathsThenNoneOnceThenStartsOver) {
  std::vector<FakeDeviceInfo> many;
  // Twenty devices, four more than one round offers, so the limit and not the end of the list
  // stops it.
  for (int i = 0; i < 20; ++i) many.push_back({"usb:1:" + std::to_string(i), {0x1209, 0x0001}});
  auto manager = Manager(many, &opened_);
  CStiIO sti(manager.get(), [](DeviceIds) { return true; });
  // A round is sixteen paths, 0 to 15, then one null. The second round begins at path 0 again, so
  // paths 16 to 19 do not appear in either.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 16; ++i) {
      const char* path = sti.NextDevicePath();
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::string(path), "usb:1:" + std::to_string(i));
    }
    EXPECT_EQ(sti.NextDevicePath(), nullptr);
  }
}

}  // namespace
}  // namespace trx9
