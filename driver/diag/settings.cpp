#include "diag/settings.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/folders.h"
#include "platform/registry.h"

namespace trx9 {

namespace {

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

DriverSettings Read() {
  DriverSettings s;
  auto registry = platform::RegistryFile::LoadDefault();
  const auto key = platform::kTwainKey;
  s.registryProblem = registry.Problem();
  s.keyExists = registry.KeyExists(key);
  if (!s.keyExists) return s;
  s.savePath = registry.GetString(key, "SAVEPATH", 260).value_or(platform::folders::HomeDir() + "/");
  if (!s.savePath.empty() && s.savePath.back() != '/') s.savePath += '/';
  s.debugLevel = static_cast<int32_t>(registry.GetDword(key, "DEBUGLEVEL").value_or(0));
  s.bufferedLog = registry.GetDword(key, "DEBUGBUFFERWRITEMODE").value_or(0) != 0;
  if (const platform::RegValue* v = registry.Find(key, "IOOPTION")) {
    std::string bytes = v->type == platform::RegType::String || v->type == platform::RegType::ExpandString
                            ? v->text
                            : std::string(v->bytes.begin(), v->bytes.end());
    s.ioOption = bytes.substr(0, 256);
  }
  s.customModule = registry.GetString(key, "LLDCustomModule", 260).value_or("");
  if (auto servers = registry.GetString(key, "USBIP")) s.usbipServers = *servers;
  for (int i = 0; i < kMaxRegistryDeviceRows; ++i) {
    s.deviceRows[i] = registry.GetString(key, "Device" + std::to_string(i), 64);
  }
  return s;
}

}  // namespace

const DriverSettings& Settings() {
  const DriverSettings* current = g_current.load(std::memory_order_acquire);
  return current != nullptr ? *current : Defaults();
}

const DriverSettings& LoadSettings() {
  auto* fresh = new DriverSettings(Read());
  {
    std::lock_guard lock(g_keepMutex);
    Kept().push_back(fresh);
  }
  g_current.store(fresh, std::memory_order_release);
  return *fresh;
}

}  // namespace trx9
