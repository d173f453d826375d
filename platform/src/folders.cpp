#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::folders {

namespace {

std::string FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

std::string StripTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string WindowsDir() {
  return StripTrailingSlash(FromEnv("TRX9_WINDIR", TRX9_DEFAULT_WINDIR));
}
std::string SystemDir() {
  return StripTrailingSlash(FromEnv("TRX9_SYSDIR", TRX9_DEFAULT_SYSDIR));
}
std::string RegistryPath() {
  return FromEnv("TRX9_REGISTRY", TRX9_DEFAULT_REGISTRY);
}
std::string TempDir() {
  return StripTrailingSlash(FromEnv("TMPDIR", "/tmp"));
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return StripTrailingSlash(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return StripTrailingSlash(found->pw_dir);
  }
  return "/";
}

std::string InstanceSuffix() {
  std::string suffix = FromEnv("TRX9_INSTANCE", "");
  // Only characters that are safe in a shared-memory object name.
  for (char& c : suffix) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return suffix.substr(0, 64);
}

bool IsPrivateDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string PrivateRuntimeDir() {
  const uid_t uid = geteuid();
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && IsPrivateDir(xdg)) {
    return StripTrailingSlash(xdg);
  }
  std::string userRun = "/run/user/" + std::to_string(uid);
  if (IsPrivateDir(userRun)) return userRun;
  // Created here when missing; one that someone else made first is refused, never used.
  std::vector<std::string> created;
  if (uid == 0) created.push_back("/run/trx9");
  created.push_back("/dev/shm/trx9-" + std::to_string(uid));
  for (const std::string& dir : created) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
    if (IsPrivateDir(dir)) return dir;
  }
  return {};
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string result = dir;
  if (result.back() != '/') result += '/';
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  return result + name.substr(start);
}

}  // namespace platform::folders
