// Gamma tables, colour matrix, convolution and calibration commands.
#include "command_table.h"

namespace trx9::sim {

void AddColourCommands(CommandTable&) {}

}  // namespace trx9::sim
