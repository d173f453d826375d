// SPDX-License-Identifier: MIT
// Processor identification for the log's CPU report, and the time-stamp clock.
#pragma once

#include <cstdint>
#include <string>

namespace trx9 {

struct CpuInfo {
  std::string vendor;
  std::string name;
  std::string brand;
  std::string l1CodeLabel = "Instruction cache";
  int l1CodeKB = 0;
  std::string l1DataLabel = "Data cache";
  int l1DataKB = 0;
  int l2KB = 0;
  uint32_t featureEdx = 0;
  uint32_t featureEcx = 0;
  uint32_t extFeatureEdx = 0;
  uint32_t version = 0;
  uint32_t brandIndex = 0;
  int processors = 1;
  double frequencyMHz = 0;
};

// Identifies the processor; the frequency is the once-per-process measurement (a few ms).
CpuInfo BuildCpuInfo();

// The identification rules on their own, for a given CPUID result.
std::string CpuName(const std::string& vendor, uint32_t version, uint32_t brandIndex, int l2KB);
// Applies one leaf-2 cache descriptor byte.
void ApplyCacheDescriptor(uint8_t descriptor, CpuInfo& info);

}  // namespace trx9
