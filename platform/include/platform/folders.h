// Well-known folders. Each has a Linux default under the install prefix and an
// environment override, so tests and a build tree can relocate them.
#pragma once

#include <string>

namespace platform::folders {

std::string WindowsDir();    // TRX9_WINDIR: the utility's driver path, win.ini
std::string SystemDir();     // TRX9_SYSDIR: firmware images
std::string RegistryPath();  // TRX9_REGISTRY: the registry file
std::string TempDir();       // TMPDIR, else /tmp; never ends with '/'
std::string HomeDir();       // HOME, else the password database entry
// Suffix for cross-process object names (TRX9_INSTANCE), so that independent test
// runs on one machine do not share a call guard. Empty in normal use.
std::string InstanceSuffix();

// Joins two path parts with exactly one '/'.
std::string Join(const std::string& dir, const std::string& name);

}  // namespace platform::folders
