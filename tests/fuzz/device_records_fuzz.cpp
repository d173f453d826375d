// SPDX-License-Identifier: MIT
// What a device answers: INQUIRY data becomes the capability records and a SCSI table row,
// sense data a status.
#include <cstdint>
#include <cstring>

#include "api/r4_scanner.h"
#include "transport/command_block.h"
#include "transport/device_table.h"
#include "transport/scsi_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t inquiry[96] = {};
  std::memcpy(inquiry, data, size < sizeof inquiry ? size : sizeof inquiry);
  ScannerAbility ability;
  trx9::FillScannerAbility(inquiry, false, ability);
  ScannerAbilityEx abilityEx;
  uint32_t options = size > 96 ? data[96] * 0x01010101u : 0;
  trx9::FillScannerAbilityEx(inquiry, "USB HIGH", "USB", options, false, abilityEx);
  uint8_t sense[trx9::kSenseBytes] = {};
  std::memcpy(sense, data, size < sizeof sense ? size : sizeof sense);
  trx9::MapSense(sense, nullptr);
  trx9::MatchScsiDevice(inquiry, trx9::DefaultDeviceTable(), trx9::DefaultScsiIdentityTable(), "");
  return 0;
}
