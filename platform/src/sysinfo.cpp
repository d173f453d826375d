// SPDX-License-Identifier: MIT
#include "platform/sysinfo.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_fault.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Answers questions about the machine and the calling thread: memory, disk space, CPUID, time
// counters, processors and thread id. These queries keep no state, and where one can fail it
// returns a fallback such as 0 bytes, an empty optional or one processor. PinnedThread differs:
// its constructor changes the calling thread's affinity and nice value and its destructor puts
// them back, so both must run on the same thread. Without TRX9_X86, Cpuid returns false and
// TimeStampCounter uses the monotonic clock.
#define TRX9_X86 1
#endif

namespace platform::sysinfo {

namespace {
uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t AvailableMemoryBytes() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

VirtualMemory VirtualMemoryBytes() {
  struct ::sysinfo info {};
  if (::sysinfo(&info) != 0) return {};
  // The kernel gives sizes in multiples of mem_unit; a zero unit is taken as single bytes.
  const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
  return {(uint64_t{info.totalram} + info.totalswap) * unit, (uint64_t{info.freeram} + info.freeswap) * unit};
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users and is counted in f_frsize units.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  const std::optional<uint64_t> left = disk_fault::SpaceLeft();
  return left && *left < free ? *left : free;
}

bool Cpuid(uint32_t leaf, uint32_t subleaf, std::array<uint32_t, 4>& regs) {
  regs = {0, 0, 0, 0};
#ifdef TRX9_X86
  // The top bit selects the basic or extended range, each with its own maximum: leaf 0x80000002 is
  // checked against the extended one.
  uint32_t maxLeaf = __get_cpuid_max(leaf & 0x80000000u, nullptr);
  if (maxLeaf == 0 || leaf > maxLeaf) return false;
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  return false;
#endif
}

uint64_t TimeStampCounter() {
#ifdef TRX9_X86
  return __rdtsc();
#else
  return MonotonicNs();
#endif
}

uint64_t PerformanceCounter() {
  return MonotonicNs();
}
uint64_t PerformanceFrequency() {
  return 1000000000ull;
}
int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

uint64_t CurrentThreadId() {
  return static_cast<uint64_t>(syscall(SYS_gettid));
}

PinnedThread::PinnedThread() {
  static_assert(sizeof(cpu_set_t) <= sizeof(oldMask_));
  cpu_set_t old;
  CPU_ZERO(&old);
  if (pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0) {
    std::memcpy(oldMask_, &old, sizeof old);
    cpu_set_t first;
    CPU_ZERO(&first);
    // Picks the lowest CPU the thread may already use: a mask of {2, 3} pins it to 2.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &old)) {
        CPU_SET(cpu, &first);
        break;
      }
    }
    affinitySaved_ = pthread_setaffinity_np(pthread_self(), sizeof first, &first) == 0;
  }
  // A lower nice value for this thread; needs privileges, so it is best effort. Real-time
  // policies are avoided on purpose: the measurement spins for about half a second.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  // A nice value of -1 is valid, so errno, cleared beforehand, tells it from a failure.
  if (errno == 0) {
    oldPriority_ = nice;
    priorityRaised_ = setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), nice - 5) == 0;
  }
}

PinnedThread::~PinnedThread() {
  if (priorityRaised_) setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), oldPriority_);
  if (affinitySaved_) {
    cpu_set_t old;
    std::memcpy(&old, oldMask_, sizeof old);
    pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  }
}

}  // namespace platform::sysinfo
