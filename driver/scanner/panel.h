// SPDX-License-Identifier: MIT
// The front panel and the mechanics: buttons, LED, lamp, power saving, accessories, paper
// feed, edge and length tuning, the strip switch, optical-unit and raw-data controls and
// ASIC registers. Free functions over the scanner's state; callers hold the call guard,
// except ReadPushButton, which is polled without it (the transport's event wait has its
// own handle) and DoCancel, which only sets an atomic flag.
#pragma once

#include <cstdint>

#include "protocol/inquiry.h"

#include "scanner/scanner_state.h"
#include "trx9driver.h"

namespace trx9 {

// INQUIRY capability bits the services test.
using protocol::Capability;
namespace capability = protocol::capability;

bool Has(const ScannerState& s, Capability c);
// Raises kBadParameter when the capability is missing.
void Require(const ScannerState& s, Capability c);

// The last raw-data control block sent by SendControlRawData and the device's answer,
// which ReadRawData reads its geometry from.
struct RawDataKeep {
  uint8_t control[16] = {};
  uint8_t answer[32] = {};
};

bool ReadPushButton(ScannerState& s, uint8_t* record8);
// `buttons` is INQUIRY byte 92, from the extended capability record.
void FillButtonInfo(const ScannerState& s, ButtonInfo& info);
bool CheckPushButton(ScannerState& s, uint16_t& state);
bool SetLEDNumber(ScannerState& s, uint8_t number);
bool ReadLEDNumber(ScannerState& s, uint8_t& number);
bool GetLightStatus(ScannerState& s, uint8_t& status);
bool LampSwitch(ScannerState& s, uint8_t on);
bool SetPowerSaveTime(ScannerState& s, uint16_t minutes);
bool DetectOtherAccessories(ScannerState& s, uint8_t* record, uint16_t size);
bool DoPaperFeed(ScannerState& s);
bool SendEdgeData(ScannerState& s, const EdgeData& edges, uint8_t scanMethod);
// The data byte: bit 0 leading edge, bit 1 side edge, each set when its argument is non-zero.
bool LeadingSideEdge(ScannerState& s, uint32_t leading, uint32_t side);
bool TuneScanLength(ScannerState& s, uint16_t direction, uint16_t lines, uint8_t byPortion);
bool SwitchStrip(ScannerState& s, uint16_t qualifier);
bool SendOpticalUnitControl(ScannerState& s, uint8_t* record8);
bool SendRawDataControl(ScannerState& s, const RawDataControl& control);
bool SendControlRawData(ScannerState& s, RawDataKeep& keep, const uint8_t* control16, uint8_t* answer32);
bool ReadRawData(ScannerState& s, const RawDataKeep& keep, uint8_t* buffer, uint32_t size);
bool ReadAsicRegister(ScannerState& s, uint16_t reg, uint8_t& value);
bool WriteAsicRegister(ScannerState& s, uint16_t reg, uint8_t value);

}  // namespace trx9
