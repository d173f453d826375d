// SPDX-License-Identifier: MIT
// Gamma, colour and calibration operations of the scanner object.
#include <cstring>
#include <new>

#include "api/r4_scanner.h"
#include "diag/operation.h"
#include "diag/status.h"
#include "scanner/calibration.h"
#include "scanner/gamma.h"

namespace trx9 {

namespace {

// A record the caller must give; the exports check it too.
bool Missing(const void* p) {
  // True means the pointer is null and the bad-parameter status is already set, so callers just
  // return false and the command is not attempted.
  if (p != nullptr) return false;
  SetLastStatus(status::kBadParameter);
  return true;
}

}  // namespace

bool CR4Scanner::SetGammaTable(BYTE* table, BYTE color, DWORD length) {
  if (Missing(table)) return false;
  // StartScan sends the stored tables again when a job needs them.
  if (color <= 3) {
    // Colour 0 stands for all three channels and fills slots 0 to 2; colours 1 to 3 fill one slot
    // each, so 2 writes slot 1. Higher values store nothing but are still passed on to the command
    // below.
    for (int c = color == 0 ? 1 : color; c <= (color == 0 ? 3 : color); ++c) {
      std::memcpy(state_.gammaTables[c - 1], table, sizeof state_.gammaTables[0]);
    }
  }
  return Operation([&] { return trx9::SetGammaTable(state_, table, color, length); });
}

bool CR4Scanner::SetGamma16BitTable(WORD* table, BYTE color, DWORD length) {
  if (Missing(table)) return false;
  // Unlike SetGammaTable, this keeps no copy in gammaTables, so the 8-bit tables stored there stay
  // as they were.
  return Operation([&] { return trx9::SetGamma16BitTable(state_, table, color, length); });
}

bool CR4Scanner::SetColorMatrix(ColorMatrix* matrix) {
  if (Missing(matrix)) return false;
  return Operation([&] { return trx9::SetColorMatrix(state_, matrix); });
}

bool CR4Scanner::GetColorMatrix(ColorMatrix* matrix) {
  if (Missing(matrix)) return false;
  return Operation([&] { return trx9::GetColorMatrix(state_, matrix); });
}

bool CR4Scanner::SetConvolution(int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, BYTE k6) {
  return Operation([&] { return trx9::SetConvolution(state_, k1, k2, k3, k4, k5, k6); });
}

bool CR4Scanner::DoCalibration() {
  return Operation([&] { return trx9::DoCalibration(state_); });
}

bool CR4Scanner::ReadCaliFormat(BYTE* format32) {
  if (Missing(format32)) return false;
  return Operation([&] { return trx9::ReadCaliFormat(state_, format32); });
}

bool CR4Scanner::ReadPRNURaw(BYTE* buffer, DWORD size) {
  // A null buffer is accepted when size is 0, because the size test comes first and skips Missing,
  // leaving the status alone.
  if (size != 0 && Missing(buffer)) return false;
  return Operation([&] { return trx9::ReadPRNURaw(state_, buffer, size); });
}

bool CR4Scanner::GetBackgroundRaster(BYTE* buffer, DWORD size) {
  return Operation([&] { return trx9::GetBackgroundRaster(state_, buffer, size); });
}

bool CR4Scanner::GetRawDataInfo(RawDataInfo* info) {
  if (Missing(info)) return false;
  return Operation([&] {
    ScannerAbilityEx ability;
    // The extended record is passed on only when it was filled completely. On false it may hold
    // just its first part, so the callee gets null instead and must handle that.
    bool extended = GetScannerAbilityEx(&ability);
    return trx9::GetRawDataInfo(state_, extended ? &ability : nullptr, info);
  });
}

bool CR4Scanner::EraseIRBaseValue() {
  return Operation([&] { return trx9::EraseIRBaseValue(state_); });
}

}  // namespace trx9
