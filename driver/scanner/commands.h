// SPDX-License-Identifier: MIT
// READ and SEND as the device expects them, with the split rule for devices that cannot
// take a data phase of an exact multiple of 64 bytes.
#pragma once

#include <cstdint>

#include "transport/io_interface.h"

namespace trx9 {

// READ of `length` bytes of `dataTypeCode`; `delivered` receives the byte count.
uint32_t ScsiRead(CIOInterface& io, uint8_t dataTypeCode, uint32_t& length, uint8_t readType, uint8_t* buffer,
                  uint32_t* delivered);
uint32_t ScsiSend(CIOInterface& io, uint8_t dataTypeCode, uint16_t qualifier, uint32_t length,
                  const uint8_t* buffer);

// The 6-byte commands.
uint32_t TestUnitReady(CIOInterface& io);
uint32_t Inquiry(CIOInterface& io, uint8_t* buffer96);
uint32_t MediaCheckCommand(CIOInterface& io, uint8_t* status);
uint32_t ReleaseUnit(CIOInterface& io, bool releasePaper);

}  // namespace trx9
