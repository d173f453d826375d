#include "platform/folders.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// The real file of the program or shared object holding this code: the driver is loaded through
// links (Tarnquill.so), and the main program's link-map name is empty.
std::string OwnFile() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(&OwnFile), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  const char* name =
      (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') ? map->l_name : "/proc/self/exe";
  char resolved[PATH_MAX];
  return realpath(name, resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string FindInstallPrefix() {
  std::string file = OwnFile();
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = file.substr(0, slash);
  for (const char* subdir : {TRX9_INSTALL_BINDIR, TRX9_INSTALL_LIBDIR}) {
    std::string prefix = PrefixOf(dir, subdir);
    if (!prefix.empty()) return prefix;
  }
  return {};
}

// A configured default, moved along with the installed copy.
std::string Installed(const char* configured) {
  return Relocate(configured, TRX9_CONFIGURED_PREFIX, InstallPrefix());
}

}  // namespace

std::string WindowsDir() {
  return StripTrailingSlash(FromEnv("TRX9_WINDIR", Installed(TRX9_DEFAULT_WINDIR).c_str()));
}
std::string SystemDir() {
  return StripTrailingSlash(FromEnv("TRX9_SYSDIR", Installed(TRX9_DEFAULT_SYSDIR).c_str()));
}
std::string RegistryPath() {
  return FromEnv("TRX9_REGISTRY", Installed(TRX9_DEFAULT_REGISTRY).c_str());
}
std::string LibraryDir() {
  return StripTrailingSlash(Installed(TRX9_DEFAULT_LIBDIR));
}

std::string InstallPrefix() {
  static const std::string prefix = FindInstallPrefix();
  return prefix;
}

std::string ProgramFolder() {
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return {};
  const std::string file = resolved;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}

std::string PrefixOf(const std::string& dir, const std::string& subdir) {
  std::string tail = "/" + StripTrailingSlash(subdir);
  std::string path = StripTrailingSlash(dir);
  if (subdir.empty() || subdir[0] == '/' || path.size() <= tail.size() ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    return {};
  }
  std::string prefix = path.substr(0, path.size() - tail.size());
  return prefix.empty() ? "/" : prefix;
}

std::string Relocate(const std::string& path, const std::string& from, const std::string& to) {
  std::string base = StripTrailingSlash(from);
  std::string root = StripTrailingSlash(to);
  if (root.empty() || root == base) return path;
  if (root == "/") root.clear();
  // Under the configured prefix the path moves with it; outside it (/etc for /usr) the copy
  // keeps its own under its prefix, the way it was installed.
  bool under = base != "/" && path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
               path[base.size()] == '/';
  return root + (under ? path.substr(base.size()) : path);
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
