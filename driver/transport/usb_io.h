// SPDX-License-Identifier: MIT
// CUsbIO: the scanner over USB. The firmware expects a 10-byte command block on the
// bulk-out pipe, then the data phase, then one status byte on the bulk-in pipe; button
// events arrive on the interrupt pipe.
#pragma once

#include <memory>
#include <string>

#include "transport/device_table.h"
#include "transport/sti_io.h"

namespace trx9 {

class CUsbIO : public CStiIO {
 public:
  // Finds and opens a device of the table, or throws DriverError with LastStatus.
  CUsbIO(const DeviceConfig* table, std::unique_ptr<usb::UsbDeviceManager> devices);
  ~CUsbIO() override;

  uint32_t GetInterfaceType() override { return 1; }
  uint32_t ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                     uint32_t* delivered) override;
  uint32_t ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                      uint32_t length) override;
  uint32_t ExecuteNoData(const uint8_t* command, uint32_t commandLength) override;
  uint32_t BeginRead(uint8_t dataTypeCode, uint32_t length, uint8_t readType) override;
  uint32_t ReadData(uint8_t* buffer, uint32_t length) override;
  uint32_t EndRead() override;
  bool GetButtonStatus(uint8_t* record16) override;
  bool HasEventChannel() override { return true; }

  // Maximum packet size of the bulk-in (direction 1) or bulk-out pipe.
  uint32_t GetPacketSize(int direction, uint16_t& size);

  uint16_t FoundVendorId = 0;
  uint16_t FoundProductId = 0;
  char DevicePath[256] = {};

  // Transfers wait this long before the device counts as failed (the class driver's role).
  static constexpr uint32_t kTransferTimeoutMs = 60000;

 private:
  bool OpenByInterfacePath(const DeviceConfig* table);
  bool OpenByVendorProduct(uint16_t vendorId, uint16_t productId);
  uint32_t SendCommand(const uint8_t* command, uint32_t commandLength, bool logErrors);
  bool ReadStatusByte(uint32_t& error, bool noSense);
  bool RequestSense(uint32_t& error);
  void LogStrings(usb::UsbDevice& device, const std::vector<uint8_t>& descriptor);

  std::unique_ptr<usb::UsbDeviceManager> ownedDevices_;
  bool heldElsewhere_ = false;              // an open found a wanted device held by another program
  std::unique_ptr<usb::UsbDevice> device_;  // DeviceHandle: all command traffic
  bool EventPending = false;
};

// The factory the device search uses.
std::unique_ptr<CIOInterface> CreateUsbTransport(const DeviceConfig* table);

}  // namespace trx9
