// SPDX-License-Identifier: MIT
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "diag/log.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace trx9 {

namespace {

// Answers integer tuning lookups from a small in-memory table, going to TRX9Dbg.ini in the
// library's own folder when the name is not found there. One mutex is held across the search, the
// file read and the insert, so the logging done in between must not call back into
// QueryDebugValue. The fallback 0 is stored like any other value, so a key added to the file later
// goes unseen until ResetDebugValueCache empties the table.
struct CacheEntry {
  char name[16];
  int value;
};

std::mutex g_cacheMutex;
std::array<CacheEntry, 64> g_cache{};  // guarded by g_cacheMutex; filled in lookup order
size_t g_cacheUsed = 0;                // guarded by g_cacheMutex

}  // namespace

int QueryDebugValue(const char* name) {
  if (name == nullptr) return 0;
  std::lock_guard lock(g_cacheMutex);
  for (size_t i = 0; i < g_cacheUsed; ++i) {
    if (std::strcmp(g_cache[i].name, name) == 0) return g_cache[i].value;
  }
  int value = 0;
  std::string library = platform::files::ModuleFileName(reinterpret_cast<const void*>(&QueryDebugValue));
  if (!library.empty() && library[0] == '"') library.erase(0, 1);
  size_t slash = library.rfind('/');
  if (slash != std::string::npos) {
    std::string ini = library.substr(0, slash) + "/TRX9Dbg.ini";
    DebugPrintf(3, "Query Debug file \"%s\"", ini.c_str());
    static bool told = false;  // guarded by g_cacheMutex
    if (!told) {
      const std::string problem = platform::profile::Problem(ini);
      if (!problem.empty()) {
        told = true;
        DebugPrintf(1, "Debug values: %s", problem.c_str());
      }
    }
    value = platform::profile::GetInt(ini, "Debug", name, 0);
  }
  // Once all 64 entries are taken, a new name is still answered, but from the file on each call.
  if (g_cacheUsed < g_cache.size()) {
    CacheEntry& entry = g_cache[g_cacheUsed++];
    std::strncpy(entry.name, name, sizeof entry.name - 1);
    entry.name[sizeof entry.name - 1] = '\0';
    entry.value = value;
  }
  return value;
}

void ResetDebugValueCache() {
  std::lock_guard lock(g_cacheMutex);
  g_cacheUsed = 0;
}

}  // namespace trx9
