// Sense data as the firmware keeps it for REQUEST SENSE.
#pragma once

#include <array>
#include <cstdint>

namespace trx9::sim {

inline constexpr uint8_t kStatusGood = 0;
inline constexpr uint8_t kStatusCheckCondition = 2;
inline constexpr size_t kSenseLength = 22;

struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t information = 0;  // bytes 3-6, e.g. the valid byte count of an end of page
  uint8_t responseCode = 0x70;  // 0x70 current, 0x71 deferred

  bool operator==(const Sense&) const = default;

  // Fixed-format sense data, additional length 14.
  std::array<uint8_t, kSenseLength> Bytes() const {
    std::array<uint8_t, kSenseLength> b{};
    b[0] = responseCode;
    b[2] = key & 0x0F;
    b[3] = static_cast<uint8_t>(information >> 24);
    b[4] = static_cast<uint8_t>(information >> 16);
    b[5] = static_cast<uint8_t>(information >> 8);
    b[6] = static_cast<uint8_t>(information);
    b[7] = kSenseLength - 8;
    b[12] = asc;
    b[13] = ascq;
    return b;
  }
};

// Sense keys and codes the firmware itself raises.
namespace sense {
inline constexpr Sense kInvalidCommand{5, 0x20, 0x00};         // unknown opcode or data type code
inline constexpr Sense kParameterLength{5, 0x1A, 0x00};        // data phase of the wrong size
inline constexpr Sense kInvalidParameter{5, 0x26, 0x00};       // a field of the data is not acceptable
inline constexpr Sense kInvalidParameterValue{5, 0x26, 0x02};  // e.g. a checksum that does not match
}  // namespace sense

}  // namespace trx9::sim
