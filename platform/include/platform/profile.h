// SPDX-License-Identifier: MIT
// Profile (INI) files with the Windows semantics: every read sees the file's current
// content, every write rewrites the file at once (atomically), a written key replaces
// the existing one in place, new keys and sections are appended, section and key names
// compare without case, lines end in CR LF. Safe to call from any thread; writes to one
// file are serialised within the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::profile {

// GetPrivateProfileString: the value with surrounding blanks and one pair of matching
// quotes removed, or `def` when the section or key is absent.
std::string GetString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def);

// GetPrivateProfileInt: optional sign, decimal or 0x-prefixed hex digits up to the first
// other character ("12abc" is 12, "abc" is 0); `def` when the key is absent or empty.
int GetInt(const std::string& file, std::string_view section, std::string_view key, int def);

// WritePrivateProfileString: `value` nullopt deletes the key; `key` nullopt deletes the
// whole section. Returns false when the file cannot be written or read, and without touching the
// file when a text holds CR or LF, a section name holds ']', or a key holds '=' or begins
// with '[' or ';' (it would not read back as written).
bool WriteString(const std::string& file, std::string_view section, std::optional<std::string_view> key,
                 std::optional<std::string_view> value);

// One line for the user when `file` exists but cannot be read (not a regular file, no
// permission, too large): reads then see every key absent and writes fail. Empty otherwise.
std::string Problem(const std::string& file);

// The win.ini of the Windows folder (GetProfileInt / WriteProfileString).
std::string WinIniPath();

}  // namespace platform::profile
