// SPDX-License-Identifier: MIT
#include "diag/process_state.h"

#include <cstring>

namespace trx9 {

namespace {
SharedData& Local() {
  // Lives until the process ends; lines logged from late destructors may still read it.
  static SharedData* local = [] {
    auto* data = new SharedData;
    InitialiseSharedImage(data);
    return data;
  }();
  return *local;
}
std::atomic<SharedData*> g_shared{nullptr};
}  // namespace

void InitialiseSharedImage(SharedData* data) {
  std::memset(data->SharedDeviceName, 0, sizeof data->SharedDeviceName);
  new (&data->AttachCount) std::atomic<int32_t>(0);
  new (&data->BatchScanActive) std::atomic<uint32_t>(0);
  new (&data->CallState) std::atomic<uint32_t>(kCallStateNoEvent);
}

SharedData& Shared() {
  SharedData* mapped = g_shared.load(std::memory_order_acquire);
  return mapped != nullptr ? *mapped : Local();
}

void BindShared(SharedData* mapped) {
  g_shared.store(mapped, std::memory_order_release);
}

}  // namespace trx9
