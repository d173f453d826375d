// SPDX-License-Identifier: MIT
#include "client/driver_exports.h"

#include <dlfcn.h>

#include "platform/files.h"
#include "platform/folders.h"

namespace trx9::client {

namespace {

// Fn is deduced from the field passed in, so the cast always matches that field's declared type. A
// missing symbol leaves the field null.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(dlsym(handle, name));
  return entry != nullptr;
}

}  // namespace

// Needs a loaded driver, as the pointer is called unchecked. The result is 0 if the call writes no
// status.
DWORD DriverExports::Status() const {
  DWORD status = 0;
  GetScannerStatusEx(nullptr, nullptr, nullptr, &status);
  return status;
}

// An install prefix decides at once. Otherwise "build/client/x" looks in
// "build/client/../driver/", and a name without a slash in "./../driver/". When nothing is there
// the installed path is returned unchecked, so a missing driver shows up at loading.
std::string DefaultDriverPath(const std::string& argv0, const std::string& soname) {
  const std::string installed = platform::folders::Join(platform::folders::LibraryDir(), soname);
  if (!platform::folders::InstallPrefix().empty()) return installed;
  const size_t slash = argv0.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : argv0.substr(0, slash);
  const std::string built = dir + "/../driver/" + soname;
  return platform::files::FileExists(built) ? built : installed;
}

LoadResult LoadDriverExports(const std::string& path, DriverExports& d, std::string* error) {
  d = DriverExports{};
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the driver's symbols out of later libraries' lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = dlerror();
    return LoadResult::CannotLoad;
  }
  DriverExports e;
  e.handle = handle;
  const bool complete =
      Resolve(handle, "InitializeDriver", e.InitializeDriver) &&
      Resolve(handle, "TerminateDriver", e.TerminateDriver) &&
      Resolve(handle, "GetScannerStatusEx", e.GetScannerStatusEx) &&
      Resolve(handle, "GetScannerAbilityEx", e.GetScannerAbilityEx) &&
      Resolve(handle, "SetGammaTable", e.SetGammaTable) &&
      Resolve(handle, "SetScanParameter", e.SetScanParameter) &&
      Resolve(handle, "GetADFStatus", e.GetADFStatus) && Resolve(handle, "StartScan", e.StartScan) &&
      Resolve(handle, "ReadScan", e.ReadScan) && Resolve(handle, "StopScan", e.StopScan) &&
      Resolve(handle, "DoCancel", e.DoCancel) && Resolve(handle, "InitialButton", e.InitialButton) &&
      Resolve(handle, "ReadPushButton", e.ReadPushButton);
  if (!complete) {
    // The pointers found so far die with the library, which is why they were gathered in e and not
    // in d. *error is left untouched on this path.
    dlclose(handle);
    return LoadResult::NotADriver;
  }
  // An older driver lacks it; the caller falls back to the registry in use.
  Resolve(handle, "TRX9SetRegistryString", e.TRX9SetRegistryString);
  // The handle passes to the caller with the entry points, which are valid only while it stays
  // open.
  d = e;
  return LoadResult::Loaded;
}

}  // namespace trx9::client
