// SPDX-License-Identifier: MIT
// Firmware status and download.
#pragma once

#include <cstdint>
#include <string>

#include "scanner/scanner_state.h"

namespace trx9 {

bool DetectFirmwareStatus(ScannerState& s, uint8_t* status8);
// Downloads <system folder>/<product>.bin when the firmware asks for it and the file is
// newer than the board (unless win.ini [CALI_INFO] CheckFirmVersion is 0).
bool DownLoadFirmware(ScannerState& s);

// "1.23" reads as 123; a text whose second character is not a point reads as 0.
int16_t FirmwareVersion(const uint8_t* text4);
// The image file name for a product field, or empty when the field cannot name a file in
// the system folder (blank, or holding a path separator or control characters).
std::string FirmwareFileName(const uint8_t* product16);

}  // namespace trx9
