// SPDX-License-Identifier: MIT
// The driver's exports as an application calls them: the library loaded at run time and the
// entry points trx9-scan, trx9-buttond and the SANE backend use, resolved by name. Thread-bound
// like the programs that hold it; DoCancel may be called from any thread, as the driver allows.
#pragma once

#include <string>

#include "trx9driver.h"

namespace trx9::client {

struct DriverExports {
  void* handle = nullptr;
  decltype(&::InitializeDriver) InitializeDriver = nullptr;
  decltype(&::TerminateDriver) TerminateDriver = nullptr;
  decltype(&::GetScannerStatusEx) GetScannerStatusEx = nullptr;
  decltype(&::GetScannerAbilityEx) GetScannerAbilityEx = nullptr;
  decltype(&::SetGammaTable) SetGammaTable = nullptr;
  decltype(&::SetScanParameter) SetScanParameter = nullptr;
  decltype(&::GetADFStatus) GetADFStatus = nullptr;
  decltype(&::StartScan) StartScan = nullptr;
  decltype(&::ReadScan) ReadScan = nullptr;
  decltype(&::StopScan) StopScan = nullptr;
  decltype(&::DoCancel) DoCancel = nullptr;
  decltype(&::InitialButton) InitialButton = nullptr;
  decltype(&::ReadPushButton) ReadPushButton = nullptr;
  // Our extension (optional): a process-local registry string such as "USBIP", in force from
  // the next InitializeDriver. Null for a driver without it.
  BOOL (*TRX9SetRegistryString)(const char* name, const char* value) = nullptr;

  // The driver's LastStatus.
  DWORD Status() const;
};

enum class LoadResult { Loaded, CannotLoad, NotADriver };

// The driver a front end loads when none is named: an installed copy takes the driver installed
// with it (`soname` in its library folder), a program run from the build tree the one built
// beside it (../driver/ from the program's folder).
std::string DefaultDriverPath(const std::string& argv0, const std::string& soname);

// Loads the library at `path` and resolves every entry point. On failure nothing stays
// loaded, `d` is empty and *error holds the loader's message (CannotLoad).
LoadResult LoadDriverExports(const std::string& path, DriverExports& d, std::string* error);

}  // namespace trx9::client
