// SPDX-License-Identifier: MIT
#include "platform/folders.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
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
  // Programs live in bin (sbin for the scan service), the driver in its library folder.
  for (const char* subdir : {TRX9_INSTALL_BINDIR, TRX9_INSTALL_SBINDIR, TRX9_INSTALL_LIBDIR}) {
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

namespace {

// Built on first use: the library's entry may ask for the folder before this file's
// static objects exist.
struct Notice {
  std::mutex mutex;
  std::string text;  // guarded by mutex
};
Notice& TheNotice() {
  static Notice* notice = new Notice();
  return *notice;
}

void SetNotice(std::string text) {
  Notice& n = TheNotice();
  std::lock_guard lock(n.mutex);
  n.text = std::move(text);
}

// A folder in which nobody but this user (or root) can create, rename or remove entries: a
// private folder made inside it cannot be replaced by someone else's.
bool ClosedToOthers(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

// The user's home folder from the user database, so that cron jobs and services with
// another (or no) HOME agree with the user's sessions; $HOME when the database has none.
std::string AccountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return StripTrailingSlash(found->pw_dir);
  }
  const char* home = std::getenv("HOME");
  return home != nullptr && *home == '/' ? StripTrailingSlash(home) : std::string();
}

// ~/.cache/trx9: only the user can create it, whoever got to /dev/shm first.
std::string HomeRuntimeDir(bool create) {
  const std::string home = AccountHome();
  if (!ClosedToOthers(home)) return {};
  const std::string cache = home + "/.cache";
  if (create && mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!ClosedToOthers(cache)) return {};
  const std::string dir = cache + "/trx9";
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateDir(dir) ? dir : std::string();
}

std::string Refusal(const std::string& dir) {
  struct stat st {};
  std::string why = "is not a private folder of this user";
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      why = "is not a folder";
    } else if (st.st_uid != geteuid()) {
      why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else {
      why = "is open to other users";
    }
  }
  return dir + " " + why + " and is not used";
}

}  // namespace

std::string PrivateRuntimeDir() {
  const uid_t uid = geteuid();
  SetNotice({});
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && IsPrivateDir(xdg)) {
    return StripTrailingSlash(xdg);
  }
  std::string userRun = "/run/user/" + std::to_string(uid);
  if (IsPrivateDir(userRun)) return userRun;
  if (uid == 0 && (mkdir("/run/trx9", 0700) == 0 || errno == EEXIST) && IsPrivateDir("/run/trx9"))
    return "/run/trx9";
  // Once the home folder has been needed it stays the place, so that every process of the
  // user keeps meeting the others there even after a squatted /dev/shm folder is gone.
  if (std::string home = HomeRuntimeDir(false); !home.empty()) return home;
  // Created here when missing; one that someone else made first is refused, never used.
  const std::string shm = "/dev/shm/trx9-" + std::to_string(uid);
  if ((mkdir(shm.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateDir(shm)) return shm;
  std::string notice = Refusal(shm);
  std::string home = HomeRuntimeDir(true);
  SetNotice(notice + (home.empty() ? "; no private folder in the home folder either" : "; using " + home));
  return home;
}

std::string RuntimeDirNotice() {
  Notice& n = TheNotice();
  std::lock_guard lock(n.mutex);
  return n.text;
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
