// SPDX-License-Identifier: MIT
#include "transport/usb_io.h"

#include <strings.h>

#include <cstring>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "transport/command_block.h"

namespace trx9 {

namespace {

using usb::UsbStatus;

// The first row for these ids: an equal product id, or a row for any product of the vendor.
const DeviceConfig* MatchRow(const DeviceConfig* table, uint16_t vendorId, uint16_t productId) {
  // Both ids must equal kTerminatorId to end the table. The order of rows matters: a 0xFFFF row
  // placed ahead of an exact row of the same vendor hides it.
  for (const DeviceConfig* row = table; !(row->VendorId == kTerminatorId && row->ProductId == kTerminatorId);
       ++row) {
    if (row->VendorId == vendorId && (row->ProductId == productId || row->ProductId == 0xFFFF)) return row;
  }
  return nullptr;
}

// Converts a USB string descriptor for the log. Text starts at byte 2, after the length and type
// bytes, low byte first: 41 00 gives 'A'. Units from 0x80 up become '?', a zero unit ends the
// text, an odd last byte is ignored, and the result stops at 128 characters.
std::string Utf16Text(const std::vector<uint8_t>& descriptor) {
  std::string text;
  for (size_t i = 2; i + 1 < descriptor.size() && text.size() < 128; i += 2) {
    uint16_t c = static_cast<uint16_t>(descriptor[i] | descriptor[i + 1] << 8);
    if (c == 0) break;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

void SetSharedDeviceName(const char* path) {
  char* name = Shared().SharedDeviceName;
  std::strncpy(name, path, sizeof Shared().SharedDeviceName - 1);
  // strncpy writes no terminator when the path fills the buffer, so the last byte is set by hand.
  name[sizeof Shared().SharedDeviceName - 1] = '\0';
}

}  // namespace

// The base class is initialised before ownedDevices_, so it takes the raw pointer while `devices`
// still owns the manager; the move afterwards leaves the manager at the same address. The body
// first tries the paths the base class supplies, then searches row by row, and calls Raise() if
// neither opens a device.
CUsbIO::CUsbIO(const DeviceConfig* table, std::unique_ptr<usb::UsbDeviceManager> devices)
    : CStiIO(devices.get(),
             [table](usb::DeviceIds ids) { return MatchRow(table, ids.vendorId, ids.productId) != nullptr; }),
      ownedDevices_(std::move(devices)) {
  if (OpenByInterfacePath(table)) {
    SetLastStatus(0);
  } else {
    bool found = false;
    for (const DeviceConfig* row = table;
         !(row->VendorId == kTerminatorId && row->ProductId == kTerminatorId); ++row) {
      // A 0xFFFF row names no single product to search for, so only OpenByInterfacePath() can
      // match it.
      if (row->ProductId == 0xFFFF || row->VendorId == kScsiRowVendor) continue;
      if (OpenByVendorProduct(row->VendorId, row->ProductId)) {
        DebugPrint(1, "We find support device");
        LogDeviceConfiguration(*row);
        SetLastStatus(0);
        SetCurrentDeviceConfig(row);
        found = true;
        break;
      }
      // A row that opens breaks out above, so after a fruitless search this is the status left for
      // the checks below.
      SetLastStatus(status::kNoDevice);
    }
    // Found, but every one of them held by another program: not "no scanner".
    if (!found && heldElsewhere_) {
      DebugPrint(1, "CUsbIO: the scanner is in use by another program");
      SetLastStatus(status::kScannerBusy);
    }
    if (!found || LastStatus() != 0) {
      // If each row was skipped, no status was set by the loop; this keeps Raise() from being
      // called with 0.
      if (LastStatus() == 0) SetLastStatus(status::kDeviceFailure);
      Raise(LastStatus());
    }
  }
  std::strcpy(InterfaceName, "USB");
  std::strcpy(PortName, "USB");
  // Bulk endpoints at full speed carry at most 64 bytes per packet, so a larger IN size, such as
  // the 512 of high speed, shows a faster link. A failure here is only logged, and the name stays
  // "USB".
  uint16_t packetSize = 0;
  if (GetPacketSize(1, packetSize) != 0) {
    DebugPrint(1, "GetPacket Size Error");
  } else if (packetSize > 64) {
    std::strcpy(InterfaceName, "USB HIGH");
  }
  EventPending = false;
}

CUsbIO::~CUsbIO() {
  device_.reset();  // cancels a pending event read and releases the device
  DevicePath[0] = '\0';
}

// Goes through the paths until NextDevicePath() returns null. Once a device is taken, the
// remaining paths are fetched but skipped, so the first match wins.
bool CUsbIO::OpenByInterfacePath(const DeviceConfig* table) {
  while (const char* path = NextDevicePath()) {
    // The prefix test ignores case and also lets "usbip:" paths through.
    if (FoundProductId != 0 || strncasecmp(path, "usb", 3) != 0) continue;
    DebugPrintf(1, "CUsbIO trying to open %s", path);
    bool busy = false;
    std::unique_ptr<usb::UsbDevice> device = devices_->Open(path, &busy);
    if (!device) {
      DebugPrintf(1, busy ? "CUsbIO open %s failure: held by another program" : "CUsbIO open %s failure",
                  path);
      // Remembered across both search methods, so that the constructor can report a busy scanner
      // instead of a missing one.
      heldElsewhere_ = heldElsewhere_ || busy;
      continue;
    }
    std::vector<uint8_t> descriptor;
    // Asks for the standard 18-byte device descriptor (type 1). A shorter one is refused because
    // bytes up to index 15 are read below.
    if (device->GetDescriptor(1, 0, 0, 18, descriptor) != UsbStatus::Ok || descriptor.size() < 18) {
      SetLastStatus(status::kSystem);
      continue;
    }
    // Descriptor fields are little-endian: bytes 34 12 at offset 8 give vendor 0x1234.
    uint16_t vendorId = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
    uint16_t productId = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
    DebugPrintf(1, "Vendor=%04X Product=%04X", vendorId, productId);
    if (LogEnabled(1)) LogStrings(*device, descriptor);
    const DeviceConfig* row = MatchRow(table, vendorId, productId);
    if (row == nullptr) continue;  // closing the device releases it
    FoundVendorId = vendorId;
    // This is the row's id, not the device's: after a match on a wildcard row it holds 0xFFFF.
    // Being nonzero, it also marks the search as finished.
    FoundProductId = row->ProductId;
    std::strncpy(DevicePath, path, sizeof DevicePath - 1);
    SetSharedDeviceName(path);
    // Only a matched device is moved into the member; one left in the local variable is closed at
    // the end of the pass.
    device_ = std::move(device);
    SetCurrentDeviceConfig(row);
    DebugPrint(1, "^^^^^^^^^^^^^^^^^^^^We find and use this device");
    LogDeviceConfiguration(*row);
  }
  return FoundProductId != 0;
}

void CUsbIO::LogStrings(usb::UsbDevice& device, const std::vector<uint8_t>& descriptor) {
  std::vector<uint8_t> text;
  // Bytes 14 and 15 are the string indexes of manufacturer and product; index 0 means the device
  // has no such string. Type 3 requests a string descriptor, and a failed request just leaves the
  // line out of the log.
  if (descriptor[14] != 0 && device.GetDescriptor(3, descriptor[14], 0, 256, text) == UsbStatus::Ok) {
    DebugPrintf(1, "USB Device Vendor Name=%s", Utf16Text(text).c_str());
  }
  if (descriptor[15] != 0 && device.GetDescriptor(3, descriptor[15], 0, 256, text) == UsbStatus::Ok) {
    DebugPrintf(1, "USB Device Model Name=%s", Utf16Text(text).c_str());
  }
}

bool CUsbIO::OpenByVendorProduct(uint16_t vendorId, uint16_t productId) {
  FoundVendorId = vendorId;
  FoundProductId = productId;
  DevicePath[0] = '\0';
  // Any device still held is released before the search starts.
  device_.reset();
  auto paths = devices_->Enumerate(
      [&](usb::DeviceIds ids) { return ids.vendorId == vendorId && ids.productId == productId; });
  for (const std::string& path : paths) {
    bool busy = false;
    std::unique_ptr<usb::UsbDevice> device = devices_->Open(path, &busy);
    if (!device) {
      if (busy) DebugPrintf(1, "CUsbIO open %s failure: held by another program", path.c_str());
      heldElsewhere_ = heldElsewhere_ || busy;
      continue;
    }
    // The ids are checked again on the opened device, because Enumerate() matched them before the
    // path was opened.
    usb::DeviceIds ids = device->Ids();
    if (ids.vendorId != vendorId || ids.productId != productId) continue;
    std::strncpy(DevicePath, path.c_str(), sizeof DevicePath - 1);
    SetSharedDeviceName(path.c_str());
    device_ = std::move(device);
    return true;
  }
  // The ids were set on entry, so they are cleared to avoid naming a device that is not open.
  FoundVendorId = FoundProductId = 0;
  return false;
}

uint32_t CUsbIO::GetPacketSize(int direction, uint16_t& size) {
  if (!device_) return status::kSystem;
  uint16_t in = 0;
  uint16_t out = 0;
  // Bit 0x80 of the address marks an IN endpoint. If a direction has several bulk endpoints, the
  // last one listed counts; if it has none, the size is 0 and the call still succeeds.
  for (const usb::Endpoint& e : device_->Endpoints()) {
    if (e.type != usb::EndpointType::Bulk) continue;
    (e.address & 0x80 ? in : out) = e.maxPacketSize;
  }
  size = direction == 1 ? in : out;
  return 0;
}

// Sends each command as a block of exactly 10 bytes: a 6-byte command is followed by four zeros,
// and anything past 10 is cut off. `logErrors` affects only the log, not the result.
uint32_t CUsbIO::SendCommand(const uint8_t* command, uint32_t commandLength, bool logErrors) {
  uint8_t block[10] = {};
  std::memcpy(block, command, std::min<uint32_t>(commandLength, 10));
  size_t written = 0;
  UsbStatus result = device_->BulkWrite(block, written, kTransferTimeoutMs);
  if (result != UsbStatus::Ok) {
    if (logErrors) DebugPrint(2, "In With Send scsi command error");
    return status::kSystem;
  }
  if (written != 10) {
    if (logErrors) DebugPrint(2, "In With Send scsi command length error");
    return status::kSystem;
  }
  return 0;
}

// Reads the byte that closes a command and turns it into `error`; the return value is true exactly
// when `error` is 0. With `noSense`, status 2 counts as success instead of starting a sense
// request.
bool CUsbIO::ReadStatusByte(uint32_t& error, bool noSense) {
  uint8_t status = 0;
  size_t received = 0;
  if (device_->BulkRead({&status, 1}, received, kTransferTimeoutMs) != UsbStatus::Ok) {
    error = status::kSystem;
    return false;
  }
  if (received == 0) {
    // For devices with this option an empty status read counts as success; for others it is an
    // error.
    if (DeviceHasOption(option::kSplit64xBytePacket)) {
      error = 0;
      return true;
    }
    DebugPrintf(1, "Status byte read %i bytes", static_cast<int>(received));
    error = status::kSystem;
    return false;
  }
  if (status == 0) {
    error = 0;
    return true;
  }
  // Status 2 is SCSI's CHECK CONDITION: the reason has to be fetched with a separate command.
  if (status == 2) {
    if (noSense) {
      error = 0;
      return true;
    }
    return RequestSense(error);
  }
  DebugPrintf(3, "Status byte is not 0 or 2 = %d", status);
  error = status::kDeviceFailure;
  return false;
}

// Runs a whole command of its own (block, sense data, status byte) while the failed command is
// being finished. Each transfer must move its full length, or the sense data is not interpreted.
bool CUsbIO::RequestSense(uint32_t& error) {
  const protocol::CommandBlock block = protocol::Padded(protocol::RequestSenseBlock());
  size_t moved = 0;
  if (device_->BulkWrite(block, moved, kTransferTimeoutMs) != UsbStatus::Ok || moved != 10) {
    error = status::kSystem;
    return false;
  }
  uint8_t sense[kSenseBytes] = {};
  if (device_->BulkRead(sense, moved, kTransferTimeoutMs) != UsbStatus::Ok || moved != kSenseBytes) {
    error = status::kSystem;
    return false;
  }
  uint32_t statusError = 0;
  // Passing true stops the recursion: a status 2 for this command would otherwise request sense
  // again.
  if (!ReadStatusByte(statusError, true)) {
    error = status::kDeviceFailure;
    return false;
  }
  // MapSense() may yield 0, in which case the original command counts as successful despite its
  // status 2.
  error = MapSense(sense, this);
  return error == 0;
}

uint32_t CUsbIO::ExecuteNoData(const uint8_t* command, uint32_t commandLength) {
  if (uint32_t error = SendCommand(command, commandLength, false); error != 0) return error;
  uint32_t error = 0;
  // The return value can be ignored because `error` carries the same outcome.
  ReadStatusByte(error, false);
  return error;
}

// The phases must run in this order: command, data, status. With length 0 the data phase is left
// out, and a failed or partial write returns before the status byte is read.
uint32_t CUsbIO::ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                            uint32_t length) {
  if (uint32_t error = SendCommand(command, commandLength, false); error != 0) return error;
  if (length != 0) {
    size_t written = 0;
    if (device_->BulkWrite({buffer, length}, written, kTransferTimeoutMs) != UsbStatus::Ok ||
        written != length) {
      return status::kSystem;
    }
  }
  uint32_t error = 0;
  ReadStatusByte(error, false);
  return error;
}

uint32_t CUsbIO::ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                           uint32_t* delivered) {
  // Filled in before anything is sent, so it equals `length` even when the call fails. It is
  // meaningful only with a return of 0, since a short read is an error below.
  if (delivered != nullptr) *delivered = length;
  if (uint32_t error = SendCommand(command, commandLength, true); error != 0) return error;
  if (length != 0) {
    size_t received = 0;
    if (device_->BulkRead({buffer, length}, received, kTransferTimeoutMs) != UsbStatus::Ok) {
      DebugPrintf(2, "In With read error,in from %x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)));
      return status::kSystem;
    }
    if (received != length) {
      DebugPrintf(1, "In With read length error want %i system return %i", static_cast<int>(length),
                  static_cast<int>(received));
      return status::kSystem;
    }
  }
  uint32_t error = 0;
  ReadStatusByte(error, false);
  return error;
}

// BeginRead(), ReadData() and EndRead() split one read command into its phases, so the caller must
// keep that order and collect the data before EndRead(). Unlike the Execute methods, these report
// failures as kDeviceFailure.
uint32_t CUsbIO::BeginRead(uint8_t dataTypeCode, uint32_t length, uint8_t readType) {
  const protocol::CommandBlock block = protocol::ReadBlock(dataTypeCode, readType, length);
  size_t written = 0;
  if (device_->BulkWrite(block, written, kTransferTimeoutMs) != UsbStatus::Ok || written != 10) {
    return status::kDeviceFailure;
  }
  return 0;
}

uint32_t CUsbIO::ReadData(uint8_t* buffer, uint32_t length) {
  size_t received = 0;
  if (device_->BulkRead({buffer, length}, received, kTransferTimeoutMs) != UsbStatus::Ok ||
      received != length) {
    return status::kDeviceFailure;
  }
  return 0;
}

// Takes the closing status byte off the pipe so that it is not read as part of the next answer.
// Only the transfer's outcome decides the result; the byte's value is not examined.
uint32_t CUsbIO::EndRead() {
  uint8_t status = 0;
  size_t received = 0;
  return device_->BulkRead({&status, 1}, received, kTransferTimeoutMs) == UsbStatus::Ok
             ? 0
             : status::kDeviceFailure;
}

// Polls for a button event without waiting for one. True with an all-zero record means that
// nothing has arrived yet; false means the read could not be started or failed, with the reason in
// the last status.
bool CUsbIO::GetButtonStatus(uint8_t* record16) {
  if (record16 == nullptr) return false;
  std::memset(record16, 0, 16);
  // One interrupt read stays outstanding across calls. If it is still pending after this poll, the
  // next call polls the same read instead of submitting another.
  if (!EventPending) {
    if (device_->SubmitInterruptRead(8) != UsbStatus::Ok) {
      SetLastStatus(status::kEventWait);
      return false;
    }
    EventPending = true;
  }
  // Gives the read time to complete before the single poll below, so each call that gets this far
  // takes at least about 70 ms.
  platform::SleepMs(70);
  std::vector<uint8_t> data;
  UsbStatus error = UsbStatus::Ok;
  switch (device_->PollInterruptRead(data, error)) {
    case usb::InterruptState::Done:
      // At most 8 bytes are copied, the size requested; the rest of the 16-byte record keeps the
      // zeros set above.
      std::memcpy(record16, data.data(), std::min<size_t>(data.size(), 8));
      EventPending = false;
      break;
    case usb::InterruptState::Failed:
      // Clearing the flag lets the next call submit a fresh read.
      EventPending = false;
      SetLastStatus(status::kNoDevice);
      return false;
    default:
      break;
  }
  return true;
}

std::unique_ptr<CIOInterface> CreateUsbTransport(const DeviceConfig* table) {
  return std::make_unique<CUsbIO>(table, std::make_unique<usb::UsbDeviceManager>(Settings().usbipServers));
}

}  // namespace trx9
