// SPDX-License-Identifier: MIT
// The narrow interface CUsbIO needs of a USB scanner, and the backends behind it
// (libusb for devices on this machine, a USB/IP client for devices exported over TCP).
//
// Contract, per operation:
// - Every operation may block, for at most its time-out (0 = no limit, as in libusb); none throws.
// - A disconnected device answers UsbStatus::NoDevice from then on, promptly.
// - BulkWrite/BulkRead report how many bytes actually moved. A short read (the device
//   ended the transfer early, including with a zero-length packet) is Ok with fewer bytes.
// - The interrupt read is asynchronous: SubmitInterruptRead starts one transfer and
//   returns at once; PollInterruptRead collects it without blocking. At most one
//   interrupt read is pending at a time (a second submit before the first is collected
//   answers Error). The destructor cancels it.
// - One thread at a time issues bulk transfers; the interrupt read may be polled from
//   another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trx9::usb {

enum class UsbStatus {
  Ok,
  Timeout,
  Stall,     // endpoint halted
  NoDevice,  // gone: unplugged, server closed the connection
  Error,     // any other failure
};

const char* ToString(UsbStatus status);

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct Endpoint {
  uint8_t address = 0;  // bit 7 set = IN
  EndpointType type = EndpointType::Bulk;
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
};

struct DeviceIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

enum class InterruptState { Idle, Pending, Done, Failed };

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // "usb:BUS:ADDRESS" or "usbip:HOST:PORT/BUSID".
  virtual const std::string& Path() const = 0;
  virtual DeviceIds Ids() const = 0;
  // GET_DESCRIPTOR through the default control pipe (type 1 device, 2 configuration,
  // 3 string). The raw descriptor bytes, at most maxLength of them.
  virtual UsbStatus GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, uint16_t maxLength,
                                  std::vector<uint8_t>& out) = 0;
  // Endpoints of the claimed interface.
  virtual std::vector<Endpoint> Endpoints() const = 0;

  virtual UsbStatus BulkWrite(std::span<const uint8_t> data, size_t& written, uint32_t timeoutMs) = 0;
  virtual UsbStatus BulkRead(std::span<uint8_t> data, size_t& received, uint32_t timeoutMs) = 0;

  virtual UsbStatus SubmitInterruptRead(size_t length) = 0;
  // Done: `data` holds what arrived and the read is no longer pending. Pending: nothing
  // yet. Failed: the read ended with an error (status in `error`).
  virtual InterruptState PollInterruptRead(std::vector<uint8_t>& data, UsbStatus& error) = 0;
};

// Lists and opens devices of one kind. Thread-compatible.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // Device paths, in a stable order; `wanted` filters by ids before any device is
  // claimed (a USB/IP server's devices are listed, not imported).
  virtual std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>& wanted) = 0;
  virtual bool Handles(const std::string& path) const = 0;
  // Opens and claims the device; null when it cannot be opened.
  virtual std::unique_ptr<UsbDevice> Open(const std::string& path) = 0;
  // After an Open that answered null: the device is there but another program holds it
  // (a USB/IP server's busy answer, a busy claim), rather than missing or broken.
  virtual bool LastOpenBusy() const { return false; }
};

// Every backend, in search order: libusb first, then the USB/IP servers of `servers`
// (the registry string USBIP: comma-separated host:port; malformed entries are skipped).
std::vector<std::unique_ptr<UsbBackend>> CreateBackends(const std::string& servers);

// Enumerates all backends in order and opens by path with the backend that handles it.
// Thread-compatible.
class UsbDeviceManager {
 public:
  explicit UsbDeviceManager(const std::string& usbipServers);
  explicit UsbDeviceManager(std::vector<std::unique_ptr<UsbBackend>> backends);
  ~UsbDeviceManager();
  std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>& wanted);
  // `busy` (optional) tells, for a null answer, that another program holds the device.
  std::unique_ptr<UsbDevice> Open(const std::string& path, bool* busy = nullptr);

 private:
  std::vector<std::unique_ptr<UsbBackend>> backends_;
};

}  // namespace trx9::usb
