// SPDX-License-Identifier: MIT
// Backend selection from the registry, the device manager's routing, and the parsing of
// configuration descriptors a device sends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.h"
#include "transport/usb/usb_device.h"
#include "transport/usb/usbip_client.h"

namespace trx9::usb {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a configuration descriptor from a 9-byte header and the given records, then patches the
// total length into byte 2. Only the low byte is written, so the whole must stay under 256 bytes:
// kIf0, kBulkIn512 and kIntIn8 give 9 + 9 + 7 + 7 = 32.
Bytes Config(std::initializer_list<Bytes> records) {
  Bytes out{9, 2, 0, 0, 1, 1, 0, 0xC0, 0};
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  out[2] = static_cast<uint8_t>(out.size());
  return out;
}
// In an interface record, bytes 2 and 3 are the interface number and the alternate setting, the
// two values that decide whether the endpoints after it count.
const Bytes kIf0{9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
const Bytes kIf0Alt1{9, 4, 0, 1, 1, 0xFF, 0, 0, 0};
const Bytes kIf1{9, 4, 1, 0, 1, 0xFF, 0, 0, 0};
// The packet size is little-endian, so 0x00, 0x02 is 0x0200 = 512. Bit 7 of the address marks an
// IN endpoint.
const Bytes kBulkIn512{7, 5, 0x81, 2, 0x00, 0x02, 0};
const Bytes kIntIn8{7, 5, 0x83, 3, 8, 0, 16};
const Bytes kOther{7, 5, 0x04, 2, 64, 0, 0};

// Each interface record switches collecting on or off for the endpoints behind it. In the second
// row kOther (0x04) follows alternate 1 and then interface 1 and is dropped both times, and the
// repeated kIf0 switches collecting on again for 0x83. A record of length zero gives no way to
// step forward, so parsing ends there and keeps what it has.
TEST(ParseInterfaceEndpointsTest, TakesInterfaceZeroAlternateZeroAndSurvivesBadRecords) {
  struct Case {
    const char* name;
    Bytes config;
    std::vector<uint8_t> addresses;
  } cases[] = {
      {"plain", Config({kIf0, kBulkIn512, kIntIn8}), {0x81, 0x83}},
      {"other interfaces and alternates skipped",
       Config({kIf0, kBulkIn512, kIf0Alt1, kOther, kIf1, kOther, kIf0, kIntIn8}),
       {0x81, 0x83}},
      {"class-specific record between", Config({kIf0, Bytes{5, 0x24, 1, 2, 3}, kBulkIn512}), {0x81}},
      {"record running past the end",
       [] {
         // Dropping the last byte leaves kIntIn8 with 6 of the 7 bytes it claims, while the header
         // still announces 32. The parser has to check against the real size of the buffer.
         Bytes c = Config({kIf0, kBulkIn512, kIntIn8});
         c.pop_back();
         return c;
       }(),
       {0x81}},
      {"zero-length record", Config({kIf0, kBulkIn512, Bytes{0, 5, 0x82, 2, 0, 2, 0}, kIntIn8}), {0x81}},
      {"no interface record", Config({kBulkIn512}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> addresses;
    for (const Endpoint& e : ParseInterfaceEndpoints(c.config, 0)) addresses.push_back(e.address);
    EXPECT_EQ(addresses, c.addresses);
  }
  // The size field here is 0x1A00: bits 11 and 12 are set on top of 0x0200, and only the low 11
  // bits are the packet size.
  auto endpoints = ParseInterfaceEndpoints(Config({kIf0, Bytes{7, 5, 0x81, 2, 0x00, 0x1A, 0}, kIntIn8}), 0);
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].maxPacketSize, 0x200);  // high-bandwidth bits are not part of the size
  EXPECT_EQ(endpoints[1].type, EndpointType::Interrupt);
  EXPECT_EQ(endpoints[1].interval, 16);
}

// Entries are split at commas, and blanks around them do not matter. "bad" has no port and ":7"
// has no host, so both are skipped without disturbing the order of the rest.
TEST(CreateBackendsTest, LibusbFirstThenOneUsbipBackendPerRegistryServer) {
  struct Case {
    const char* servers;
    std::vector<std::string> usbipPaths;  // one per expected USB/IP backend, in order
  } cases[] = {
      {"127.0.0.1:3240", {"usbip:127.0.0.1:3240/1-1"}},
      {"10.0.0.5:4000, bad,host-b:3241,:7,[::1]:3242",
       {"usbip:10.0.0.5:4000/1-1", "usbip:host-b:3241/1-1", "usbip:[::1]:3242/1-1"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    auto backends = CreateBackends(c.servers);
    ASSERT_EQ(backends.size(), 1 + c.usbipPaths.size());
    EXPECT_TRUE(backends[0]->Handles("usb:001:004"));
    for (size_t i = 0; i < c.usbipPaths.size(); ++i) {
      EXPECT_TRUE(backends[i + 1]->Handles(c.usbipPaths[i])) << c.usbipPaths[i];
      EXPECT_FALSE(backends[i + 1]->Handles("usb:001:004"));
    }
  }
}

// Open records the path and returns null, so a test can see which backend was chosen without
// needing a device. Enumerate ignores the filter.
class FakeBackend : public UsbBackend {
 public:
  FakeBackend(std::string scheme, std::vector<std::string> paths) : scheme_(scheme), paths_(paths) {}
  std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>&) override { return paths_; }
  // rfind with position 0 is a starts-with test. The colon in the scheme matters: "usb:" does not
  // match "usbip:h:1/1-1", but "usb" would.
  bool Handles(const std::string& path) const override { return path.rfind(scheme_, 0) == 0; }
  std::unique_ptr<UsbDevice> Open(const std::string& path) override {
    opened.push_back(path);
    return nullptr;
  }
  std::vector<std::string> opened;

 private:
  std::string scheme_;
  std::vector<std::string> paths_;
};

TEST(UsbDeviceManagerTest, ListsBackendsInOrderAndOpensWithTheOneThatHandlesThePath) {
  auto usb = std::make_unique<FakeBackend>("usb:", std::vector<std::string>{"usb:001:002"});
  auto usbip =
      std::make_unique<FakeBackend>("usbip:", std::vector<std::string>{"usbip:h:1/1-1", "usbip:h:1/1-2"});
  // Ownership moves to the manager below, so these raw pointers are the only way left to look at
  // the fakes, and they hold only as long as the manager keeps its backends.
  FakeBackend* usbRaw = usb.get();
  FakeBackend* usbipRaw = usbip.get();
  std::vector<std::unique_ptr<UsbBackend>> backends;
  backends.push_back(std::move(usb));
  backends.push_back(std::move(usbip));
  UsbDeviceManager manager(std::move(backends));
  EXPECT_EQ(manager.Enumerate(nullptr),
            (std::vector<std::string>{"usb:001:002", "usbip:h:1/1-1", "usbip:h:1/1-2"}));
  // The first path belongs to the second backend alone; "scsi:0" matches neither prefix, so no
  // Open call may be recorded for it.
  manager.Open("usbip:h:1/1-2");
  manager.Open("scsi:0");
  EXPECT_TRUE(usbRaw->opened.empty());
  EXPECT_EQ(usbipRaw->opened, std::vector<std::string>{"usbip:h:1/1-2"});
}

}  // namespace
}  // namespace trx9::usb
