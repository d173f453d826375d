// SPDX-License-Identifier: MIT
// The USB/IP wire format of the Linux kernel's USB/IP protocol: operation packets
// (OP_REQ/REP_DEVLIST, OP_REQ/REP_IMPORT) and the 48-byte URB headers (USBIP_CMD_SUBMIT,
// USBIP_RET_SUBMIT, USBIP_CMD_UNLINK, USBIP_RET_UNLINK). All fields are big-endian except
// the 8-byte control setup packet, which travels as the bus carries it (little-endian).
// Pure encoding and decoding: no I/O, no state; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trx9::protocol::usbip {

inline constexpr uint16_t kVersion = 0x0111;

inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

// OP status, as the kernel's usbip (ST_*): 0 ok; 1 not available (unknown bus id, or a
// server that does not tell why); 2 the device is busy, imported by another client.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusError = 1;
inline constexpr uint32_t kStatusDeviceBusy = 2;

inline constexpr size_t kOpHeaderSize = 8;
inline constexpr size_t kPathSize = 256;
inline constexpr size_t kBusIdSize = 32;
inline constexpr size_t kDeviceRecordSize = 312;
inline constexpr size_t kInterfaceRecordSize = 4;
inline constexpr size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;
inline constexpr size_t kUrbHeaderSize = 48;

// Errno values carried in URB status fields (negated).
inline constexpr int32_t kEpipe = 32;
inline constexpr int32_t kEconnreset = 104;

struct OpHeader {
  uint16_t version = kVersion;
  uint16_t code = 0;
  uint32_t status = kStatusOk;
};

struct InterfaceRecord {
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

// usbip_usb_device, plus the interface records that follow it in OP_REP_DEVLIST.
struct DeviceRecord {
  std::string path;   // at most 255 bytes travel
  std::string busId;  // at most 31 bytes travel
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bConfigurationValue = 0;
  uint8_t bNumConfigurations = 0;
  uint8_t bNumInterfaces = 0;
  std::vector<InterfaceRecord> interfaces;  // not part of the 312 bytes
};

// The 8-byte control setup packet, fields in host order.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// One URB header. Which fields travel depends on `command`:
// CMD_SUBMIT: transferFlags, transferBufferLength, startFrame, numberOfPackets, interval, setup.
// RET_SUBMIT: status, actualLength, startFrame, numberOfPackets, errorCount.
// CMD_UNLINK: unlinkSeqnum.   RET_UNLINK: status.
struct UrbHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;  // busnum << 16 | devnum
  uint32_t direction = kDirOut;
  uint32_t ep = 0;  // endpoint number, without the direction bit
  uint32_t transferFlags = 0;
  int32_t transferBufferLength = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  int32_t interval = 0;
  std::array<uint8_t, 8> setup{};
  int32_t status = 0;
  int32_t actualLength = 0;
  int32_t errorCount = 0;
  uint32_t unlinkSeqnum = 0;
};

// Not an isochronous transfer: the kernel sends 0xffffffff (older ones 0).
inline constexpr int32_t kNoIsoPackets = -1;
inline bool HasIsoPackets(const UrbHeader& h) {
  return h.numberOfPackets > 0;
}

std::array<uint8_t, kOpHeaderSize> EncodeOpHeader(const OpHeader& header);
OpHeader DecodeOpHeader(std::span<const uint8_t, kOpHeaderSize> bytes);

std::array<uint8_t, kDeviceRecordSize> EncodeDevice(const DeviceRecord& device);
// Strings end at the first NUL or at the field's end, whichever comes first.
DeviceRecord DecodeDevice(std::span<const uint8_t, kDeviceRecordSize> bytes);
std::array<uint8_t, kInterfaceRecordSize> EncodeInterface(const InterfaceRecord& record);
InterfaceRecord DecodeInterface(std::span<const uint8_t, kInterfaceRecordSize> bytes);

// A whole OP_REP_DEVLIST (header, count, records with their interfaces).
std::vector<uint8_t> EncodeDevlistReply(const std::vector<DeviceRecord>& devices);
// A whole OP_REQ_IMPORT; the bus id is cut to 31 bytes.
std::array<uint8_t, kImportRequestSize> EncodeImportRequest(const std::string& busId);
std::string DecodeImportBusId(std::span<const uint8_t, kBusIdSize> bytes);

std::array<uint8_t, kUrbHeaderSize> EncodeUrbHeader(const UrbHeader& header);
// nullopt when the command is none of the four.
std::optional<UrbHeader> DecodeUrbHeader(std::span<const uint8_t, kUrbHeaderSize> bytes);

std::array<uint8_t, 8> EncodeSetup(const SetupPacket& setup);
SetupPacket DecodeSetup(const std::array<uint8_t, 8>& bytes);

}  // namespace trx9::protocol::usbip
