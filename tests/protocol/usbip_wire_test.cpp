// SPDX-License-Identifier: MIT
// The USB/IP byte layout, against the field tables of the kernel's protocol description.
#include <gtest/gtest.h>

#include "protocol/usbip_wire.h"

namespace trx9::protocol::usbip {
namespace {

using Bytes = std::vector<uint8_t>;

// Twelve big-endian words: the 48-byte URB header as the protocol tables list it.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  // The most significant byte goes first and each cast keeps the low eight bits, so 0x00010002
  // becomes 00 01 00 02.
  for (uint32_t w : words)
    out.insert(out.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
  return out;
}

TEST(UsbipWireTest, UrbHeadersUseTheDocumentedLayout) {
  UrbHeader submit;
  submit.command = kCmdSubmit;
  submit.seqnum = 0x10;
  submit.devid = 0x00010002;
  submit.direction = kDirIn;
  submit.ep = 3;
  submit.transferFlags = 0x200;
  submit.transferBufferLength = 64;
  submit.startFrame = 0;
  submit.numberOfPackets = kNoIsoPackets;
  submit.interval = 16;
  // This is a standard GET_DESCRIPTOR request for string 2 in US English. The setup packet fills
  // the last 8 of the 48 header bytes.
  submit.setup = EncodeSetup({0x80, 6, 0x0302, 0x0409, 0x00FF});

  UrbHeader ret;
  ret.command = kRetSubmit;
  ret.seqnum = 0x10;
  // Negative statuses travel as two's complement: -32 is 0xFFFFFFE0, and -104 below is 0xFFFFFF98.
  ret.status = -32;
  ret.actualLength = 5;
  ret.numberOfPackets = kNoIsoPackets;
  ret.errorCount = 0;

  UrbHeader unlink;
  unlink.command = kCmdUnlink;
  unlink.seqnum = 0x11;
  unlink.devid = 0x00010002;
  // The request to cancel is named here, while seqnum numbers the unlink itself. It travels in the
  // sixth word, which holds the transfer flags in a submit and the status in a reply, so the
  // command decides how that word is read.
  unlink.unlinkSeqnum = 0x10;

  UrbHeader retUnlink;
  retUnlink.command = kRetUnlink;
  retUnlink.seqnum = 0x11;
  retUnlink.status = -104;

  struct Case {
    const char* name;
    UrbHeader header;
    Bytes bytes;
  } cases[] = {
      {"CMD_SUBMIT", submit,
       [] {
         // Ten words make 40 bytes, and the setup packet completes the 48.
         Bytes b = Words({1, 0x10, 0x00010002, 1, 3, 0x200, 64, 0, 0xFFFFFFFF, 16});
         b.insert(b.end(), {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00});  // setup: little-endian
         return b;
       }()},
      {"RET_SUBMIT", ret, Words({3, 0x10, 0, 0, 0, 0xFFFFFFE0, 5, 0, 0xFFFFFFFF, 0, 0, 0})},
      {"CMD_UNLINK", unlink, Words({2, 0x11, 0x00010002, 0, 0, 0x10, 0, 0, 0, 0, 0, 0})},
      {"RET_UNLINK", retUnlink, Words({4, 0x11, 0, 0, 0, 0xFFFFFF98, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeUrbHeader(c.header);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
    auto decoded = DecodeUrbHeader(std::span<const uint8_t, kUrbHeaderSize>(c.bytes.data(), kUrbHeaderSize));
    ASSERT_TRUE(decoded);
    // Encoding the decoded header again compares every byte at once, so a field lost in decoding
    // shows as a difference.
    EXPECT_EQ(EncodeUrbHeader(*decoded), encoded);
  }
  SetupPacket setup = DecodeSetup(submit.setup);
  EXPECT_EQ(setup.wValue, 0x0302);
  EXPECT_EQ(setup.wIndex, 0x0409);
  EXPECT_EQ(setup.wLength, 0x00FF);

  // Command 5 is none of the four known ones, so decoding must return nothing.
  Bytes unknown = Words({5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(DecodeUrbHeader(std::span<const uint8_t, kUrbHeaderSize>(unknown.data(), kUrbHeaderSize)));
}

TEST(UsbipWireTest, DeviceRecordStringsAreBoundedAndNulTerminated) {
  DeviceRecord d;
  // Both strings are longer than their fields of 256 and 32 bytes. The encoder has to cut them to
  // 255 and 31 characters to leave room for the NUL.
  d.path = std::string(300, 'p');
  d.busId = std::string(40, 'b');
  d.busnum = 1;
  d.devnum = 2;
  d.idVendor = 0x1209;
  auto bytes = EncodeDevice(d);
  EXPECT_EQ(bytes[255], 0);
  EXPECT_EQ(bytes[256 + 31], 0);
  // The strings fill bytes 0 to 287, so busnum starts at 288 and devnum at 292.
  EXPECT_EQ(Bytes(bytes.begin() + 288, bytes.begin() + 296), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(Bytes(bytes.begin() + 300, bytes.begin() + 302), (Bytes{0x12, 0x09}));
  DeviceRecord back = DecodeDevice(bytes);
  EXPECT_EQ(back.path, std::string(255, 'p'));
  EXPECT_EQ(back.busId, std::string(31, 'b'));

  // A peer's record without any NUL still decodes to bounded strings.
  std::array<uint8_t, kDeviceRecordSize> raw;
  raw.fill('x');
  DeviceRecord garbage = DecodeDevice(raw);
  // With no NUL the field size is the only stop, so a decoded string can be one character longer
  // than the encoder would write.
  EXPECT_EQ(garbage.path.size(), kPathSize);
  EXPECT_EQ(garbage.busId.size(), kBusIdSize);
}

}  // namespace
}  // namespace trx9::protocol::usbip
