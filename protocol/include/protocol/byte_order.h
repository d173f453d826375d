// SPDX-License-Identifier: MIT
// Byte order of the scanner's wire records: multi-byte numbers travel big-endian, except the
// few host-order (little-endian) fields of the calibration gains, the raw-data control block
// and the firmware checksum. Unaligned loads and stores through memcpy; safe from any thread.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

namespace trx9::protocol {

inline uint16_t Be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return be16toh(v);
}
inline uint32_t Be24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
inline uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return be32toh(v);
}
inline uint16_t Le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return le16toh(v);
}
inline uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

inline void PutBe16(uint8_t* p, uint16_t v) {
  v = htobe16(v);
  std::memcpy(p, &v, 2);
}
// The low 24 bits of `v` (transfer lengths of the command blocks).
inline void PutBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, 4);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  v = htole16(v);
  std::memcpy(p, &v, 2);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  v = htole32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace trx9::protocol
