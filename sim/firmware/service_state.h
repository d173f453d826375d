// What the firmware keeps for NVM, flash RAM, the front panel and the mechanics.
#pragma once

namespace trx9::sim {

struct ServiceState {};

}  // namespace trx9::sim
