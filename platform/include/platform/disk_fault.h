// SPDX-License-Identifier: MIT
// A disk that fills up, for tests: while a limit is set, positioned file writes
// (files::WriteAt) may write that many bytes in all before they fail with ENOSPC, and
// sysinfo::FreeDiskBytes answers no more than what is left. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::disk_fault {

// nullopt lifts the limit.
void SetSpaceLeft(std::optional<uint64_t> bytes);
std::optional<uint64_t> SpaceLeft();
// Takes `length` bytes of the space left; false (nothing taken) when they do not fit.
bool Take(uint64_t length);

// Sets a limit for one scope.
class ScopedSpaceLeft {
 public:
  explicit ScopedSpaceLeft(uint64_t bytes) { SetSpaceLeft(bytes); }
  ~ScopedSpaceLeft() { SetSpaceLeft(std::nullopt); }
  ScopedSpaceLeft(const ScopedSpaceLeft&) = delete;
  ScopedSpaceLeft& operator=(const ScopedSpaceLeft&) = delete;
};

}  // namespace platform::disk_fault
