// SPDX-License-Identifier: MIT
// Read-only access to the registry file: a REGEDIT4 text file standing in for the
// Windows registry. A key exists when its section exists; names compare without case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The key every driver and utility setting lives under.
inline constexpr std::string_view kTwainKey = "HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN";

enum class RegType { String, Dword, Binary, ExpandString, MultiString, Other };

struct RegValue {
  RegType type = RegType::String;
  std::string text;            // String and ExpandString
  uint32_t dword = 0;          // Dword
  std::vector<uint8_t> bytes;  // Binary and the hex(n) forms
};

// How reading the file went. A missing file is normal (every setting has a default); the others
// mean settings the user wrote may not apply.
enum class RegistryStatus { Absent, Read, Unreadable, Unparsable };

// A parsed snapshot of one registry file. Broken lines are skipped; a missing or
// unreadable file is an empty registry. Thread-compatible (immutable after Load).
class RegistryFile {
 public:
  static RegistryFile Load(const std::string& path);
  // The file named by TRX9_REGISTRY, else the installed default.
  static RegistryFile LoadDefault();
  static RegistryFile Parse(std::string_view text);

  bool KeyExists(std::string_view key) const;
  const RegValue* Find(std::string_view key, std::string_view name) const;
  // A string value, truncated to maxBytes - 1 characters the way a fixed buffer would hold it.
  std::optional<std::string> GetString(std::string_view key, std::string_view name,
                                       size_t maxBytes = 4096) const;
  std::optional<uint32_t> GetDword(std::string_view key, std::string_view name) const;

  RegistryStatus Status() const { return status_; }
  size_t UnparsableLines() const { return unparsableLines_; }
  size_t FirstUnparsableLine() const { return firstUnparsableLine_; }  // 1-based; 0 when none
  // One line for the user when the file is unreadable or has unparsable lines; empty otherwise.
  std::string Problem() const;

 private:
  std::string path_;
  RegistryStatus status_ = RegistryStatus::Read;
  size_t unparsableLines_ = 0;
  size_t firstUnparsableLine_ = 0;
  // Upper-cased key -> (upper-cased value name -> value).
  std::map<std::string, std::map<std::string, RegValue>> keys_;
};

}  // namespace platform
