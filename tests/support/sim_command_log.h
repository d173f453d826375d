// SPDX-License-Identifier: MIT
// Reading the simulator's command log: which command a record is and its block's fields.
#pragma once

#include <cstdint>

#include "firmware.h"

namespace trx9::test {

inline bool Is(const sim::CommandRecord& c, uint8_t opcode, uint8_t dataType) {
  return c.cdb[0] == opcode && c.cdb[2] == dataType;
}
inline uint16_t Qualifier(const sim::CommandRecord& c) { return static_cast<uint16_t>(c.cdb[4] << 8 | c.cdb[5]); }
inline uint32_t Length(const sim::CommandRecord& c) {
  return uint32_t{c.cdb[6]} << 16 | uint32_t{c.cdb[7]} << 8 | c.cdb[8];
}

}  // namespace trx9::test
