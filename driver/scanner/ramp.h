// SPDX-License-Identifier: MIT
// Motor ramp tables: devices with option bit 0x80 ask StartScan for acceleration tables,
// one request at a time, and the driver answers each with a table it computes.
#pragma once

#include <cstdint>

#include "scanner/scanner_state.h"

namespace trx9 {

inline constexpr uint32_t kRampRequestLength = 24;
inline constexpr uint32_t kRampTableCapacity = 1000;

struct RampRequest {
  uint16_t TableLength = 0;  // N, bytes of the table to send
  uint16_t TailLength = 0;   // M
  uint32_t StepUnit = 0;     // P
  uint32_t StepModulus = 0;  // Q
  uint16_t StartValue = 0;   // S
  uint16_t EndValue = 0;     // F
  uint8_t RampKind = 0;
  uint8_t RequestCount = 0;
};

RampRequest ParseRampRequest(const uint8_t* wire24);
// False when the firmware asks for something this driver cannot build.
bool RampRequestAcceptable(const RampRequest& r);
// Fills table[0..N-1]; `table` holds kRampTableCapacity bytes.
void ComputeRampTable(const RampRequest& r, uint8_t* table);

enum class RampOutcome {
  kDone,      // the exchange ended (also when the device stopped asking or a READ failed)
  kRejected,  // a request could not be answered; LastStatus is left alone
  kFailed,    // a SEND failed; LastStatus holds its error
};
// Runs the whole exchange. StartScan fails unless the outcome is kDone.
RampOutcome BuildRampTable(ScannerState& s);

}  // namespace trx9
