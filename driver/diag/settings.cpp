// SPDX-License-Identifier: MIT
#include "diag/settings.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "platform/folders.h"
#include "platform/registry.h"

namespace trx9 {

namespace {

// Merges the registry file and process-local overrides into one settings object and publishes it
// through this atomic pointer. LoadSettings has Read build a fresh object, adds it to the keep
// list and only then swaps the pointer, so Settings can return a reference without taking a lock.
std::atomic<const DriverSettings*> g_current{nullptr};

// Every snapshot ever published lives until the process ends: a reader may still hold a
// reference to an older one.
std::mutex g_keepMutex;
std::vector<const DriverSettings*>& Kept() {
  static auto* kept = new std::vector<const DriverSettings*>();
  return *kept;
}

const DriverSettings& Defaults() {
  static const DriverSettings* defaults = new DriverSettings();
  return *defaults;
}

std::mutex g_overrideMutex;
std::map<std::string, std::string>& Overrides() {  // guarded by g_overrideMutex; upper-cased names
  static auto* overrides = new std::map<std::string, std::string>();
  return *overrides;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

DriverSettings Read() {
  DriverSettings s;
  auto registry = platform::RegistryFile::LoadDefault();
  const auto key = platform::kTwainKey;
  std::map<std::string, std::string> overrides;
  {
    // Working on a copy keeps the lock short and gives the whole snapshot one consistent set of
    // overrides.
    std::lock_guard lock(g_overrideMutex);
    overrides = Overrides();
  }
  // An override stands for the value in the file, truncated as the file's would be.
  auto text = [&](const std::string& name, size_t maxBytes) -> std::optional<std::string> {
    auto o = overrides.find(Upper(name));
    // The limit counts a terminating zero: SAVEPATH's 260 leaves at most 259 bytes of text.
    if (o != overrides.end()) return o->second.substr(0, maxBytes - 1);
    return registry.GetString(key, name, maxBytes);
  };
  s.registryProblem = registry.Problem();
  // One override is enough to count the key as present. With neither, the struct's defaults stand,
  // so savePath stays empty instead of becoming the home folder.
  s.keyExists = registry.KeyExists(key) || !overrides.empty();
  if (!s.keyExists) return s;
  s.savePath = text("SAVEPATH", 260).value_or(platform::folders::HomeDir() + "/");
  if (!s.savePath.empty() && s.savePath.back() != '/') s.savePath += '/';
  // Read from the file only, without consulting the overrides. The cast makes a stored 0xFFFFFFFF
  // into -1, which logs everything.
  s.debugLevel = static_cast<int32_t>(registry.GetDword(key, "DEBUGLEVEL").value_or(0));
  s.bufferedLog = registry.GetDword(key, "DEBUGBUFFERWRITEMODE").value_or(0) != 0;
  // Handled apart from text() because the file may hold this value as binary; here all 256 bytes
  // are usable, with none set aside for a terminator.
  if (auto o = overrides.find("IOOPTION"); o != overrides.end()) {
    s.ioOption = o->second.substr(0, 256);
  } else if (const platform::RegValue* v = registry.Find(key, "IOOPTION")) {
    std::string bytes = v->type == platform::RegType::String || v->type == platform::RegType::ExpandString
                            ? v->text
                            : std::string(v->bytes.begin(), v->bytes.end());
    s.ioOption = bytes.substr(0, 256);
  }
  s.customModule = text("LLDCustomModule", 260).value_or("");
  if (auto servers = text("USBIP", 4096)) s.usbipServers = *servers;
  for (int i = 0; i < kMaxRegistryDeviceRows; ++i) {
    s.deviceRows[i] = text("Device" + std::to_string(i), 64);
    s.scsiDeviceRows[i] = text("ScsiDevice" + std::to_string(i), 64);
  }
  return s;
}

}  // namespace

const DriverSettings& Settings() {
  const DriverSettings* current = g_current.load(std::memory_order_acquire);
  return current != nullptr ? *current : Defaults();
}

void SetRegistryOverride(std::string_view name, std::optional<std::string_view> value) {
  std::lock_guard lock(g_overrideMutex);
  if (value) {
    Overrides()[Upper(name)] = std::string(*value);
  } else {
    Overrides().erase(Upper(name));
  }
}

const DriverSettings& LoadSettings() {
  auto* fresh = new DriverSettings(Read());
  {
    std::lock_guard lock(g_keepMutex);
    Kept().push_back(fresh);
  }
  // Release pairs with the acquire in Settings, so a reader that sees the new pointer also sees
  // its fields filled in.
  g_current.store(fresh, std::memory_order_release);
  return *fresh;
}

}  // namespace trx9
