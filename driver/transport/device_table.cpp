#include "transport/device_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "diag/log.h"
#include "diag/settings.h"

namespace trx9 {

namespace {

// The simulator's models under the pid.codes open vendor id; a model's behaviour
// variants are its option bits and INQUIRY bytes.
constexpr DeviceConfig kBuiltInRows[] = {
    {0x1209, 0x0001, 256, 0x00000000},                                      // simplex ADF
    {0x1209, 0x0002, 256, 0x00000000},                                      // duplex, two passes
    {0x1209, 0x0003, 512, 0x00000000},                                      // duplex, one pass
    {0x1209, 0x0004, 64, option::kSplit64xBytePacket},                      // 64-byte packets
    {0x1209, 0x0005, 256, option::kFwReturnButtonStruct},                   // button structure
    {0x1209, 0x0006, 256, option::kRm51WriteNvmStyle | option::kLampWait},  // second NVM style
    {0x1209, 0x0007, 512, option::kDuplexCapable},                          // single-stream duplex
    {0x1209, 0x0008, 256, option::kCarryNextPage},                          // next page after end of page
    {0x1209, 0x0009, 256, option::kRm73Special},                            // end-of-page residue
    {kScsiRowVendor, 3, 256, 0},                                            // any SCSI scanner
};

constexpr ScsiIdentity kScsiIdentities[] = {
    {0, "VELMORA", "TRX9 S100"},
    {1, "VELMORA", "TRX9 D200"},
    {2, "VELMORA", "TRX9 D300"},
    {3, "", ""},  // generic entry: matched by peripheral type alone
    {4, "", ""},
};

constexpr size_t kTableCapacity = kMaxRegistryDeviceRows + std::size(kBuiltInRows) + 1;

std::mutex g_tableMutex;
DeviceConfig g_table[kTableCapacity];  // lives as long as the driver: CurrentDeviceConfig points into it
bool g_tableLoaded = false;
std::atomic<const DeviceConfig*> g_current{nullptr};

bool ParseHex(const std::string& text, uint32_t& value, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

void LoadTable() {
  const DriverSettings& settings = Settings();
  size_t n = 0;
  for (int i = 0; i < kMaxRegistryDeviceRows; ++i) {
    const auto& text = settings.deviceRows[i];
    DeviceConfig row{};
    if (text && ParseDeviceRow(text->c_str(), row)) g_table[n++] = row;
  }
  for (const DeviceConfig& row : kBuiltInRows) g_table[n++] = row;
  g_table[n] = kTerminatorRow;
  g_tableLoaded = true;
}

}  // namespace

bool ParseDeviceRow(const char* text, DeviceConfig& row) {
  std::string s = text;
  std::string parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t colon = s.find(':', start);
    if ((i < 3) != (colon != std::string::npos)) return false;
    parts[i] = s.substr(start, i < 3 ? colon - start : std::string::npos);
    start = colon + 1;
  }
  uint32_t vendor, product, options;
  if (!ParseHex(parts[0], vendor, 4) || !ParseHex(parts[1], product, 4) || !ParseHex(parts[3], options, 8)) {
    return false;
  }
  if (parts[2].empty() || parts[2].size() > 6 ||
      parts[2].find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // A user row names a USB device: the SCSI marker and the terminator are not ids.
  if (vendor >= kScsiRowVendor || vendor == 0) return false;
  row = {static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
         static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10)), options};
  return true;
}

const DeviceConfig* DefaultDeviceTable() {
  std::lock_guard lock(g_tableMutex);
  if (!g_tableLoaded) LoadTable();
  return g_table;
}

void ReloadDeviceTable() {
  std::lock_guard lock(g_tableMutex);
  // Rows in use keep their meaning: the current device's row is not rewritten under it.
  if (g_current.load() != nullptr && g_tableLoaded) return;
  LoadTable();
}

const ScsiIdentity* DefaultScsiIdentityTable() {
  return kScsiIdentities;
}

const DeviceConfig* CurrentDeviceConfig() {
  return g_current.load(std::memory_order_acquire);
}
void SetCurrentDeviceConfig(const DeviceConfig* row) {
  g_current.store(row, std::memory_order_release);
}

void LogDeviceConfiguration(const DeviceConfig& row) {
  if (LoggerLevel() == 0) return;
  auto yes = [&](uint32_t bit) { return (row.Options & bit) ? "Yes" : "NO"; };
  DebugPrintf(1, "Configure VID=%04X PID=%04X default buffer size=%iK", row.VendorId, row.ProductId,
              static_cast<int>(row.BufferSizeKB));
  DebugPrintf(1, "Option SPLIT_64XBYTE_PACKET =%s", yes(option::kSplit64xBytePacket));
  DebugPrintf(1, "Option DYNAMIC_CHANGE_BUFFER_SIZE =%s", yes(option::kDynamicChangeBufferSize));
  DebugPrintf(1, "Option DYNAMIC_EOP_BACKGROUND =%s", yes(option::kDynamicEopBackground));
  DebugPrintf(1, "Option RM73_SPECIAL =%s", yes(option::kRm73Special));
  DebugPrintf(1, "Option RM51_WRITE_NVM_STYLE =%s", yes(option::kRm51WriteNvmStyle));
  DebugPrintf(1, "Option FW_RETURN_BUTTON_STRUCT =%s", yes(option::kFwReturnButtonStruct));
}

}  // namespace trx9
