// The supported-device configuration table and the process's current device row.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/inquiry.h"

namespace trx9 {

#pragma pack(push, 1)
struct DeviceConfig {
  uint16_t VendorId;  // 0xFFFE SCSI row, 0xFFFF terminator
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

// The device table the driver searches: the registry rows Device0..Device15 first,
// then the built-in rows, then the terminator. Lives as long as the process.
const DeviceConfig* DefaultDeviceTable();
// Rebuilds it from the registry (construction of the scanner object calls it).
void ReloadDeviceTable();
// Parses one "VVVV:PPPP:KB:OOOOOOOO" registry row; false when malformed.
bool ParseDeviceRow(const char* text, DeviceConfig& row);
const ScsiIdentity* DefaultScsiIdentityTable();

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
