// SPDX-License-Identifier: MIT
// The libusb-1.0 backend: scanners attached to this machine.
#pragma once

#include "usb_device.h"

struct libusb_context;
struct libusb_transfer;

namespace trx9::usb {

class LibusbContext;

// One libusb context, shared with the devices it opens so that they may outlive the
// backend. Thread-compatible. Without a usable USB subsystem (no /dev/bus/usb, a
// container) it lists nothing and opens nothing.
class LibusbBackend : public UsbBackend {
 public:
  LibusbBackend();
  ~LibusbBackend() override;
  LibusbBackend(const LibusbBackend&) = delete;
  LibusbBackend& operator=(const LibusbBackend&) = delete;

  bool Available() const { return context_ != nullptr; }
  // "usb:BUS:ADDRESS" with three-digit decimal numbers, as lsusb shows them.
  std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>& wanted) override;
  bool Handles(const std::string& path) const override;
  std::unique_ptr<UsbDevice> Open(const std::string& path) override;
  bool LastOpenBusy() const override { return lastOpenBusy_; }

  // Devices closed while libusb still held their interrupt transfer, whose handles wait
  // for it to come back (runs pending events first). For diagnostics and tests.
  size_t OrphanedDevices();

 private:
  std::shared_ptr<LibusbContext> context_;
  bool lastOpenBusy_ = false;
};

// Tests: stand-ins for libusb_cancel_transfer and for one non-blocking run of the
// context's events (null: libusb's own), so that a transfer can stay in flight past a
// closing device's wait. Set while no device is in use.
struct LibusbHooks {
  int (*cancelTransfer)(libusb_transfer*) = nullptr;
  int (*handleEvents)(libusb_context*) = nullptr;
};
void SetLibusbHooks(const LibusbHooks& hooks);

// The one mapping from a libusb error code (enum libusb_error) to UsbStatus.
UsbStatus FromLibusbError(int error);

}  // namespace trx9::usb
