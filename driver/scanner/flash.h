// SPDX-License-Identifier: MIT
// Flash RAM information and data, and the firmware's debug area saved to a file.
// Free functions over the scanner's state; callers hold the call guard.
#pragma once

#include <cstdint>
#include <string>

#include "scanner/scanner_state.h"

namespace trx9 {

inline constexpr uint32_t kFlashPiece = 32768;  // most the firmware moves in one command

bool ReadFlashRAMInfo(ScannerState& s, uint8_t* info40);
bool ReadFlashRAMData(ScannerState& s, uint8_t* buffer, uint32_t size, uint8_t type);
bool WriteFlashRAMData(ScannerState& s, const uint8_t* buffer, uint32_t size, uint8_t type);
// Appends the firmware's debug area to <temporary folder>/sorrel/firmDebug.txt.
bool SaveFirmDebug(ScannerState& s);
std::string FirmDebugPath();

}  // namespace trx9
