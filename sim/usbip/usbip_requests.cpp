// SPDX-License-Identifier: MIT
#include "usbip_requests.h"

#include <algorithm>

namespace trx9::sim {
namespace {

namespace wire = trx9::protocol::usbip;

constexpr uint8_t kReqGetStatus = 0;
constexpr uint8_t kReqClearFeature = 1;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kReqSetInterface = 11;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kLangEnUs = 0x0409;
// More packet descriptors than any isochronous URB carries: the client is not in step.
constexpr int32_t kMaxIsoPackets = 1024;
// With at most kMaxIsoPackets descriptors accepted, the buffer for them stays within 1024 * 16 =
// 16384 bytes.
constexpr size_t kIsoDescriptorSize = 16;

// USB descriptors are little-endian whatever the host's byte order: 0x0200 is appended as 00 02.
void Append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The leading 18 is the descriptor's own length and must match what is appended: 2 + 2 + 4 + 6 + 3
// + 1.
std::vector<uint8_t> DeviceDescriptor(const DeviceDescription& d) {
  std::vector<uint8_t> out{18, kDescDevice};
  Append16(out, d.bcdUsb);
  out.insert(out.end(), {0, 0, 0, 64});  // class at interface level; ep0 max packet 64
  Append16(out, d.vendorId);
  Append16(out, d.productId);
  Append16(out, d.bcdDevice);
  // String indexes, which ControlReply maps back to the same three texts; 0 says there is no
  // string, so a host has no index to ask for that would stall.
  out.push_back(d.manufacturer.empty() ? 0 : 1);
  out.push_back(d.product.empty() ? 0 : 2);
  out.push_back(d.serial.empty() ? 0 : 3);
  out.push_back(1);
  return out;
}

std::vector<uint8_t> ConfigurationDescriptor(const DeviceDescription& d) {
  // USB allows 15 IN and 15 OUT endpoints besides endpoint 0; the cap also keeps the count within
  // its single byte below.
  const size_t endpoints = std::min<size_t>(d.endpoints.size(), 30);
  std::vector<uint8_t> out{9, kDescConfiguration};
  // Total length of the configuration, interface and endpoint descriptors together: two endpoints
  // give 9 + 9 + 14 = 32. A host may read just the first 9 bytes to learn how much to ask for.
  Append16(out, static_cast<uint16_t>(9 + 9 + 7 * endpoints));
  out.insert(out.end(), {1, 1, 0, 0xC0, 0});  // one interface, value 1, self-powered
  out.insert(out.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints), d.interfaceClass, 0, 0, 0});
  for (size_t i = 0; i < endpoints; ++i) {
    const EndpointDescription& e = d.endpoints[i];
    out.insert(out.end(), {7, 5, e.address, e.attributes});
    Append16(out, e.maxPacketSize);
    out.push_back(e.interval);
  }
  return out;
}

// UTF-16LE of an ASCII text; other bytes become '?'. A descriptor holds at most 126 characters.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  // The length byte sets the limit: 126 characters make 2 + 252 = 254, while 127 would make 256
  // and wrap to 0.
  const size_t n = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * n), kDescString};
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative and pass the ASCII test without
    // this cast.
    auto c = static_cast<unsigned char>(text[i]);
    Append16(out, c < 0x80 ? c : '?');
  }
  return out;
}

}  // namespace

std::span<uint8_t> OpRequest::Next() {
  switch (part_) {
    case Part::Header:
      // The header borrows the front of the bus id buffer, so it must not be longer than
      // kBusIdSize. Took() decodes it before the bus id overwrites it.
      return std::span<uint8_t>(piece_).first(wire::kOpHeaderSize);
    case Part::BusId:
      return piece_;
    case Part::Done:
      break;
  }
  return {};
}

// The version is not checked: older clients send other ones for the same requests.
bool OpRequest::Took() {
  switch (part_) {
    case Part::Header: {
      const wire::OpHeader op =
          wire::DecodeOpHeader(std::span<const uint8_t>(piece_).first<wire::kOpHeaderSize>());
      if (op.code == wire::kOpReqDevlist) {
        // A listing request has no body, so Next() now returns an empty span and the caller's read
        // loop ends.
        kind_ = Kind::Devlist;
        part_ = Part::Done;
        return true;
      }
      if (op.code != wire::kOpReqImport) return false;
      kind_ = Kind::Import;
      part_ = Part::BusId;
      return true;
    }
    case Part::BusId:
      busId_ = wire::DecodeImportBusId(piece_);
      part_ = Part::Done;
      return true;
    case Part::Done:
      break;
  }
  return false;
}

std::span<uint8_t> UrbCommands::Next() {
  switch (part_) {
    case Part::Header:
      return bytes_;
    case Part::Out:
      return out_;
    case Part::Iso:
      return iso_;
  }
  return {};
}

