// SPDX-License-Identifier: MIT
// Which table row a SCSI device is, from its INQUIRY answer: shared by the pass-through and
// the ASPI-style transports. Pure apart from its log lines; safe from any thread.
#pragma once

#include <cstdint>

#include "transport/device_table.h"

namespace trx9 {

// Peripheral type 6 (scanner, qualifier 0) is required; then the first SCSI row (0xFFFE) of
// `table` that matches wins: the generic entry at once, any other through its identity entry
// (vendor and product equal, ignoring case and trailing blanks). Logs the device's texts and
// the match with `prefix` in front ("" or "AspiIO "). Null when no row matches.
const DeviceConfig* MatchScsiDevice(const uint8_t* inquiry, const DeviceConfig* table,
                                    const ScsiIdentity* identities, const char* prefix);

}  // namespace trx9
