// SPDX-License-Identifier: MIT
#include "transport/io_interface.h"

#include <cstring>

#include "diag/log.h"
#include "diag/status.h"
#include "transport/command_block.h"

namespace trx9 {

// Supplies the defaults a transport inherits for operations it does not override, and reads the
// button record. The three Execute defaults return 0, the success code, and leave the buffers
// untouched, while the read sequence reports kNoDevice. GetButtonStatus goes through the virtual
// ExecuteIn, so the derived transport carries its command.
uint32_t CIOInterface::GetInterfaceType() { return status::kNoDevice; }

uint32_t CIOInterface::ExecuteIn(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
uint32_t CIOInterface::ExecuteOut(const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return 0; }
uint32_t CIOInterface::ExecuteNoData(const uint8_t*, uint32_t) { return 0; }
uint32_t CIOInterface::BeginRead(uint8_t, uint32_t, uint8_t) { return status::kNoDevice; }
uint32_t CIOInterface::ReadData(uint8_t*, uint32_t) { return status::kNoDevice; }
uint32_t CIOInterface::EndRead() { return status::kNoDevice; }
bool CIOInterface::HasEventChannel() { return false; }
CIOInterface::~CIOInterface() = default;

bool CIOInterface::GetButtonStatus(uint8_t* record16) {
  if (record16 == nullptr) return false;
  DebugPrint(3, "CIOInterface::GetButton Status read");
  const protocol::CommandBlock block =
      protocol::ReadBlock(protocol::dtc::kButtonStatus, 0, protocol::kButtonStatusLength);
  uint32_t delivered = 0;
  uint32_t error = ExecuteIn(block.data(), block.size(), record16, protocol::kButtonStatusLength, &delivered);
  // The code goes to SetLastStatus because the bool result cannot carry it; a null record returns
  // false earlier without setting it.
  if (error != 0) {
    DebugPrintf(3, "CIOInterface::GetButton Status read fail error=%i", static_cast<int>(error));
    SetLastStatus(error);
    return false;
  }
  DebugPrint(3, "CIOInterface::GetButton Status read OK");
  return true;
}

}  // namespace trx9
