// What the firmware keeps for gamma tables, the colour matrix, convolution and
// calibration.
#pragma once

namespace trx9::sim {

struct ColourState {};

}  // namespace trx9::sim
