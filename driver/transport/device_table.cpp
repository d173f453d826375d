// SPDX-License-Identifier: MIT
#include "transport/device_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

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
    {0x1209, 0x0007, 512, option::kSingleStreamDuplex},                     // single-stream duplex
    {0x1209, 0x0008, 256, option::kCarryNextPage},                          // next page after end of page
    {0x1209, 0x0009, 256, option::kRm73Special},                            // end-of-page residue
    // The same models behind a SCSI host adapter; ProductId is the identity entry.
    {kScsiRowVendor, 0, 256, 0x00000000},
    {kScsiRowVendor, 1, 256, 0x00000000},
    {kScsiRowVendor, 2, 512, 0x00000000},
    {kScsiRowVendor, 4, 64, option::kSplit64xBytePacket},
    {kScsiRowVendor, 5, 256, option::kFwReturnButtonStruct},
    {kScsiRowVendor, 6, 256, option::kRm51WriteNvmStyle | option::kLampWait},
    {kScsiRowVendor, 7, 512, option::kSingleStreamDuplex},
    {kScsiRowVendor, 8, 256, option::kCarryNextPage},
    {kScsiRowVendor, 9, 256, option::kRm73Special},
    {kScsiRowVendor, kGenericScsiEntry, 256, 0},  // any SCSI scanner; rows after it never match
};

constexpr ScsiIdentity kBuiltInIdentities[] = {
    {0, "VELMORA", "TQ-1000S"},
    {1, "VELMORA", "TQ-2000D"},
    {2, "VELMORA", "TQ-3000DX"},
    // The generic entry is matched by peripheral type alone; its texts only keep the table
    // from ending here.
    {3, "*", "*"},
    {4, "VELMORA", "TQ-600F"},
    {5, "VELMORA", "TQ-1500B"},
    {6, "VELMORA", "TQ-5100R"},
    {7, "VELMORA", "TQ-6200DS"},
    {8, "VELMORA", "TQ-7000Q"},
    {9, "VELMORA", "TQ-7300R"},
};

constexpr size_t kTableCapacity = 2 * kMaxRegistryDeviceRows + std::size(kBuiltInRows) + 1;
constexpr size_t kIdentityCapacity = std::size(kBuiltInIdentities) + kMaxRegistryDeviceRows + 1;

std::mutex g_tableMutex;
DeviceConfig g_table[kTableCapacity];  // lives as long as the driver: CurrentDeviceConfig points into it
ScsiIdentity g_identities[kIdentityCapacity];
bool g_tableLoaded = false;
std::atomic<const DeviceConfig*> g_current{nullptr};

// 1 to `digits` hex digits and nothing else: strtoul would also take blanks, a sign or
// "0x", and "-1" would turn a product id into the 0xFFFF wildcard. Shorter fields than
// the documented ones are kept: rows written that way have always worked.
bool ParseHex(std::string_view text, size_t digits, uint32_t& value) {
  if (text.empty() || text.size() > digits) return false;
  value = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// Decimal digits only, 1..kMaxBufferSizeKB.
bool ParseBufferSizeKB(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= kMaxBufferSizeKB;
}

void LoadTable() {
  const DriverSettings& settings = Settings();
  size_t n = 0;
  for (int i = 0; i < kMaxRegistryDeviceRows; ++i) {
    const auto& text = settings.deviceRows[i];
    DeviceConfig row{};
    if (!text) continue;
    if (ParseDeviceRow(text->c_str(), row)) {
      g_table[n++] = row;
    } else {
      DebugPrintf(1, "Registry value Device%d=\"%s\" is not VVVV:PPPP:KB:OOOOOOOO, row skipped", i,
                  text->c_str());
    }
  }
  size_t identities = 0;
  for (const ScsiIdentity& identity : kBuiltInIdentities) g_identities[identities++] = identity;
  for (int i = 0; i < kMaxRegistryDeviceRows; ++i) {
    const auto& text = settings.scsiDeviceRows[i];
    if (!text) continue;
    DeviceConfig row{};
    ScsiIdentity identity{};
    if (!ParseScsiDeviceRow(text->c_str(), row, identity)) {
      DebugPrintf(1, "Registry value ScsiDevice%d=\"%s\" is not VENDOR:PRODUCT:KB:OOOOOOOO, row skipped", i,
                  text->c_str());
      continue;
    }
    identity.Index = static_cast<uint32_t>(identities);
    row.ProductId = static_cast<uint16_t>(identities);
    g_identities[identities++] = identity;
    g_table[n++] = row;
  }
  g_identities[identities] = ScsiIdentity{};
  for (const DeviceConfig& row : kBuiltInRows) g_table[n++] = row;
  g_table[n] = kTerminatorRow;
  g_tableLoaded = true;
}

// A registry row's four fields separated by ':'; false for any other number of fields.
bool SplitRow(std::string_view s, std::string_view (&parts)[4]) {
  for (int i = 0; i < 4; ++i) {
    const size_t colon = s.find(':');
    if ((i < 3) != (colon != std::string_view::npos)) return false;
    parts[i] = s.substr(0, colon);
    if (i < 3) s.remove_prefix(colon + 1);
  }
  return true;
}

// An INQUIRY identification text: printable ASCII, blanks only inside.
bool IdentityText(std::string_view text, size_t maxLength) {
  if (text.empty() || text.size() > maxLength || text.front() == ' ' || text.back() == ' ') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != ':'; });
}

}  // namespace

bool ParseDeviceRow(const char* text, DeviceConfig& row) {
  std::string_view parts[4];
  if (!SplitRow(text, parts)) return false;
  uint32_t vendor, product, sizeKB, options;
  if (!ParseHex(parts[0], 4, vendor) || !ParseHex(parts[1], 4, product) ||
      !ParseBufferSizeKB(parts[2], sizeKB) || !ParseHex(parts[3], 8, options)) {
    return false;
  }
  // A user row names a USB device: the SCSI marker and the terminator are not ids.
  if (vendor >= kScsiRowVendor || vendor == 0) return false;
  row = {static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), sizeKB, options};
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

bool ParseScsiDeviceRow(const char* text, DeviceConfig& row, ScsiIdentity& identity) {
  std::string_view parts[4];
  uint32_t sizeKB, options;
  if (!SplitRow(text, parts) || !IdentityText(parts[0], sizeof identity.Vendor) ||
      !IdentityText(parts[1], sizeof identity.Product) || !ParseBufferSizeKB(parts[2], sizeKB) ||
      !ParseHex(parts[3], 8, options)) {
    return false;
  }
  identity = ScsiIdentity{};
  std::memcpy(identity.Vendor, parts[0].data(), parts[0].size());
  std::memcpy(identity.Product, parts[1].data(), parts[1].size());
  row = {kScsiRowVendor, 0, sizeKB, options};
  return true;
}

const ScsiIdentity* DefaultScsiIdentityTable() {
  std::lock_guard lock(g_tableMutex);
  if (!g_tableLoaded) LoadTable();
  return g_identities;
}

const ScsiIdentity* FindScsiIdentity(const ScsiIdentity* table, uint16_t position) {
  for (uint16_t i = 0;; ++i) {
    if (table[i].Vendor[0] == '\0') return nullptr;
    if (i == position) return &table[i];
  }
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
