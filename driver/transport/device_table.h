// SPDX-License-Identifier: MIT
// The supported-device configuration table and the process's current device row.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/inquiry.h"

namespace trx9 {

#pragma pack(push, 1)
struct DeviceConfig {
  uint16_t VendorId;   // 0xFFFE SCSI row, 0xFFFF terminator
  uint16_t ProductId;  // 0xFFFF any product (interface-path search only)
  uint32_t BufferSizeKB;
  uint32_t Options;
};
struct ScsiIdentity {
  uint32_t Index;
  char Vendor[8];
  char Product[16];
};
#pragma pack(pop)
static_assert(sizeof(DeviceConfig) == 12);
static_assert(sizeof(ScsiIdentity) == 28);

// The option bits of a row.
namespace option = protocol::device_option;

inline constexpr uint16_t kScsiRowVendor = 0xFFFE;
inline constexpr uint16_t kTerminatorId = 0xFFFF;
inline constexpr DeviceConfig kTerminatorRow = {0xFFFF, 0xFFFF, 999, 0};

// The device table the driver searches: the registry rows Device0..Device15 and
// ScsiDevice0..ScsiDevice15 first, then the built-in rows, then the terminator. Lives as
// long as the process.
const DeviceConfig* DefaultDeviceTable();
// Rebuilds it from the registry (construction of the scanner object calls it).
void ReloadDeviceTable();
// A transfer block beyond a command's 24-bit length field could never be asked for.
inline constexpr uint32_t kMaxBufferSizeKB = 0xFFFFFF / 1024;
// Parses one "VVVV:PPPP:KB:OOOOOOOO" registry row: at most 4, 4 and 8 hex digits (no
// sign, blank or prefix), KB in decimal from 1 to kMaxBufferSizeKB. False when malformed.
bool ParseDeviceRow(const char* text, DeviceConfig& row);
// Parses one "VENDOR:PRODUCT:KB:OOOOOOOO" registry row of a SCSI scanner: the INQUIRY vendor
// (1 to 8 characters) and product (1 to 16), printable ASCII without ':' and without blanks
// at either end, the buffer size in decimal KB and the option bits in hex as for USB rows.
// Fills the identity's texts and the row's size and options; false when malformed.
bool ParseScsiDeviceRow(const char* text, DeviceConfig& row, ScsiIdentity& identity);
// The SCSI identity table: the built-in entries, then those of the registry rows
// ScsiDevice0..15; it ends at the first entry whose Vendor is empty. Rebuilt with the device
// table.
const ScsiIdentity* DefaultScsiIdentityTable();

// The identity entry a SCSI row's ProductId names, or null beyond the end of `table`.
inline constexpr uint16_t kGenericScsiEntry = 3;
const ScsiIdentity* FindScsiIdentity(const ScsiIdentity* table, uint16_t position);

// The row of the opened device, or null.
const DeviceConfig* CurrentDeviceConfig();
void SetCurrentDeviceConfig(const DeviceConfig* row);
inline bool DeviceHasOption(uint32_t bit) {
  const DeviceConfig* row = CurrentDeviceConfig();
  return row != nullptr && (row->Options & bit) != 0;
}

// Logs "Configure VID=..." and the option lines when debug logging is on.
void LogDeviceConfiguration(const DeviceConfig& row);

}  // namespace trx9
