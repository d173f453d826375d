// Driver status codes, LastStatus, and the error that carries a code up to an
// operation's boundary.
#pragma once

#include <cstdint>

namespace trx9 {

namespace status {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kPaperEmpty = 105;
inline constexpr uint32_t kScanMethod = 107;
inline constexpr uint32_t kSenseBase = 113;  // raw sense response codes pass through
inline constexpr uint32_t kInvalidRequest = 116;
inline constexpr uint32_t kDeviceFailure = 123;
inline constexpr uint32_t kNoDevice = 129;
inline constexpr uint32_t kTimeout = 131;
inline constexpr uint32_t kCallSequence = 150;
inline constexpr uint32_t kBadParameter = 151;
inline constexpr uint32_t kOutOfMemory = 152;
inline constexpr uint32_t kDeviceReset = 154;
inline constexpr uint32_t kEventWait = 155;
inline constexpr uint32_t kAborted = 159;
inline constexpr uint32_t kNotReady = 164;
inline constexpr uint32_t kNoFirmwareFile = 166;
inline constexpr uint32_t kNoDownload = 167;
inline constexpr uint32_t kEndOfPage = 184;
inline constexpr uint32_t kSystem = 250;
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

// The process-wide status word read by GetScannerStatus(Ex). Thread-safe.
uint32_t LastStatus();
void SetLastStatus(uint32_t code);

// A short English meaning of a status code, for front ends and logs.
const char* StatusMeaning(uint32_t code);

}  // namespace trx9
