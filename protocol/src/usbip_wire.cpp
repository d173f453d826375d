// SPDX-License-Identifier: MIT
#include "protocol/usbip_wire.h"

#include <algorithm>
#include <cstring>

namespace trx9::protocol::usbip {
namespace {

// Converts USB/IP messages between host structs and their fixed-size wire records. Integers travel
// big-endian through the Put and Get helpers and text as NUL-padded fields, while the USB setup
// packet is little-endian and has its own pair of functions. The device-list reply is put together
// from the header, device and interface encoders. In a URB header the command decides what the
// bytes from offset 20 on mean, so the encoder's and decoder's switches must change together.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  // Widening to unsigned first keeps a top byte of 0x80 or more out of the sign bit of an int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
int32_t GetS32(const uint8_t* p) {
  return static_cast<int32_t>(Get32(p));
}
// The cast keeps the two's complement pattern, so a status of -32 travels as FF FF FF E0 and
// GetS32 gives -32 back.
void PutS32(uint8_t* p, int32_t v) {
  Put32(p, static_cast<uint32_t>(v));
}

// A NUL-padded fixed field; one byte always stays NUL.
void PutString(uint8_t* p, size_t field, const std::string& text) {
  std::memset(p, 0, field);
  // Longer text is cut without notice: 40 characters in a 32-byte field become 31. `field` must be
  // at least 1, since field - 1 would wrap at 0.
  std::memcpy(p, text.data(), std::min(text.size(), field - 1));
}
std::string GetString(const uint8_t* p, size_t field) {
  // With no NUL in the field, the search stops at its end and the whole field is the text.
  const uint8_t* end = std::find(p, p + field, 0);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
}

}  // namespace

std::array<uint8_t, kOpHeaderSize> EncodeOpHeader(const OpHeader& header) {
  std::array<uint8_t, kOpHeaderSize> out{};
  Put16(&out[0], header.version);
  Put16(&out[2], header.code);
  Put32(&out[4], header.status);
  return out;
}

OpHeader DecodeOpHeader(std::span<const uint8_t, kOpHeaderSize> bytes) {
  return OpHeader{Get16(&bytes[0]), Get16(&bytes[2]), Get32(&bytes[4])};
}

// The two text fields fill bytes 0 to 287 and the numbers follow without gaps up to byte 311. The
// interfaces themselves are not part of this record; EncodeDevlistReply appends them.
std::array<uint8_t, kDeviceRecordSize> EncodeDevice(const DeviceRecord& d) {
  std::array<uint8_t, kDeviceRecordSize> out{};
  uint8_t* p = out.data();
  PutString(p, kPathSize, d.path);
  PutString(p + 256, kBusIdSize, d.busId);
  Put32(p + 288, d.busnum);
  Put32(p + 292, d.devnum);
  Put32(p + 296, d.speed);
  Put16(p + 300, d.idVendor);
  Put16(p + 302, d.idProduct);
  Put16(p + 304, d.bcdDevice);
  p[306] = d.bDeviceClass;
  p[307] = d.bDeviceSubClass;
  p[308] = d.bDeviceProtocol;
  p[309] = d.bConfigurationValue;
  p[310] = d.bNumConfigurations;
  p[311] = d.bNumInterfaces;
  return out;
}

// Fills in bNumInterfaces but not the interface list: in a device-list reply those records come
// after this one and are decoded separately with DecodeInterface.
DeviceRecord DecodeDevice(std::span<const uint8_t, kDeviceRecordSize> bytes) {
  const uint8_t* p = bytes.data();
  DeviceRecord d;
  d.path = GetString(p, kPathSize);
  d.busId = GetString(p + 256, kBusIdSize);
  d.busnum = Get32(p + 288);
  d.devnum = Get32(p + 292);
  d.speed = Get32(p + 296);
  d.idVendor = Get16(p + 300);
  d.idProduct = Get16(p + 302);
  d.bcdDevice = Get16(p + 304);
  d.bDeviceClass = p[306];
  d.bDeviceSubClass = p[307];
  d.bDeviceProtocol = p[308];
  d.bConfigurationValue = p[309];
  d.bNumConfigurations = p[310];
  d.bNumInterfaces = p[311];
  return d;
}

std::array<uint8_t, kInterfaceRecordSize> EncodeInterface(const InterfaceRecord& r) {
  // The fourth byte is padding, which DecodeInterface ignores.
  return {r.interfaceClass, r.interfaceSubClass, r.interfaceProtocol, 0};
}

InterfaceRecord DecodeInterface(std::span<const uint8_t, kInterfaceRecordSize> bytes) {
  return InterfaceRecord{bytes[0], bytes[1], bytes[2]};
}

std::vector<uint8_t> EncodeDevlistReply(const std::vector<DeviceRecord>& devices) {
  std::vector<uint8_t> out;
  auto header = EncodeOpHeader(OpHeader{kVersion, kOpRepDevlist, kStatusOk});
  out.insert(out.end(), header.begin(), header.end());
  uint8_t count[4];
  // The count precedes the records so that the reader knows how many to expect; an empty list is
  // just the header and a zero count.
  Put32(count, static_cast<uint32_t>(devices.size()));
  out.insert(out.end(), count, count + 4);
  for (const DeviceRecord& d : devices) {
    // The reader takes bNumInterfaces records, so the two must agree on the wire.
    DeviceRecord copy = d;
    // The count has one byte on the wire. Without the limit, 256 interfaces would be cast to 0;
    // with it, the first 255 are sent and the loop below stops at the same number.
    copy.bNumInterfaces = static_cast<uint8_t>(std::min<size_t>(d.interfaces.size(), 255));
    auto record = EncodeDevice(copy);
    out.insert(out.end(), record.begin(), record.end());
    for (size_t i = 0; i < copy.bNumInterfaces; ++i) {
      auto intf = EncodeInterface(d.interfaces[i]);
      out.insert(out.end(), intf.begin(), intf.end());
    }
  }
  return out;
}

std::array<uint8_t, kImportRequestSize> EncodeImportRequest(const std::string& busId) {
  std::array<uint8_t, kImportRequestSize> out{};
  auto header = EncodeOpHeader(OpHeader{kVersion, kOpReqImport, kStatusOk});
  std::copy(header.begin(), header.end(), out.begin());
  PutString(out.data() + kOpHeaderSize, kBusIdSize, busId);
  return out;
}

// Takes only the bus id field, the part of an import request after the operation header.
std::string DecodeImportBusId(std::span<const uint8_t, kBusIdSize> bytes) {
  return GetString(bytes.data(), kBusIdSize);
}

std::array<uint8_t, kUrbHeaderSize> EncodeUrbHeader(const UrbHeader& h) {
  std::array<uint8_t, kUrbHeaderSize> out{};
  uint8_t* p = out.data();
  Put32(p + 0, h.command);
  Put32(p + 4, h.seqnum);
  Put32(p + 8, h.devid);
  Put32(p + 12, h.direction);
  Put32(p + 16, h.ep);
  // The five words above are common to all commands. An unknown command still yields a header,
  // with zeros from byte 20 on, whereas DecodeUrbHeader refuses it.
  switch (h.command) {
    case kCmdSubmit:
      Put32(p + 20, h.transferFlags);
      PutS32(p + 24, h.transferBufferLength);
      PutS32(p + 28, h.startFrame);
      PutS32(p + 32, h.numberOfPackets);
      PutS32(p + 36, h.interval);
      // Copied byte for byte: the big-endian helpers would swap the packet's little-endian fields.
      std::copy(h.setup.begin(), h.setup.end(), p + 40);
      break;
    case kRetSubmit:
      PutS32(p + 20, h.status);
      PutS32(p + 24, h.actualLength);
      PutS32(p + 28, h.startFrame);
      PutS32(p + 32, h.numberOfPackets);
      PutS32(p + 36, h.errorCount);
      break;
    case kCmdUnlink:
      // `seqnum` numbers the unlink request itself; this one names the submitted request to be
      // cancelled.
      Put32(p + 20, h.unlinkSeqnum);
      break;
    case kRetUnlink:
      PutS32(p + 20, h.status);
      break;
    default:
      break;
  }
  return out;
}

std::optional<UrbHeader> DecodeUrbHeader(std::span<const uint8_t, kUrbHeaderSize> bytes) {
  const uint8_t* p = bytes.data();
  UrbHeader h;
  h.command = Get32(p + 0);
  h.seqnum = Get32(p + 4);
  h.devid = Get32(p + 8);
  h.direction = Get32(p + 12);
  h.ep = Get32(p + 16);
  switch (h.command) {
    case kCmdSubmit:
      h.transferFlags = Get32(p + 20);
      h.transferBufferLength = GetS32(p + 24);
      h.startFrame = GetS32(p + 28);
      h.numberOfPackets = GetS32(p + 32);
      h.interval = GetS32(p + 36);
      std::copy(p + 40, p + 48, h.setup.begin());
      break;
    case kRetSubmit:
      h.status = GetS32(p + 20);
      h.actualLength = GetS32(p + 24);
      h.startFrame = GetS32(p + 28);
      h.numberOfPackets = GetS32(p + 32);
      h.errorCount = GetS32(p + 36);
      break;
    case kCmdUnlink:
      h.unlinkSeqnum = Get32(p + 20);
      break;
    case kRetUnlink:
      h.status = GetS32(p + 20);
      break;
    default:
      // Without a known command the bytes from 20 on cannot be interpreted, so the fields already
      // read are discarded too.
      return std::nullopt;
  }
  return h;
}

// USB sends the low byte first, unlike the USB/IP headers: a wLength of 0x0112 goes out as 12 01.
std::array<uint8_t, 8> EncodeSetup(const SetupPacket& s) {
  return {s.bmRequestType,
          s.bRequest,
          static_cast<uint8_t>(s.wValue),
          static_cast<uint8_t>(s.wValue >> 8),
          static_cast<uint8_t>(s.wIndex),
          static_cast<uint8_t>(s.wIndex >> 8),
          static_cast<uint8_t>(s.wLength),
          static_cast<uint8_t>(s.wLength >> 8)};
}

SetupPacket DecodeSetup(const std::array<uint8_t, 8>& b) {
  return SetupPacket{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
                     static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
}

}  // namespace trx9::protocol::usbip
