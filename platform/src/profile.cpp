// SPDX-License-Identifier: MIT
#include "platform/profile.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"

namespace platform::profile {

namespace {

// Profiles are small settings files; anything bigger is not one.
constexpr size_t kMaxProfileBytes = 64u << 20;

// Held by WriteString across its whole load, change and save, so that two threads cannot overwrite
// each other's change. Readers go without it, since Save swaps in a complete file.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// The result points into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

enum class Kind { Section, Key, Other };

// Save writes only text; name and value are parsed copies for lookups. A change must therefore go
// through Classify, or it never reaches the file.
struct Line {
  std::string text;  // as in the file, without its line end
  Kind kind = Kind::Other;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed
};

// Only a leading ';' makes a comment: " a = b ; c" becomes key "a" with value "b ; c". A '['
// without a closing ']' stays Other, so it does not end the section before it.
Line Classify(std::string text) {
  Line line;
  line.text = std::move(text);
  std::string_view t = Trim(line.text);
  if (t.empty() || t.front() == ';') return line;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      line.kind = Kind::Section;
      line.name = std::string(Trim(t.substr(1, close - 1)));
    }
    return line;
  }
  size_t eq = t.find('=');
  line.kind = Kind::Key;
  // A line without '=' is a key with an empty value, so lookups find it.
  if (eq == std::string_view::npos) {
    line.name = std::string(t);
  } else {
    line.name = std::string(Trim(t.substr(0, eq)));
    line.value = std::string(Trim(t.substr(eq + 1)));
  }
  return line;
}

// An unreadable file gives the same empty list as an empty one, which is why WriteString asks
// Problem first.
std::vector<Line> Load(const std::string& file) {
  std::vector<Line> lines;
  auto content = files::ReadFile(file, kMaxProfileBytes);
  if (!content) return lines;
  std::string_view text = *content;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line break; start then passes the end of the text and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.push_back(Classify(std::string(raw)));
    start = end + 1;
  }
  return lines;
}

// Each line ends in CRLF, so the first save also converts a file that used plain LF.
bool Save(const std::string& file, const std::vector<Line>& lines) {
  std::string content;
  for (const Line& line : lines) {
    content += line.text;
    content += "\r\n";
  }
  return files::ReplaceFileAtomically(file, content);
}

// [begin, end) of the first section with this name; begin is the header's index.
bool FindSection(const std::vector<Line>& lines, std::string_view section, size_t& begin, size_t& end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::Section && EqualNoCase(lines[i].name, section)) {
      begin = i;
      end = i + 1;
      while (end < lines.size() && lines[end].kind != Kind::Section) ++end;
      return true;
    }
  }
  return false;
}

// Looks only in the first section of that name, and the first matching key wins. The pointer goes
// into lines and is valid only while that vector is unchanged.
const Line* FindKey(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  size_t begin = 0;
  size_t end = 0;
  if (!FindSection(lines, section, begin, end)) return nullptr;
  for (size_t i = begin + 1; i < end; ++i) {
    if (lines[i].kind == Kind::Key && EqualNoCase(lines[i].name, key)) return &lines[i];
  }
  return nullptr;
}

// Removes one matching pair of quotes, which lets a value keep outer spaces that Classify would
// trim. The size check keeps a lone quote as it is.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// def is for a missing key only; a key with an empty value returns an empty string.
std::string GetString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def) {
  std::vector<Line> lines = Load(file);
  const Line* line = FindKey(lines, section, key);
  return line != nullptr ? Unquote(line->value) : std::string(def);
}

// Reads an optional sign, then decimal or 0x digits up to the first other character: "12abc" gives
// 12, "0x1F" gives 31, and "abc" gives 0 rather than def. def is returned for a missing or empty
// value.
int GetInt(const std::string& file, std::string_view section, std::string_view key, int def) {
  std::vector<Line> lines = Load(file);
  const Line* line = FindKey(lines, section, key);
  if (line == nullptr) return def;
  std::string text = Unquote(line->value);
  if (text.empty()) return def;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint32_t value = 0;  // wraps like the 32-bit original
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * base + digit;
  }
  // Negating as unsigned avoids signed overflow: 5 becomes 4294967291, which converts to -5.
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

// A name or value that would not read back as the one line it was written as: a line
// break starts a new line (a caller's text could add sections and keys), and a key or
// section name with the characters that delimit it would be read as something else.
// Such writes fail rather than being stripped: a silently altered value would be stored
// as if it were the caller's.
bool Writable(std::string_view section, std::optional<std::string_view> key,
              std::optional<std::string_view> value) {
  auto breaksLine = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
  if (breaksLine(section) || section.find(']') != std::string_view::npos) return false;
  if (key) {
    // Classify trims a line before it looks at the first character, so the key is judged trimmed
    // too: " ;x" would read back as a comment.
    std::string_view k = Trim(*key);
    if (breaksLine(*key) || k.find('=') != std::string_view::npos ||
        (!k.empty() && (k[0] == '[' || k[0] == ';')))
      return false;
  }
  return !value || !breaksLine(*value);
}

// Empty when the file can be read or does not exist, as a missing file just means no settings yet.
std::string Problem(const std::string& file) {
  std::string why;
  if (files::ReadFile(file, kMaxProfileBytes, &why) || !files::FileExists(file)) return {};
  return "the settings file " + file + " cannot be read (" + why + "); its values are not used";
}

// Without key the whole section is removed, without value just the key; removing what is not there
// succeeds and leaves the file untouched. Otherwise the key is replaced or added, and the section
// is created at the end when missing.
bool WriteString(const std::string& file, std::string_view section, std::optional<std::string_view> key,
                 std::optional<std::string_view> value) {
  if (!Writable(section, key, value)) return false;
  std::lock_guard lock(WriteMutex());
  // Rewriting a file that cannot be read would lose what it holds (or replace a FIFO).
  if (!Problem(file).empty()) return false;
  std::vector<Line> lines = Load(file);
  size_t begin = 0;
  size_t end = 0;
  bool haveSection = FindSection(lines, section, begin, end);
  if (!key) {
    if (!haveSection) return true;
    lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
    return Save(file, lines);
  }
  if (!haveSection) {
    if (!value) return true;
    lines.push_back(Classify("[" + std::string(section) + "]"));
    lines.push_back(Classify(std::string(*key) + "=" + std::string(*value)));
    return Save(file, lines);
  }
  // Starts at the header, so a section without keys gets its new key directly below it.
  size_t lastKey = begin;
  for (size_t i = begin + 1; i < end; ++i) {
    if (lines[i].kind != Kind::Key) continue;
    if (EqualNoCase(lines[i].name, *key)) {
      if (value) {
        // Keeps the key's spelling from the file, not the caller's.
        lines[i] = Classify(lines[i].name + "=" + std::string(*value));
      } else {
        lines.erase(lines.begin() + static_cast<long>(i));
      }
      return Save(file, lines);
    }
    lastKey = i;
  }
  if (!value) return true;
  // Placed after the last key rather than at end, so blank lines and comments before the next
  // section stay below it. With the header at 3, keys at 4 and 5 and a blank line at 6, the new
  // key goes in at 6.
  lines.insert(lines.begin() + static_cast<long>(lastKey + 1),
               Classify(std::string(*key) + "=" + std::string(*value)));
  return Save(file, lines);
}

std::string WinIniPath() {
  return folders::Join(folders::WindowsDir(), "win.ini");
}

}  // namespace platform::profile
