// SPDX-License-Identifier: MIT
#include "api/scanner.h"

#include "diag/settings.h"
#include "diag/status.h"

namespace trx9 {

// Takes the debug level from the settings, with 0 replaced by 1, and supplies the shared refusal
// for unsupported operations.
CScanner::CScanner() {
  int32_t level = Settings().debugLevel;
  debugLevel_ = level != 0 ? level : 1;
}

CScanner::~CScanner() = default;

bool CScanner::Unsupported() {
  SetLastStatus(status::kBadParameter);
  return false;
}

}  // namespace trx9
