// SPDX-License-Identifier: MIT
// What the firmware keeps for gamma tables, the colour matrix, convolution and
// calibration. Part of DeviceState, guarded by the owning Firmware's lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trx9::sim {

struct ColourState {
  // Tone curve per colour (red, green, blue) in 16-bit form, an 8-bit table widened;
  // empty until the host sends one (the curve is then straight).
  std::array<std::vector<uint16_t>, 3> gamma;
  // The 3 × 3 matrix in its wire form (sign bit 12, two integer bits, ten fraction bits).
  std::array<uint16_t, 9> matrix{0x0400, 0, 0, 0, 0x0400, 0, 0, 0, 0x0400};
  std::array<uint8_t, 6> convolution{};
  // 3 once a complete set of shading gains arrived; the host calibrates while it is not.
  uint8_t calibrationState = 0;
  std::array<std::vector<uint16_t>, 3> gains;  // per plane, as sent
  uint32_t irBaseErasures = 0;

  // The tone curve of `colour` (0-2) applied to an 8-bit value.
  uint8_t Tone(size_t colour, uint8_t value) const {
    const auto& curve = gamma[colour];
    return curve.empty() ? value : static_cast<uint8_t>(curve[value] >> 8);
  }
};

}  // namespace trx9::sim