// A finished OUT body or descriptor block moves on from its own state; just a header falls through
// to the decoding below. Where no further piece is due, part_ is left at Header, ready for the
// next command.
UrbCommands::Step UrbCommands::Took() {
  switch (part_) {
    case Part::Out:
      return AfterOut();
    case Part::Iso:
      part_ = Part::Header;
      return Step::Iso;
    case Part::Header:
      break;
  }
  auto header = wire::DecodeUrbHeader(bytes_);
  if (!header) return Step::Broken;
  header_ = *header;
  // Drops the previous command's data, which Out() would otherwise still show for an IN or
  // zero-length request.
  out_.clear();
  if (header_.command == wire::kCmdUnlink) return Step::Unlink;
  // A negative length has to be refused here, before the conversion to size_t below turns it into
  // a huge one.
  if (header_.command != wire::kCmdSubmit || header_.transferBufferLength < 0 ||
      header_.numberOfPackets > kMaxIsoPackets)
    return Step::Broken;
  // Nothing this long is buffered.
  if (header_.transferBufferLength > maxTransferLength_) return Step::TooLong;
  // For an IN request the length is only what the client will accept; no data follows its header.
  if (header_.direction == wire::kDirOut && header_.transferBufferLength > 0) {
    out_.resize(static_cast<size_t>(header_.transferBufferLength));
    part_ = Part::Out;
    return Step::Read;
  }
  return AfterOut();
}

UrbCommands::Step UrbCommands::AfterOut() {
  // Set first so that a plain submit leaves the next read at a header; only a request with packet
  // descriptors overrides it.
  part_ = Part::Header;
  if (!wire::HasIsoPackets(header_)) return Step::Submit;
  iso_.resize(static_cast<size_t>(header_.numberOfPackets) * kIsoDescriptorSize);
  part_ = Part::Iso;
  return Step::Read;
}

// The type bits, recipient and direction in bmRequestType must all fit the request, or it stalls.
// For example, bmRequestType 0x80, bRequest 6 and wValue 0x0302 ask for descriptor type 3, index
// 2: the product string.
std::optional<std::vector<uint8_t>> ControlReply(const DeviceDescription& d, const wire::UrbHeader& h) {
  const wire::SetupPacket s = wire::DecodeSetup(h.setup);
  const bool standard = (s.bmRequestType & 0x60) == 0;
  const uint8_t recipient = s.bmRequestType & 0x1F;
  const bool in = (s.bmRequestType & 0x80) != 0;
  std::optional<std::vector<uint8_t>> reply;  // nullopt = stall

  if (standard && in && s.bRequest == kReqGetDescriptor && recipient == 0) {
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    if (type == kDescDevice && index == 0) {
      reply = DeviceDescriptor(d);
    } else if (type == kDescConfiguration && index == 0) {
      reply = ConfigurationDescriptor(d);
    } else if (type == kDescString && index == 0) {
      reply = std::vector<uint8_t>{4, kDescString, kLangEnUs & 0xFF, kLangEnUs >> 8};
    } else if (type == kDescString && index >= 1 && index <= 3) {
      const std::string& text = index == 1 ? d.manufacturer : index == 2 ? d.product : d.serial;
      if (!text.empty()) reply = StringDescriptor(text);
    }
  } else if (standard && !in && s.bRequest == kReqSetConfiguration && recipient == 0 && s.wValue <= 1) {
    // An empty reply is a success without data, unlike nullopt. Value 0 (unconfigured) and 1 are
    // accepted, but the choice is not stored.
    reply = std::vector<uint8_t>{};
  } else if (standard && !in && s.bRequest == kReqSetInterface && recipient == 1 && s.wIndex == 0 &&
             s.wValue == 0) {
    reply = std::vector<uint8_t>{};
  } else if (standard && !in && s.bRequest == kReqClearFeature && recipient == 2 &&
             s.wValue == kFeatureEndpointHalt) {
    reply = std::vector<uint8_t>{};
  } else if (standard && in && s.bRequest == kReqGetStatus && recipient <= 2) {
    // Two status bytes; bit 0 for the device agrees with the self-powered attribute 0xC0 in
    // ConfigurationDescriptor.
    reply = std::vector<uint8_t>{static_cast<uint8_t>(recipient == 0 ? 1 : 0), 0};  // self-powered
  }
  if (!reply) return reply;
  // The smaller of the setup packet's and the URB's length wins, a negative one counting as 0. A
  // 32-byte configuration asked for with wLength 9 is cut to 9 bytes that still announce 32.
  const size_t limit = std::min<size_t>(s.wLength, static_cast<size_t>(std::max(h.transferBufferLength, 0)));
  if (reply->size() > limit) reply->resize(limit);
  return reply;
}

wire::DeviceRecord MakeRecord(const DeviceDescription& d, size_t index) {
  // Numbered from one, so index 0 is "1-1". ServeImport builds the same text to find the device,
  // so both must change together.
  const std::string n = std::to_string(index + 1);
  wire::DeviceRecord r;
  r.path = "/sys/devices/platform/trx9-sim/usb1/1-" + n;
  r.busId = "1-" + n;
  r.busnum = 1;
  r.devnum = static_cast<uint32_t>(index + 1);
  r.speed = d.speed;
  r.idVendor = d.vendorId;
  r.idProduct = d.productId;
  r.bcdDevice = d.bcdDevice;
  // These values repeat what DeviceDescriptor and ConfigurationDescriptor report and must be kept
  // in step with them.
  r.bConfigurationValue = 1;
  r.bNumConfigurations = 1;
  r.bNumInterfaces = 1;
  r.interfaces.push_back(wire::InterfaceRecord{d.interfaceClass, 0, 0});
  return r;
}

}  // namespace trx9::sim
