// SPDX-License-Identifier: MIT
// System information: memory, disk, processor identification and counters, threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::sysinfo {

uint64_t PhysicalMemoryBytes();  // 64-bit: never wraps above 4 GiB
uint64_t AvailableMemoryBytes();
// Physical memory and swap together (zeros when unknown).
struct VirtualMemory {
  uint64_t total = 0, available = 0;
};
VirtualMemory VirtualMemoryBytes();
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// CPUID; false (registers zero) on processors without it.
bool Cpuid(uint32_t leaf, uint32_t subleaf, std::array<uint32_t, 4>& eax_ebx_ecx_edx);
// Time-stamp counter; off x86 a monotonic nanosecond count stands in for it.
uint64_t TimeStampCounter();
// High-resolution monotonic counter and its frequency (ticks per second).
uint64_t PerformanceCounter();
uint64_t PerformanceFrequency();
int ProcessorCount();  // processors in this process's affinity mask
uint64_t CurrentThreadId();

// Pins the calling thread to the first processor and raises its priority for the life
// of the object, best effort; restores both afterwards.
class PinnedThread {
 public:
  PinnedThread();
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  bool affinitySaved_ = false;
  bool priorityRaised_ = false;
  int oldPolicy_ = 0;
  int oldPriority_ = 0;
  alignas(8) unsigned char oldMask_[128] = {};
};

}  // namespace platform::sysinfo
