// The wire format shared by every transport: command blocks and sense data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trx9 {

class CIOInterface;

using CommandBlock = std::array<uint8_t, 10>;

// READ: 28 00 code readType 0A 0D len(24 BE) 00.
CommandBlock BuildReadBlock(uint8_t dataTypeCode, uint8_t readType, uint32_t length);
// SEND: 2A 00 code 00 qualifier(16 BE) len(24 BE) 00.
CommandBlock BuildSendBlock(uint8_t dataTypeCode, uint16_t qualifier, uint32_t length);

inline constexpr size_t kSenseBytes = 22;

// Maps 22 bytes of sense data to a driver status code (0 = success). Stores the
// information field into the transport's SenseInformation for end of page (80/04).
uint32_t MapSense(const uint8_t* sense, CIOInterface* io);

}  // namespace trx9
