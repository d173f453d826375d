// SPDX-License-Identifier: MIT
// Device memory, front panel and mechanics operations of the scanner object: thin
// overrides over the free functions in scanner/.
#include <new>

#include "api/r4_scanner.h"
#include "diag/log.h"
#include "diag/operation.h"
#include "diag/status.h"
#include "scanner/flash.h"
#include "scanner/nvm.h"
#include "scanner/panel.h"

namespace trx9 {

// Forwards each service call to a free function working on state_, run inside Operation, whose
// result is returned to the caller. Record pointers that the free functions take by reference are
// dereferenced here, so a caller must not pass null for them. The button calls check a capability
// first, the two raw-data calls also share rawData_, and DoCancel alone stays out of Operation.
bool CR4Scanner::ReadNVMData(NVMData* d) {
  // The trx9:: prefix is needed: inside a member function the plain name would find the member
  // itself, which hides the free function of the same name.
  return Operation([&] { return trx9::ReadNVMData(state_, *d); });
}
bool CR4Scanner::WriteNVMData(NVMData* d) {
  return Operation([&] { return trx9::WriteNVMData(state_, *d); });
}
bool CR4Scanner::TestNVM() {
  return Operation([&] { return trx9::TestNVM(state_); });
}
bool CR4Scanner::InitializeNVM(InitNVMData* d) {
  return Operation([&] { return trx9::InitializeNVM(state_, *d); });
}
bool CR4Scanner::CheckNVMData(InitNVMData* d) {
  return Operation([&] { return trx9::CheckNVMData(state_, *d); });
}

bool CR4Scanner::ReadFlashRAMInfo(BYTE* info40) {
  return Operation([&] { return trx9::ReadFlashRAMInfo(state_, info40); });
}
bool CR4Scanner::ReadFlashRAMData(BYTE* buffer, DWORD size, BYTE type) {
  return Operation([&] { return trx9::ReadFlashRAMData(state_, buffer, size, type); });
}
bool CR4Scanner::WriteFlashRAMData(BYTE* buffer, DWORD size, BYTE type) {
  return Operation([&] { return trx9::WriteFlashRAMData(state_, buffer, size, type); });
}
bool CR4Scanner::SaveFirmDebug() {
  return Operation([&] { return trx9::SaveFirmDebug(state_); });
}

bool CR4Scanner::ReadPushButton(BYTE* record8) {
  return Operation([&] { return trx9::ReadPushButton(state_, record8); });
}

// Fills the caller's record only after two checks, in this order: the device must have the
// push-button capability, and its extended ability record must be readable.
bool CR4Scanner::InitialButton(ButtonInfo* info) {
  return Operation([&] {
    Require(state_, capability::kPushButtons);
    ScannerAbilityEx ability;
    // The call is made for its success alone; the contents of `ability` are not used. It reports
    // failure through its return value, so the failure is turned into a Raise here, keeping the
    // status it left and falling back to kBadParameter when that status is 0.
    if (!GetScannerAbilityEx(&ability)) {
      // The device has no extended capability record to count its buttons from.
      Raise(LastStatus() != 0 ? LastStatus() : status::kBadParameter);
    }
    FillButtonInfo(state_, *info);
    return true;
  });
}

// Has no step beyond the capability check: with push buttons present it reports success.
bool CR4Scanner::ResetPushButton() {
  return Operation([&] {
    Require(state_, capability::kPushButtons);
    return true;
  });
}
bool CR4Scanner::CheckPushButton(WORD* state) {
  return Operation([&] { return trx9::CheckPushButton(state_, *state); });
}
bool CR4Scanner::SetLEDNumber(BYTE number) {
  return Operation([&] { return trx9::SetLEDNumber(state_, number); });
}
bool CR4Scanner::ReadLEDNumber(BYTE* number) {
  return Operation([&] { return trx9::ReadLEDNumber(state_, *number); });
}
bool CR4Scanner::GetLightStatus(BYTE* status) {
  return Operation([&] { return trx9::GetLightStatus(state_, *status); });
}
bool CR4Scanner::LampSwitch(BYTE on) {
  return Operation([&] { return trx9::LampSwitch(state_, on); });
}
bool CR4Scanner::SetPowerSaveTime(WORD minutes) {
  return Operation([&] { return trx9::SetPowerSaveTime(state_, minutes); });
}
bool CR4Scanner::DetectOtherAccessories(BYTE* record, WORD size) {
  return Operation([&] { return trx9::DetectOtherAccessories(state_, record, size); });
}
bool CR4Scanner::DoPaperFeed() {
  return Operation([&] { return trx9::DoPaperFeed(state_); });
}

// Sets a flag and returns at once, without waiting for a running operation to end. It touches
// nothing else and does not enter Operation, which suits a call that may come from any thread
// while another call is busy. The true result means the request was recorded, not that the job has
// stopped.
bool CR4Scanner::DoCancel() {
  state_.CancelRequested = true;
  return true;
}

bool CR4Scanner::SendEdgeData(EdgeData* edges, BYTE scanMethod) {
  return Operation([&] { return trx9::SendEdgeData(state_, *edges, scanMethod); });
}
bool CR4Scanner::LeadingSideEdge(DWORD leading, DWORD side) {
  return Operation([&] { return trx9::LeadingSideEdge(state_, leading, side); });
}
bool CR4Scanner::TuneScanLength(WORD direction, WORD lines, BYTE byPortion) {
  return Operation([&] { return trx9::TuneScanLength(state_, direction, lines, byPortion); });
}
bool CR4Scanner::SwitchStrip(WORD qualifier) {
  return Operation([&] { return trx9::SwitchStrip(state_, qualifier); });
}
bool CR4Scanner::SendOpticalUnitControl(BYTE* record8) {
  return Operation([&] { return trx9::SendOpticalUnitControl(state_, record8); });
}
bool CR4Scanner::SendRawDataControl(RawDataControl* control) {
  return Operation([&] { return trx9::SendRawDataControl(state_, *control); });
}
// Hands over rawData_ as well as state_. ReadRawData receives the same member, so the two calls
// share state and a change to how one uses it has to be checked against the other.
bool CR4Scanner::SendControlRawData(BYTE* control16, BYTE* answer32) {
  return Operation([&] { return trx9::SendControlRawData(state_, rawData_, control16, answer32); });
}
bool CR4Scanner::ReadRawData(BYTE* buffer, DWORD size) {
  return Operation([&] { return trx9::ReadRawData(state_, rawData_, buffer, size); });
}
bool CR4Scanner::ReadAsicRegister(WORD reg, BYTE* value) {
  return Operation([&] { return trx9::ReadAsicRegister(state_, reg, *value); });
}
bool CR4Scanner::WriteAsicRegister(WORD reg, BYTE value) {
  return Operation([&] { return trx9::WriteAsicRegister(state_, reg, value); });
}

}  // namespace trx9
