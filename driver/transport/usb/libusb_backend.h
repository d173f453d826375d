// The libusb-1.0 backend: scanners attached to this machine.
#pragma once

#include "usb_device.h"

struct libusb_context;

namespace trx9::usb {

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

 private:
  std::shared_ptr<libusb_context> context_;
};

// The one mapping from a libusb error code (enum libusb_error) to UsbStatus.
UsbStatus FromLibusbError(int error);

}  // namespace trx9::usb
