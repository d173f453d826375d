// SPDX-License-Identifier: MIT
// Scan setup and the page cycle of the scanner object, over the scan engine.
#include "api/r4_scanner.h"
#include "diag/log.h"
#include "diag/operation.h"
#include "diag/status.h"
#include "engine/scan_setup.h"

namespace trx9 {

// Passes scan setup, start, reads and stop to the scan engine, each run inside Operation.
// GetEOPStatus and ExchangeRearPage go to the engine directly, outside Operation. ReadScanEx is
// built on ReadScan and then works out how many whole lines of the request count as image.
bool CR4Scanner::SetScanParameter(ScanParameter* parameter) {
  if (parameter == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // The caller's record is copied: nothing keeps a pointer to it.
  const ScanParameter copy = *parameter;
  return Operation([&] { return engine_->SetScanParameter(copy); });
}

bool CR4Scanner::StartScan() {
  return Operation([&] { return engine_->StartScan(); });
}

bool CR4Scanner::ReadScan(BYTE* status, BYTE* buffer, DWORD bytes) {
  return Operation([&] { return engine_->ReadScan(status, buffer, bytes); });
}

bool CR4Scanner::StopScan() {
  return Operation([&] { return engine_->StopScan(); });
}

bool CR4Scanner::GetEOPStatus() {
  return engine_->GetEOPStatus();
}

bool CR4Scanner::ReadScanEx(ReadScanExParam* p) {
  if (p == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  BYTE flag = 0;
  // The status byte ends in a local and is not passed on. On failure the dwEffective fields of the
  // record are left as the caller set them.
  if (!ReadScan(&flag, p->pBuffer, p->dwRequestBytes)) {
    DebugPrint(2, "CR4::ReadScanEx return false ~ *^^*");
    return false;
  }
  const uint32_t lineSize = engine::LineBytes(state_.ap);
  // A line size of 0 gives 0 lines instead of a division by zero, and a partial line is dropped.
  // With 1000-byte lines a request of 2500 bytes counts as 2 lines; if the engine keeps both,
  // dwEffectiveBytes becomes 2000.
  const uint32_t lines = lineSize != 0 ? p->dwRequestBytes / lineSize : 0;
  p->dwEffectiveLines = engine_->EffectiveLines(lines);
  p->dwEffectiveBytes = p->dwEffectiveLines * lineSize;
  DebugPrint(2, "CR4::ReadScanEX return ");
  DebugPrintf(2, "  dwRequestBytes=%i", static_cast<int>(p->dwRequestBytes));
  DebugPrintf(2, "  dwEffectiveBytes=%i", static_cast<int>(p->dwEffectiveBytes));
  DebugPrintf(2, "  dwEffectiveLines=%i", static_cast<int>(p->dwEffectiveLines));
  return true;
}

bool CR4Scanner::ExchangeRearPage(std::unique_ptr<PageBuffer>& page) {
  return engine_->ExchangeRearPage(page);
}

}  // namespace trx9
