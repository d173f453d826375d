// NVM, flash RAM, front panel and mechanics commands.
#include "command_table.h"

namespace trx9::sim {

void AddServiceCommands(CommandTable&) {}

}  // namespace trx9::sim
