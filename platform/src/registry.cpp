// SPDX-License-Identifier: MIT
#include "platform/registry.h"

#include <cctype>

#include "platform/files.h"
#include "platform/folders.h"

namespace platform {

namespace {

// Turns a registry export in text form into a map of keys, each holding a map of named, typed
// values, and answers lookups from it. Load reads the file and gives its content to Parse, which
// walks it line by line, tracks the current key and passes what follows each '=' to ParseValue.
// Names go through Upper both when stored and when looked up, so lookups ignore case. A line that
// does not parse is counted and skipped instead of ending the parse, and Problem turns the
// resulting status into a message.
std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The result is a view into the caller's text and must not outlive it. '\r' is cut only at the
// end, which is what strips CRLF line ends.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Reads a quoted string starting at text[pos] == '"'; handles \\ and \" escapes.
bool ReadQuoted(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < text.size()) {
    char c = text[pos++];
    // On success pos is left just past the closing quote, where callers go on to look for '=' or
    // trailing text.
    if (c == '"') return true;
    if (c == '\\' && pos < text.size()) {
      out += text[pos++];
    } else {
      out += c;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    // Each byte needs exactly two digits, so a lone digit at the end fails; an empty list succeeds
    // with no bytes.
    if (i + 1 >= text.size()) return false;
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    // Bytes must be separated: "01,02" gives two bytes, while "0102" is refused.
    if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') return false;
  }
  return true;
}

bool ParseValue(std::string_view data, RegValue& value) {
  data = Trim(data);
  if (!data.empty() && data.front() == '"') {
    size_t pos = 0;
    std::string text;
    if (!ReadQuoted(data, pos, text) || !Trim(data.substr(pos)).empty()) return false;
    value.type = RegType::String;
    value.text = std::move(text);
    return true;
  }
  std::string lower = Upper(data.substr(0, std::min<size_t>(data.size(), 8)));
  if (lower.rfind("DWORD:", 0) == 0) {
    std::string_view digits = Trim(data.substr(6));
    // Eight hex digits fill 32 bits exactly, so this limit keeps the sum below from overflowing;
    // "1f" gives 1 * 16 + 15 = 31.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    value.type = RegType::Dword;
    value.dword = v;
    return true;
  }
  if (lower.rfind("HEX", 0) == 0) {
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) return false;
    // The text between "hex" and the colon picks the type: "hex(7):41,00" gives "(7)", plain
    // "hex:" gives an empty kind. The colon is at index 3 or later because the prefix has matched.
    std::string_view kind = data.substr(3, colon - 3);
    if (kind.empty()) {
      value.type = RegType::Binary;
    } else if (kind == "(2)") {
      value.type = RegType::ExpandString;
    } else if (kind == "(7)") {
      value.type = RegType::MultiString;
    } else if (kind == "(4)") {
      value.type = RegType::Dword;
    } else {
      value.type = RegType::Other;
    }
    if (!ParseHexBytes(data.substr(colon + 1), value.bytes)) return false;
    if (value.type == RegType::ExpandString) {
      // Each byte becomes one character up to the first zero, so 41,42,00 gives "AB"; bytes keeps
      // the whole list.
      for (uint8_t b : value.bytes) {
        if (b == 0) break;
        value.text += static_cast<char>(b);
      }
    } else if (value.type == RegType::Dword) {
      if (value.bytes.size() != 4) return false;
      // The bytes are little-endian: 78,56,34,12 gives 0x12345678. The top byte is cast first so
      // that its shift cannot run into the sign bit of an int.
      value.dword = value.bytes[0] | (value.bytes[1] << 8) | (value.bytes[2] << 16) |
                    (static_cast<uint32_t>(value.bytes[3]) << 24);
    }
    return true;
  }
  return false;
}

}  // namespace

RegistryFile RegistryFile::Load(const std::string& path) {
  auto content = files::ReadFile(path, 16u << 20);
  RegistryFile registry = content ? Parse(*content) : RegistryFile{};
  // A failed read still returns a usable, empty registry; the status tells a file that is there
  // but unreadable from one that does not exist.
  if (!content)
    registry.status_ = files::FileExists(path) ? RegistryStatus::Unreadable : RegistryStatus::Absent;
  registry.path_ = path;
  return registry;
}

RegistryFile RegistryFile::LoadDefault() { return Load(folders::RegistryPath()); }

