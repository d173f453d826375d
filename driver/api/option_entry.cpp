// SPDX-License-Identifier: MIT
#include "api/option_entry.h"

#include <atomic>
#include <cstring>

#include "diag/log.h"

namespace trx9 {

namespace {
std::atomic<uint32_t> g_recordedVersion{0};
}

uint32_t OptionEntry(uint32_t version, uint32_t code, void* p1, void* p2) {
  // Any version up to 32 is accepted, not just the current one; a newer version or a code outside
  // 17 to 25 gets 0, with no output written and no version recorded.
  if (version > kOptionVersion || code < 17 || code > 25) return 0;
  g_recordedVersion = version;
  switch (code) {
    case 17:
      return 0;
    case 18:
      if (p2 != nullptr) {
        uint32_t v = 32;
        std::memcpy(p2, &v, 4);
      }
      return 1;
    case 19:
      if (p2 != nullptr) std::memset(p2, 0, 2);
      return 1;
    case 20:
    case 22:
      return 1;
    case 21: {
      if (p1 == nullptr || p2 == nullptr) return 1;
      // p2 carries the length in. With 8 the loop visits indexes 7 down to 1, so "AB" padded with
      // blanks keeps just its two letters; with 0 or 1 it visits none.
      uint32_t length;
      std::memcpy(&length, p2, 4);
      auto* text = static_cast<char*>(p1);
      // Trailing blanks and NULs become NULs; the first character is never examined.
      for (uint32_t i = length; i-- > 1;) {
        if (text[i] != ' ' && text[i] != '\0') break;
        text[i] = '\0';
      }
      return 1;
    }
    case 23:
    case 24:
      if (p1 != nullptr) *static_cast<uint8_t*>(p1) = 3;
      return 1;
    case 25:
      if (p1 != nullptr) std::memset(p1, 0, 12);
      if (p2 != nullptr) std::memset(p2, 0, 28);
      return 1;
    default:
      return 0;
  }
}

bool OptionSeamGate(bool registryForcesOff) {
  if (registryForcesOff) {
    DebugPrint(1, "Registry force disable use (built-in) Option Module");
    return false;
  }
  // Only an answer of exactly 1 opens the gate. Code 17 answers 0, so the gate stays shut even
  // when the registry does not object.
  if (OptionEntry(kOptionVersion, 17, nullptr, nullptr) != 1) {
    DebugPrint(1, "Myself force disable use (built-in) Option");
    return false;
  }
  return true;
}

}  // namespace trx9
