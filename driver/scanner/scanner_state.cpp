// SPDX-License-Identifier: MIT
#include "scanner/scanner_state.h"

#include "pages/page_buffer.h"
#include "transport/device_table.h"

namespace trx9 {

uint32_t DeviceIdentity::Options() const {
  const DeviceConfig* row = CurrentDeviceConfig();
  return row != nullptr ? row->Options : 0;
}

ScannerState::ScannerState() {
  // Until the caller sends its own, the tone curves are straight.
  for (auto& table : gammaTables) {
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  }
}

ScannerState::~ScannerState() = default;

}  // namespace trx9