RegistryFile RegistryFile::Parse(std::string_view text) {
  RegistryFile registry;
  // Lines under a deleted key are dropped quietly; under a broken key line only that line counts.
  enum class Section { None, Key, Deleted, Broken } section = Section::None;
  std::map<std::string, RegValue>* current = nullptr;
  bool first = true;   // the first line with content may be the format's header
  size_t number = 0;   // physical line number
  size_t logical = 0;  // where the line being read (with its continuations) started
  auto unparsable = [&] {
    if (registry.unparsableLines_++ == 0) registry.firstUnparsableLine_ = logical;
  };
  std::string pending;  // a value continued with a trailing backslash
  size_t start = 0;
  // With <=, text ending in a newline gets one more, empty pass, which flushes a value whose last
  // line ended in a backslash.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (pending.empty()) logical = number;
    if (!pending.empty() || (!raw.empty() && raw.back() == '\\' && raw.find("=hex") != std::string_view::npos)) {
      pending += raw;
      if (!pending.empty() && pending.back() == '\\') {
        pending.pop_back();
        // When the text ends right after the backslash, what has been gathered so far is parsed
        // instead of being lost.
        if (start <= text.size()) continue;
      }
      raw = pending;
    }
    // Copied before pending is cleared, since raw may be a view into it.
    std::string line(raw);
    pending.clear();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    const bool header = first && (line == "REGEDIT4" || line.rfind("Windows Registry Editor", 0) == 0);
    first = false;
    if (header) continue;
    if (line[0] == '[') {
      // The last ']' closes the key, so a key name may itself contain ']'. Requiring close >= 2
      // refuses "[]" and makes key[0] below valid.
      size_t close = line.rfind(']');
      if (close == std::string::npos || close < 2) {
        current = nullptr;  // a broken key line: ignore its values too
        section = Section::Broken;
        unparsable();
        continue;
      }
      std::string key = line.substr(1, close - 1);
      if (key[0] == '-') {  // a deleted key
        registry.keys_.erase(Upper(key.substr(1)));
        current = nullptr;
        section = Section::Deleted;
        continue;
      }
      // A key that appears again continues the same map, so later values replace earlier ones. A
      // key without values is still created, and KeyExists finds it.
      current = &registry.keys_[Upper(key)];
      section = Section::Key;
      continue;
    }
    if (current == nullptr) {
      if (section == Section::None) unparsable();
      continue;
    }
    std::string name;
    size_t pos = 0;
    // '@' is the key's default value; it is stored under the empty name.
    if (line[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, name)) {
      unparsable();
      continue;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') {
      unparsable();
      continue;
    }
    std::string_view data = std::string_view(line).substr(pos + 1);
    if (Trim(data) == "-") {
      current->erase(Upper(name));
      continue;
    }
    // Built anew for each line, because ParseValue may set the type or bytes before it fails.
    RegValue value;
    if (ParseValue(data, value)) {
      (*current)[Upper(name)] = std::move(value);
    } else {
      unparsable();
    }
  }
  registry.status_ = registry.unparsableLines_ == 0 ? RegistryStatus::Read : RegistryStatus::Unparsable;
  return registry;
}

std::string RegistryFile::Problem() const {
  const std::string file = path_.empty() ? std::string("the registry") : "the registry file " + path_;
  switch (status_) {
    case RegistryStatus::Unreadable:
      return file + " cannot be read; the driver uses its defaults";
    case RegistryStatus::Unparsable:
      return file + " has " + std::to_string(unparsableLines_) +
             (unparsableLines_ == 1 ? " line" : " lines") + " that cannot be parsed (the first is line " +
             std::to_string(firstUnparsableLine_) + "); " + (unparsableLines_ == 1 ? "it is" : "they are") +
             " ignored";
    case RegistryStatus::Absent:
    case RegistryStatus::Read:
      break;
  }
  return {};
}

bool RegistryFile::KeyExists(std::string_view key) const { return keys_.count(Upper(key)) != 0; }

// Returns null for a missing key and a missing value alike. The pointer leads into this object's
// own storage, so it must not be kept longer than the registry.
const RegValue* RegistryFile::Find(std::string_view key, std::string_view name) const {
  auto k = keys_.find(Upper(key));
  if (k == keys_.end()) return nullptr;
  auto v = k->second.find(Upper(name));
  return v == k->second.end() ? nullptr : &v->second;
}

std::optional<std::string> RegistryFile::GetString(std::string_view key, std::string_view name,
                                                   size_t maxBytes) const {
  const RegValue* value = Find(key, name);
  if (value == nullptr || (value->type != RegType::String && value->type != RegType::ExpandString)) {
    return std::nullopt;
  }
  // maxBytes counts a terminating NUL, as for a C buffer: 5 lets "abcdef" through as "abcd". Zero
  // is handled apart because maxBytes - 1 would wrap round and return the whole text.
  if (maxBytes == 0) return std::string();
  return value->text.substr(0, maxBytes - 1);
}

std::optional<uint32_t> RegistryFile::GetDword(std::string_view key, std::string_view name) const {
  const RegValue* value = Find(key, name);
  if (value == nullptr || value->type != RegType::Dword) return std::nullopt;
  return value->dword;
}

}  // namespace platform
