// SPDX-License-Identifier: MIT
#include "client/driver_exports.h"

#include <dlfcn.h>

namespace trx9::client {

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(dlsym(handle, name));
  return entry != nullptr;
}

}  // namespace

DWORD DriverExports::Status() const {
  DWORD status = 0;
  GetScannerStatusEx(nullptr, nullptr, nullptr, &status);
  return status;
}

LoadResult LoadDriverExports(const std::string& path, DriverExports& d, std::string* error) {
  d = DriverExports{};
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
    dlclose(handle);
    return LoadResult::NotADriver;
  }
  // An older driver lacks it; the caller falls back to the registry in use.
  Resolve(handle, "TRX9SetRegistryString", e.TRX9SetRegistryString);
  d = e;
  return LoadResult::Loaded;
}

}  // namespace trx9::client
