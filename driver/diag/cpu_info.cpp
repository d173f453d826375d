// SPDX-License-Identifier: MIT
#include "diag/cpu_info.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "diag/log.h"
#include "platform/sysinfo.h"

namespace trx9 {

namespace {

using platform::sysinfo::Cpuid;

// The time-stamp counter's rate over a short real sleep, timed by the performance
// counter: a few milliseconds of waiting instead of seconds of spinning, and enough for a
// report with three decimals and for log time stamps.
constexpr auto kMeasureSpan = std::chrono::milliseconds(3);

// Reads both counters around the same sleep and scales one by the other. A sleep that runs longer
// than asked does no harm, because the elapsed time comes from the performance counter and not
// from the requested span. The result is in MHz, or 0 when no time could be measured.
double MeasureFrequency() {
  // Must live until the last reading: time-stamp counters of different cores need not agree, so
  // both readings should come from one core.
  platform::sysinfo::PinnedThread pinned;
  const uint64_t f = platform::sysinfo::PerformanceFrequency();
  const uint64_t counter = platform::sysinfo::PerformanceCounter();
  const uint64_t tsc = platform::sysinfo::TimeStampCounter();
  std::this_thread::sleep_for(kMeasureSpan);
  const uint64_t ticks = platform::sysinfo::PerformanceCounter() - counter;
  const uint64_t cycles = platform::sysinfo::TimeStampCounter() - tsc;
  if (ticks == 0 || f == 0) return 0;
  // Millions of cycles divided by elapsed seconds. With f = 10,000,000, 30,000 ticks are 3 ms;
  // 9,000,000 cycles in that time give 9 × 333.3, about 3000 MHz.
  return static_cast<double>(cycles) / 1e6 * (static_cast<double>(f) / static_cast<double>(ticks));
}

std::mutex g_frequencyMutex;
bool g_frequencyKnown = false;  // guarded by g_frequencyMutex
double g_frequency = 0;         // guarded by g_frequencyMutex

// Appends four bytes per register, in the order of the given indexes, which must lie in 0 to 3.
// Bytes are taken as they lie in memory and NULs are kept, so a caller expecting padding has to
// trim it.
std::string Text(const std::array<uint32_t, 4>& regs, std::initializer_list<int> order) {
  std::string text;
  for (int index : order) {
    char bytes[4];
    std::memcpy(bytes, &regs[index], 4);
    text.append(bytes, 4);
  }
  return text;
}

// A model without an entry gets the generic name of its family: family 5, model 5 passes every
// test and ends as "AMD 586 Unknown".
std::string AmdName(uint32_t family, uint32_t model) {
  if (family == 5) {
    if (model < 4) return "AMD K5";
    if (model == 6 || model == 7) return "AMD K6";
    if (model == 8) return "AMD K6-2";
    if (model == 9) return "AMD K6-3";
    return "AMD 586 Unknown";
  }
  if (family == 6) {
    switch (model) {
      case 1:
        return "AMD Athlon (slot) .25";
      case 2:
        return "AMD Athlon (slot) .18";
      case 3:
        return "AMD Duron";
      case 4:
        return "AMD Athlon(Thunderbird)";
      case 6:
        return "AMD Athlon MP/4/XP(Palomino)";
      case 7:
        return "AMD Duron(Morgan)";
      case 8:
      case 10:
        return "AMD Athlon XP/MP/Sempron";
      default:
        return "AMD 686 Unknown";
    }
  }
  return "AMD Unknown CPU";
}

// Picks by family, then by model. Some models cover several products, which the L2 size or brand
// index tells apart; in family 15 the brand index alone decides.
std::string IntelName(uint32_t family, uint32_t model, uint32_t brandIndex, int l2KB) {
  switch (family) {
    case 4:
      return "Intel 486";
    case 5:
      if (model == 1 || model == 2 || model == 7) return "Intel Pentium";
      if (model == 4 || model == 8) return "Intel PentiumMMX";
      if (model == 3) return "Intel Pentium OverDrive";
      return "Intel 586 Unknown";
    case 6:
      if (model == 1) return "Intel Pentium Pro";
      if (model == 3 || model == 5) {
        // For the same model, 0 KB of L2 gives Celeron, 512 gives Pentium II and 1024 gives the
        // Xeon. The 0 case must come first, or it would fall through to Pentium II.
        if (l2KB == 0) return "Intel Celeron";
        if (l2KB >= 1024) return "Intel Pentium II Xeon";
        return "Intel Pentium II";
      }
      if (model == 6) return "Intel Celeron";
      if (model == 7 || model == 8 || model == 10 || model == 11) {
        // Tested before the cache size, so index 1 or 3 means Celeron even with 1024 KB of L2.
        if (brandIndex == 1 || brandIndex == 3) return "Intel Celeron";
        if (brandIndex == 6 || brandIndex == 7 || l2KB >= 1024) return "Intel Pentium III Xeon";
        return "Intel Pentium III";
      }
      if (model == 9 || model == 13) return "Intel Pentium M";
      return "Intel 686 Unknown";
    case 15:
      if (brandIndex == 8 || brandIndex == 9) return "Intel Pentium 4";
      if (brandIndex == 10 || brandIndex == 20) return "Intel Celeron";
      if (brandIndex == 11 || brandIndex == 12 || brandIndex == 14) return "Intel Xeon";
      if (brandIndex == 0) return "Intel Unknown";
      return "Intel Unknonw CPU";
    default:
      return "Intel Unknown";
  }
}

}  // namespace

std::string CpuName(const std::string& vendor, uint32_t version, uint32_t brandIndex, int l2KB) {
  // Only the four-bit base fields are used; the extended family and model bits higher up are
  // ignored. A version of 0x6B1 gives family 6 and model 11.
  uint32_t family = (version >> 8) & 0xF;
  uint32_t model = (version >> 4) & 0xF;
  if (vendor == "AuthenticAMD") return AmdName(family, model);
  if (vendor == "GenuineIntel") return IntelName(family, model, brandIndex, l2KB);
  return "Unkown by this program";
}

// Applies one descriptor byte. Sizes are overwritten, not added up, so of two descriptors for the
// same cache the later one wins; an unlisted byte changes nothing.
void ApplyCacheDescriptor(uint8_t d, CpuInfo& info) {
  switch (d) {
    case 0x06:
      info.l1CodeKB = 8;
      break;
    case 0x08:
      info.l1CodeKB = 16;
      break;
    case 0x30:
      info.l1CodeKB = 32;
      break;
    case 0x0A:
    case 0x66:
      info.l1DataKB = 8;
      break;
    case 0x0C:
    case 0x60:
    case 0x67:
      info.l1DataKB = 16;
      break;
    case 0x2C:
    case 0x68:
      info.l1DataKB = 32;
      break;
    // The trace-cache cases also replace the label, which the report prints beside the size.
    case 0x70:
      info.l1CodeKB = 12;
      info.l1CodeLabel = "Trace cache";
      break;
    case 0x71:
      info.l1CodeKB = 16;
      info.l1CodeLabel = "Trace cache";
      break;
    case 0x72:
      info.l1CodeKB = 32;
      info.l1CodeLabel = "Trace cache";
      break;
    case 0x39:
    case 0x3B:
    case 0x41:
    case 0x79:
      info.l2KB = 128;
      break;
    case 0x3C:
    case 0x42:
    case 0x7A:
    case 0x82:
      info.l2KB = 256;
      break;
    case 0x43:
    case 0x7B:
    case 0x7F:
    case 0x83:
    case 0x86:
      info.l2KB = 512;
      break;
    case 0x44:
    case 0x78:
    case 0x7C:
    case 0x84:
    case 0x87:
      info.l2KB = 1024;
      break;
    case 0x45:
    case 0x7D:
    case 0x85:
      info.l2KB = 2048;
      break;
    default:
      break;
  }
}

// The order of steps matters: vendor and version decide how the caches are read, and the L2 size
// must be settled before CpuName uses it. A leaf that cannot be read leaves its fields at their
// defaults.
CpuInfo BuildCpuInfo() {
  CpuInfo info;
  std::array<uint32_t, 4> r{};
  // The registers are stored as EAX, EBX, ECX, EDX, but the vendor text runs through EBX, EDX,
  // ECX, hence the order 1, 3, 2.
  if (Cpuid(0, 0, r)) info.vendor = Text(r, {1, 3, 2});
  if (Cpuid(1, 0, r)) {
    info.version = r[0];
    info.brandIndex = r[1] & 0xFF;
    info.featureEcx = r[2];
    info.featureEdx = r[3];
  }
  std::array<uint32_t, 4> ext{};
  // The highest extended leaf the processor offers. Taking 0 on failure makes every extended check
  // below fail, so those leaves are not queried.
  uint32_t maxExt = Cpuid(0x80000000u, 0, ext) ? ext[0] : 0;
  if (maxExt >= 0x80000001u && Cpuid(0x80000001u, 0, r)) info.extFeatureEdx = r[3];
  if (maxExt >= 0x80000002u) {
    std::string brand;
    // Each leaf holds 16 characters, so the three together give up to 48.
    for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= maxExt; ++leaf) {
      Cpuid(leaf, 0, r);
      brand += Text(r, {0, 1, 2, 3});
    }
    brand = brand.c_str();  // stop at the first NUL
    // Some processors pad the brand with leading blanks; a brand of blanks alone becomes empty.
    size_t first = brand.find_first_not_of(' ');
    info.brand = first == std::string::npos ? std::string() : brand.substr(first);
  }
  uint32_t family = (info.version >> 8) & 0xF;
  if (info.vendor == "AuthenticAMD" && (family == 5 || family == 6)) {
    if (maxExt >= 0x80000005u && Cpuid(0x80000005u, 0, r)) {
      // The top byte is the size in KB: 0x40020140 shifted right by 24 is 0x40, or 64 KB.
      info.l1DataKB = static_cast<int>(r[2] >> 24);
      info.l1CodeKB = static_cast<int>(r[3] >> 24);
    }
    // Here the size in KB fills the upper 16 bits: 0x02006140 gives 0x0200, or 512 KB.
    if (maxExt >= 0x80000006u && Cpuid(0x80000006u, 0, r)) info.l2KB = static_cast<int>(r[2] >> 16);
  } else if (Cpuid(2, 0, r)) {
    for (int reg = 0; reg < 4; ++reg) {
      if (r[reg] & 0x80000000u) continue;  // register holds no descriptors
      // The lowest byte of EAX is not a cache descriptor, so register 0 starts at byte 1.
      for (int byte = (reg == 0 ? 1 : 0); byte < 4; ++byte) {
        ApplyCacheDescriptor(static_cast<uint8_t>(r[reg] >> (8 * byte)), info);
      }
    }
  }
  uint32_t model = (info.version >> 4) & 0xF;
  // Replaces whatever the cache leaf gave for these two models with a fixed 512 KB.
  if (info.vendor == "AuthenticAMD" && family == 6 && (model == 1 || model == 2)) info.l2KB = 512;
  info.name = CpuName(info.vendor, info.version, info.brandIndex, info.l2KB);
  info.processors = platform::sysinfo::ProcessorCount();
  info.frequencyMHz = CpuFrequencyMHz();
  return info;
}

