// SPDX-License-Identifier: MIT
// CStiIO: the transports that reach the scanner as a system device. It enumerates the
// candidate device paths (at most 16 per enumeration) for the searches of the derived
// transports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/io_interface.h"
#include "transport/usb/usb_device.h"

namespace trx9 {

class CStiIO : public CIOInterface {
 public:
  static constexpr int kMaxPaths = 16;
  static constexpr int kPathBytes = 260;

  // `wanted` chooses the devices worth listing (USB/IP servers are asked for their lists,
  // nothing is imported).
  CStiIO(usb::UsbDeviceManager* devices, std::function<bool(usb::DeviceIds)> wanted);
  // Paths from another source: the SCSI devices.
  explicit CStiIO(std::function<std::vector<std::string>()> listPaths);
  ~CStiIO() override;

  // The next device path, or null once after the last one; the call after that starts a
  // fresh enumeration.
  const char* NextDevicePath();

  int32_t EnumCursor = -1;

 protected:
  usb::UsbDeviceManager* devices_;

 private:
  std::function<std::vector<std::string>()> listPaths_;
  // 16 records of a 4-byte size word and a NUL-terminated path; size 0 ends the list.
  std::unique_ptr<char[]> EnumList;
};

}  // namespace trx9
