// SPDX-License-Identifier: MIT
#include "diag/status.h"

#include <atomic>

namespace trx9 {

namespace {
// Keeps the last status in one process-wide atomic, but routes a thread inside an OwnStatus scope
// to that object's own word.
std::atomic<uint32_t> g_lastStatus{0};
thread_local uint32_t* t_ownStatus = nullptr;
thread_local OwnStatus* t_ownScope = nullptr;
}  // namespace

OwnStatus::OwnStatus() : outer_(t_ownScope) {
  t_ownScope = this;
  t_ownStatus = &code_;
}

OwnStatus::~OwnStatus() {
  // Scopes must end in reverse order of creation: each reinstates the one it found, or the
  // process-wide word.
  t_ownScope = outer_;
  t_ownStatus = outer_ != nullptr ? &outer_->code_ : nullptr;
}

void Raise(uint32_t code) {
  throw DriverError{code};
}

uint32_t LastStatus() {
  if (t_ownStatus != nullptr) return *t_ownStatus;
  return g_lastStatus.load(std::memory_order_relaxed);
}
void SetLastStatus(uint32_t code) {
  if (t_ownStatus != nullptr) {
    *t_ownStatus = code;
    return;
  }
  g_lastStatus.store(code, std::memory_order_relaxed);
}

}  // namespace trx9
