// SPDX-License-Identifier: MIT
// What the firmware keeps for NVM, flash RAM, the front panel and the mechanics. Filled
// from the model on first use; lives as long as the device (persistent across
// connections). Guarded by the owning Firmware's lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/commands.h"

namespace trx9::sim {

using protocol::kNvmLength;

// One motor ramp the firmware asks the host to compute (READ 0x6C).
struct RampRequest {
  uint16_t tableLength = 0;
  uint16_t tailLength = 0;
  uint32_t stepUnit = 0;
  uint32_t stepModulus = 0;
  uint16_t startValue = 0;
  uint16_t endValue = 0;
  uint8_t kind = 0;
};

struct ServiceState {
  // A read or write of a flash area in pieces continues where the last piece ended.
  struct FlashCursor {
    int area = -1;
    size_t offset = 0;
  };

  bool ready = false;
  std::array<uint8_t, kNvmLength> nvm{};          // the wire image: big-endian numbers
  std::map<uint8_t, std::vector<uint8_t>> flash;  // by area (read type / qualifier); 0 is the debug area
  FlashCursor readCursor;
  FlashCursor writeCursor;
  uint16_t powerSaveMinutes = 0;
  std::array<uint8_t, 8> accessories{};
  uint32_t paperFeeds = 0;
  uint8_t edgeSelection = 0;
  uint16_t scanLength[2][2] = {};  // [portion][direction]
  uint16_t stripQualifier = 0;
  std::array<uint8_t, 16> rawControl{};
  std::array<uint8_t, 8> opticalUnit{};
  std::map<uint16_t, uint8_t> asicRegisters;
  std::array<uint8_t, 256> asicLastLow{};  // per bank: the register a READ reads
  std::vector<RampRequest> rampRequests;
  std::map<uint8_t, std::vector<uint8_t>> rampTables;  // by request index, as sent
};

}  // namespace trx9::sim
