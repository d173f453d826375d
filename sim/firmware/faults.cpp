// SPDX-License-Identifier: MIT
#include "faults.h"

#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

namespace trx9::sim {
namespace {

// Converts faults between their one-line text and the Fault struct. ParseFault splits the text
// into words, takes the first as the kind and applies the others one by one, so a repeated field
// keeps its last value. Which fields a kind needs or refuses is checked only after the last word,
// since the words may come in any order. FormatFault goes the other way and prints just the fields
// that bear on the kind. The kind and phase words stand in both directions and must stay the same
// in both.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') {
      // For "stall, once" the comma ends "stall" and the blank then finds an empty word, so runs
      // of separators yield no empty words. A moved-from string has no specified content, hence
      // the clear() before the next character is added.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// from_chars does not accept a 0x prefix, so it is skipped here. A bare "0x" is too short for the
// hex branch and fails as decimal, because parsing stops at the x. On failure out keeps its old
// value.
bool ParseNumber(const std::string& s, uint32_t max, uint32_t& out) {
  int base = 10;
  size_t at = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    at = 2;
  }
  // Parsing in 64 bits lets 0x100000000 be compared with max and refused, not wrapped to 0.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v, base);
  // Comparing end with the end of the string refuses trailing characters, as in "12k".
  if (ec != std::errc() || end != s.data() + s.size() || at == s.size() || v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ParseByte(const std::string& s, uint8_t& out) {
  uint32_t v;
  if (!ParseNumber(s, 0xFF, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

const char* KindName(FaultKind k) {
  switch (k) {
    case FaultKind::kSense:
      return "sense";
    case FaultKind::kShortData:
      return "short";
    case FaultKind::kNoStatus:
      return "nostatus";
    case FaultKind::kStall:
      return "stall";
    case FaultKind::kError:
      return "error";
    case FaultKind::kDisconnect:
      return "disconnect";
    case FaultKind::kJam:
      return "jam";
  }
  return "?";
}

const char* PhaseName(FaultPhase p) {
  switch (p) {
    case FaultPhase::kCommand:
      return "command";
    case FaultPhase::kData:
      return "data";
    case FaultPhase::kStatus:
      return "status";
  }
  return "?";
}

}  // namespace

std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Fault> {
    if (error) *error = why;
    return std::nullopt;
  };
  auto words = Words(text);
  if (words.empty()) return fail("empty fault");
  Fault f;
  const std::string& kind = words[0];
  if (kind == "sense")
    f.kind = FaultKind::kSense;
  else if (kind == "short")
    f.kind = FaultKind::kShortData;
  else if (kind == "nostatus")
    f.kind = FaultKind::kNoStatus;
  else if (kind == "stall")
    f.kind = FaultKind::kStall;
  else if (kind == "error")
    f.kind = FaultKind::kError;
  else if (kind == "disconnect")
    f.kind = FaultKind::kDisconnect;
  else if (kind == "jam")
    f.kind = FaultKind::kJam;
  else
    return fail("unknown fault kind '" + kind + "'");

  // Zero is a valid key and a valid byte count, so the values alone cannot show whether the field
  // was given.
  bool haveKey = false, haveBytes = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "always") {
      f.always = true;
      continue;
    }
    if (w == "once") {
      f.always = false;
      continue;
    }
    auto eq = w.find('=');
    if (eq == std::string::npos) return fail("unexpected word '" + w + "'");
    std::string name = w.substr(0, eq), value = w.substr(eq + 1);
    bool ok = true;
    if (name == "cmd") {
      auto slash = value.find('/');
      uint8_t op = 0, dtc = 0;
      // Without a slash, substr(0, npos) takes the whole value. "40/128" gives opcode 0x28 and
      // data type 0x80, while "40" leaves the data type unset and so matches any.
      ok = ParseByte(value.substr(0, slash), op);
      f.opcode = op;
      if (ok && slash != std::string::npos) {
        ok = ParseByte(value.substr(slash + 1), dtc);
        f.dataType = dtc;
      }
    } else if (name == "phase") {
      if (value == "command")
        f.phase = FaultPhase::kCommand;
      else if (value == "data")
        f.phase = FaultPhase::kData;
      else if (value == "status")
        f.phase = FaultPhase::kStatus;
      else
        ok = false;
    } else if (name == "key") {
      // A sense key has four bits, so 16 to 255 are refused although they fit a byte.
      ok = ParseByte(value, f.sense.key) && f.sense.key <= 0x0F;
      haveKey = true;
    } else if (name == "asc") {
      ok = ParseByte(value, f.sense.asc);
    } else if (name == "ascq") {
      ok = ParseByte(value, f.sense.ascq);
    } else if (name == "info") {
      ok = ParseNumber(value, 0xFFFFFFFFu, f.sense.information);
    } else if (name == "line") {
      uint32_t line = 0;
      ok = ParseNumber(value, 0xFFFFFF, line);
      // The optional records that a line was given, so line=0 also counts as a page-line fault in
      // the checks below.
      f.line = line;
    } else if (name == "bytes") {
      ok = ParseNumber(value, 0xFFFFFF, f.bytes);
      haveBytes = true;
    } else {
      return fail("unknown field '" + name + "'");
    }
    if (!ok) return fail("bad value in '" + w + "'");
  }
  if (f.kind == FaultKind::kSense && !haveKey) return fail("a sense fault needs key=");
  if (f.kind == FaultKind::kShortData && !haveBytes && !f.line)
    return fail("a short fault needs bytes= or line=");
  if (f.kind == FaultKind::kJam && !f.line) return fail("a jam needs line=");
  if (f.line && f.kind != FaultKind::kSense && f.kind != FaultKind::kShortData &&
      f.kind != FaultKind::kDisconnect && f.kind != FaultKind::kJam)
    return fail("line= goes with sense, short, disconnect or jam");
  // A jam always reports the paper jam sense; key=, asc= and ascq= given with it are overwritten.
  if (f.kind == FaultKind::kJam) f.sense = sense::kPaperJam;
  return f;
}

std::string FormatFault(const Fault& f) {
  std::ostringstream out;
  char buf[16];
  out << KindName(f.kind);
  if (f.opcode) {
    std::snprintf(buf, sizeof buf, "0x%02X", *f.opcode);
    out << " cmd=" << buf;
    if (f.dataType) {
      std::snprintf(buf, sizeof buf, "0x%02X", *f.dataType);
      out << "/" << buf;
    }
  }
  switch (f.kind) {
    case FaultKind::kSense:
      std::snprintf(buf, sizeof buf, "0x%02X", f.sense.asc);
      out << " key=" << int(f.sense.key) << " asc=" << buf;
      std::snprintf(buf, sizeof buf, "0x%02X", f.sense.ascq);
      out << " ascq=" << buf;
      if (f.sense.information) out << " info=" << f.sense.information;
      break;
    case FaultKind::kShortData:
      if (!f.line) out << " bytes=" << f.bytes;
      break;
    case FaultKind::kJam:
      break;
    case FaultKind::kStall:
    case FaultKind::kError:
    case FaultKind::kDisconnect:
      if (!f.line) out << " phase=" << PhaseName(f.phase);
      break;
    case FaultKind::kNoStatus:
      break;
  }
  if (f.line) out << " line=" << *f.line;
  if (f.always) out << " always";
  return out.str();
}

}  // namespace trx9::sim
