#include "api/scanner.h"

#include "platform/registry.h"

namespace trx9 {

CScanner::CScanner() {
  auto level = platform::RegistryFile::LoadDefault().GetDword(platform::kTwainKey, "DEBUGLEVEL");
  debugLevel_ = (level && *level != 0) ? static_cast<int32_t>(*level) : 1;
}

CScanner::~CScanner() = default;

}  // namespace trx9
