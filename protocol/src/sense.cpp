// SPDX-License-Identifier: MIT
#include "protocol/sense.h"

#include "protocol/byte_order.h"

namespace trx9::protocol {

// Converts a Sense to and from its fixed-size wire record; bytes that no field fills are sent as
// zero and skipped on decoding.
std::array<uint8_t, kSenseLength> EncodeSense(const Sense& s) {
  std::array<uint8_t, kSenseLength> b{};
  b[0] = s.responseCode;
  b[2] = s.key & 0x0F;
  PutBe32(&b[3], s.information);
  b[7] = kSenseLength - 8;  // additional length
  b[12] = s.asc;
  b[13] = s.ascq;
  return b;
}

Sense DecodeSense(std::span<const uint8_t, kSenseLength> b) {
  Sense s;
  // Bit 7 is masked off here but not on encoding: 0xF0 comes back as 0x70.
  s.responseCode = b[0] & 0x7F;
  s.key = b[2] & 0x0F;
  s.information = Be32(&b[3]);
  s.asc = b[12];
  s.ascq = b[13];
  return s;
}

}  // namespace trx9::protocol
