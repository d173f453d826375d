// SPDX-License-Identifier: MIT
// The scanner's non-volatile memory: usage counters, edge adjustments, dates and the
// serial number. Free functions over the scanner's state; callers hold the call guard.
#pragma once

#include <cstdint>

#include "protocol/commands.h"

#include "scanner/scanner_state.h"
#include "trx9driver.h"

namespace trx9 {

inline constexpr uint32_t kNvmWireLength = protocol::kNvmLength;

// The wire image is big-endian, the caller's record host order. The two unnamed bytes and
// SN travel as they are; the reserved tail goes out as zeros and is never read back.
void NvmToWire(const NVMData& data, uint8_t* wire128);
// Leaves the caller's unnamed bytes and reserved tail untouched.
void NvmFromWire(const uint8_t* wire128, NVMData& data);

bool HasNvm(const ScannerState& s);

bool ReadNVMData(ScannerState& s, NVMData& data);
bool WriteNVMData(ScannerState& s, const NVMData& data);
bool InitializeNVM(ScannerState& s, const InitNVMData& init);
bool TestNVM(ScannerState& s);
bool CheckNVMData(ScannerState& s, const InitNVMData& init);

}  // namespace trx9
