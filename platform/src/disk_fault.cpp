// SPDX-License-Identifier: MIT
#include "platform/disk_fault.h"

#include <mutex>

namespace platform::disk_fault {

namespace {
// Keeps an optional budget of bytes that Take draws down under one mutex; with none set, every
// request passes.
std::mutex g_mutex;
std::optional<uint64_t> g_left;  // guarded by g_mutex
}  // namespace

void SetSpaceLeft(std::optional<uint64_t> bytes) {
  std::lock_guard lock(g_mutex);
  g_left = bytes;
}

std::optional<uint64_t> SpaceLeft() {
  std::lock_guard lock(g_mutex);
  return g_left;
}

bool Take(uint64_t length) {
  std::lock_guard lock(g_mutex);
  if (!g_left) return true;
  // A refused request takes nothing: with 100 left, 150 fails and 100 remain.
  if (length > *g_left) return false;
  *g_left -= length;
  return true;
}

}  // namespace platform::disk_fault