// The mutex stays locked during the measurement, so a second caller waits for the first one's
// result instead of measuring again.
double CpuFrequencyMHz() {
  // Measured once, on first need (the log being on), by the thread that needs it.
  std::lock_guard lock(g_frequencyMutex);
  if (!g_frequencyKnown) {
    g_frequency = MeasureFrequency();
    // Set even when the measurement gave 0, so a failed attempt is kept and not repeated.
    g_frequencyKnown = true;
  }
  return g_frequency;
}

// Builds the whole CpuInfo before printing, so the first report in a process may pause briefly for
// the frequency measurement.
void LogCpuReport() {
  if (LoggerLevel() == 0) return;  // nothing to report, nothing to measure
  CpuInfo info = BuildCpuInfo();
  auto yes = [](bool b) { return b ? "Yes" : "No"; };
  DebugPrint(1, "============<CPU Information>==============");
  DebugPrintf(1, "CPU: %s - %s", info.name.c_str(), info.brand.c_str());
  DebugPrintf(1, "Frequency = %.3f Mhz", info.frequencyMHz);
  DebugPrintf(1, "L1 Data Cache: %s - %i K", info.l1DataLabel.c_str(), info.l1DataKB);
  DebugPrintf(1, "L1 Code Cache: %s - %i K", info.l1CodeLabel.c_str(), info.l1CodeKB);
  DebugPrintf(1, "L2 Cache: %i K", info.l2KB);
  DebugPrintf(1, "MMX: %s ", yes(info.featureEdx & (1u << 23)));
  // This bit comes from the extended leaf's EDX, unlike the other flags, which come from leaf 1;
  // bit 31 of featureEdx has another meaning.
  DebugPrintf(1, "3DNow: %s ", yes(info.extFeatureEdx & (1u << 31)));
  DebugPrintf(1, "SSE: %s ", yes(info.featureEdx & (1u << 25)));
  DebugPrintf(1, "SSE2: %s ", yes(info.featureEdx & (1u << 26)));
  DebugPrintf(1, "SSE3: %s ", yes(info.featureEcx & 1u));
  DebugPrint(1, "============================================");
}

}  // namespace trx9
