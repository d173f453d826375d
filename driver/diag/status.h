// SPDX-License-Identifier: MIT
// Driver status codes, LastStatus, and the error that carries a code up to an
// operation's boundary.
#pragma once

#include <cstdint>

#include "trx9driver.h"

namespace trx9 {

namespace status {
// The public codes of trx9driver.h under the driver's own names.
inline constexpr uint32_t kNone = TRX9_STATUS_NONE;
inline constexpr uint32_t kPaperEmpty = TRX9_STATUS_PAPER_EMPTY;
inline constexpr uint32_t kScanMethod = TRX9_STATUS_SCAN_METHOD;
inline constexpr uint32_t kSenseBase = TRX9_STATUS_SENSE_BASE;
inline constexpr uint32_t kInvalidRequest = TRX9_STATUS_INVALID_REQUEST;
inline constexpr uint32_t kDeviceFailure = TRX9_STATUS_DEVICE_FAILURE;
inline constexpr uint32_t kNoDevice = TRX9_STATUS_NO_DEVICE;
inline constexpr uint32_t kTimeout = TRX9_STATUS_TIMEOUT;
inline constexpr uint32_t kCallSequence = TRX9_STATUS_CALL_SEQUENCE;
inline constexpr uint32_t kBadParameter = TRX9_STATUS_BAD_PARAMETER;
inline constexpr uint32_t kOutOfMemory = TRX9_STATUS_OUT_OF_MEMORY;
inline constexpr uint32_t kDeviceReset = TRX9_STATUS_DEVICE_RESET;
inline constexpr uint32_t kEventWait = TRX9_STATUS_EVENT_WAIT;
inline constexpr uint32_t kAborted = TRX9_STATUS_ABORTED;
inline constexpr uint32_t kNotReady = TRX9_STATUS_NOT_READY;
inline constexpr uint32_t kNoFirmwareFile = TRX9_STATUS_NO_FIRMWARE_FILE;
inline constexpr uint32_t kNoDownload = TRX9_STATUS_NO_DOWNLOAD;
inline constexpr uint32_t kEndOfPage = TRX9_STATUS_END_OF_PAGE;
inline constexpr uint32_t kSystem = TRX9_STATUS_SYSTEM;
inline constexpr uint32_t kMechanical = TRX9_STATUS_MECHANICAL;
inline constexpr uint32_t kScannerBusy = TRX9_STATUS_SCANNER_BUSY;
inline constexpr uint32_t kHeadPosition = TRX9_STATUS_HEAD_POSITION;
inline constexpr uint32_t kLampFailure = TRX9_STATUS_LAMP_FAILURE;
inline constexpr uint32_t kDiskFull = TRX9_STATUS_DISK_FULL;
inline constexpr uint32_t kBeyondData = TRX9_STATUS_BEYOND_DATA;
inline constexpr uint32_t kDevice103 = TRX9_STATUS_DEVICE_103;
inline constexpr uint32_t kDevice104 = TRX9_STATUS_DEVICE_104;
inline constexpr uint32_t kReadImage = TRX9_STATUS_READ_IMAGE;
inline constexpr uint32_t kScannerLock = TRX9_STATUS_SCANNER_LOCK;
inline constexpr uint32_t kDevice187 = TRX9_STATUS_DEVICE_187;
inline constexpr uint32_t kDevice3001 = TRX9_STATUS_DEVICE_3001;
inline constexpr uint32_t kDevice3002 = TRX9_STATUS_DEVICE_3002;
inline constexpr uint32_t kDevice3003 = TRX9_STATUS_DEVICE_3003;
inline constexpr uint32_t kDevice3004 = TRX9_STATUS_DEVICE_3004;
inline constexpr uint32_t kDevice3005 = TRX9_STATUS_DEVICE_3005;
inline constexpr uint32_t kDevice3006 = TRX9_STATUS_DEVICE_3006;
}  // namespace status

// A failure raised inside the driver; caught where an operation becomes a FALSE result.
struct DriverError {
  uint32_t code;
};

[[noreturn]] void Raise(uint32_t code);
// Raises `code` unless it is 0 (success): the way a command's result is checked.
inline void Check(uint32_t code) {
  if (code != 0) Raise(code);
}

// The process-wide status word read by GetScannerStatus(Ex). Thread-safe. On a thread that
// holds an OwnStatus, both use that thread's own word instead.
uint32_t LastStatus();
void SetLastStatus(uint32_t code);

// Gives the constructing thread a status word of its own for the object's life: a thread
// that drives the scanner for itself (the batch thread) meets its own errors there, and an
// application's call on another thread (a refused one, say) never changes what it reads.
// Thread-bound: create and destroy it on the thread it serves; scopes nest.
class OwnStatus {
 public:
  OwnStatus();
  ~OwnStatus();
  OwnStatus(const OwnStatus&) = delete;
  OwnStatus& operator=(const OwnStatus&) = delete;
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_ = 0;
  OwnStatus* outer_;
};

}  // namespace trx9
