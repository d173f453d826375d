#include "diag/status.h"

#include <atomic>

namespace trx9 {

namespace {
std::atomic<uint32_t> g_lastStatus{0};
}

void Raise(uint32_t code) {
  throw DriverError{code};
}

uint32_t LastStatus() {
  return g_lastStatus.load(std::memory_order_relaxed);
}
void SetLastStatus(uint32_t code) {
  g_lastStatus.store(code, std::memory_order_relaxed);
}

}  // namespace trx9
