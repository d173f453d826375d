// SPDX-License-Identifier: MIT
// What the USB/IP server needs of an emulated device. The firmware model implements it;
// the server owns the connection, the control pipe (descriptors, SET_CONFIGURATION,
// CLEAR_FEATURE) and the URB bookkeeping.
//
// Threading: the server calls BulkOut/SubmitIn/Cancel from its connection thread; the
// model may complete an IN request from any thread (a button press arrives from the
// control interface), and must complete each request exactly once unless it was cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace trx9::sim {

struct EndpointDescription {
  uint8_t address = 0;     // bit 7 set = IN
  uint8_t attributes = 2;  // 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 64;
  uint8_t interval = 0;
};

struct DeviceDescription {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  uint16_t bcdUsb = 0x0200;
  uint8_t speed = 3;  // USB/IP speed code: 2 full, 3 high
  std::string manufacturer;
  std::string product;
  std::string serial;
  uint8_t interfaceClass = 0xFF;
  std::vector<EndpointDescription> endpoints;  // of interface 0
};

// Status of a completed transfer, as USB/IP carries it (0 or a negative errno).
inline constexpr int kUrbOk = 0;
inline constexpr int kUrbStall = -32;  // -EPIPE
inline constexpr int kUrbError = -71;  // -EPROTO
// Not a USB status: tells the server to drop the connection (a simulated unplug).
inline constexpr int kUrbDisconnect = 1;

struct InResult {
  int status = kUrbOk;
  std::vector<uint8_t> data;  // at most the requested length
};

using InCompletion = std::function<void(InResult)>;

class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;
  virtual DeviceDescription Describe() const = 0;
  // A device was imported by a client (reset the transport state) or released.
  virtual void Attached() {}
  virtual void Detached() {}
  // A completed OUT transfer; returns its status (kUrbOk, kUrbStall, kUrbDisconnect ...).
  virtual int BulkOut(uint8_t endpoint, std::span<const uint8_t> data) = 0;
  // An IN request of at most `length` bytes, identified by `id`; completes now or later.
  virtual void SubmitIn(uint8_t endpoint, uint32_t length, uint32_t id, InCompletion done) = 0;
  // USBIP_CMD_UNLINK: true when the request was still pending (it will not complete).
  virtual bool CancelIn(uint32_t id) = 0;
};

}  // namespace trx9::sim
