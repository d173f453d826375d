// SPDX-License-Identifier: MIT
// Well-known folders. Each has a Linux default under the install prefix and an
// environment override, so tests and a build tree can relocate them. An installed program
// or library finds its prefix from its own place, so a copy installed under another prefix
// (`cmake --install --prefix`) uses the folders of that copy.
#pragma once

#include <string>

namespace platform::folders {

std::string WindowsDir();    // TRX9_WINDIR: the utility's driver path, win.ini
std::string SystemDir();     // TRX9_SYSDIR: firmware images
std::string RegistryPath();  // TRX9_REGISTRY: the registry file
std::string LibraryDir();    // the installed driver library's folder (no override)
std::string TempDir();       // TMPDIR, else /tmp; never ends with '/'
std::string HomeDir();       // HOME, else the password database entry
// Suffix for cross-process object names (TRX9_INSTANCE), so that independent test
// runs on one machine do not share a call guard. Empty in normal use.
std::string InstanceSuffix();

// The prefix the module holding this code is installed under: its folder is <prefix>/<bindir>
// or <prefix>/<libdir> of the build's install layout. Empty when it runs from anywhere else
// (a build tree); then the folders are the configured ones.
std::string InstallPrefix();
// The folder of the running program's own file (links resolved), where its companion programs
// are installed; empty when it cannot be told.
std::string ProgramFolder();
// The pieces of the above, apart for tests: the prefix `dir` is `subdir` of ("/opt/x/lib",
// "lib" -> "/opt/x"; empty when it is not), and a configured `path` for a copy installed under
// `to` instead of `from`: its part under `from` moves, a path outside `from` (/etc for /usr) goes
// under `to` whole; unchanged when `to` is `from` or empty.
std::string PrefixOf(const std::string& dir, const std::string& subdir);
std::string Relocate(const std::string& path, const std::string& from, const std::string& to);
// A folder for this user's cross-process objects that no other user can create, replace
// or enter: $XDG_RUNTIME_DIR, else /run/user/<uid>, else (root) /run/trx9, else
// ~/.cache/trx9 when it exists, else /dev/shm/trx9-<uid>, else ~/.cache/trx9 (the home
// folder of the user database), the first that is a real directory owned by this user
// with no access for others (the last three are created when missing). A /dev/shm folder
// that someone else made first is passed over, never used. Empty when none qualifies.
// Thread-safe.
std::string PrivateRuntimeDir();
// What the last PrivateRuntimeDir refused and what it used instead, for the log and the
// user; empty when nothing was refused.
std::string RuntimeDirNotice();
// True when `path` is a directory (not a link) owned by this user that others cannot use.
bool IsPrivateDir(const std::string& path);

// Joins two path parts with exactly one '/'.
std::string Join(const std::string& dir, const std::string& name);

}  // namespace platform::folders
