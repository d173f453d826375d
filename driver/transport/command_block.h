// SPDX-License-Identifier: MIT
// Sense data to driver status codes, shared by every transport; the blocks themselves come
// from the protocol library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/commands.h"

namespace trx9 {

class CIOInterface;

inline constexpr size_t kSenseBytes = protocol::kSenseLength;

// Maps 22 bytes of sense data to a driver status code (0 = success). Stores the
// information field into the transport's SenseInformation for end of page (80/04).
uint32_t MapSense(const uint8_t* sense, CIOInterface* io);

}  // namespace trx9
