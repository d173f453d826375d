// trx9-scan: a command-line front end over the driver's C interface, the way a scanning
// application uses it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/folders.h"
#include "platform/registry.h"
#include "trx9driver.h"

namespace {

const char* Meaning(DWORD code) {
  switch (code) {
    case 0: return "no error";
    case 129: return "no scanner found";
    case 150: return "call out of sequence, or the scanner is busy";
    case 151: return "invalid parameter or not supported by this scanner";
    case 152: return "out of memory";
    case 164: return "the scanner is not ready (lamp warming up)";
    case 250: return "system resource or transfer failure";
    default: return "device error";
  }
}

std::string DefaultDriverPath(const char* argv0) {
  // An installed copy loads the driver installed with it; a build tree the one built beside it.
  std::string installed = platform::folders::Join(platform::folders::LibraryDir(), TRX9_DRIVER_SONAME);
  if (!platform::folders::InstallPrefix().empty()) return installed;
  std::string self = argv0;
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string built = dir + "/../driver/" TRX9_DRIVER_SONAME;
  return access(built.c_str(), R_OK) == 0 ? built : installed;
}

void Usage() {
  std::puts(
      "Usage: trx9-scan [--driver PATH]\n"
      "Loads the TRX9 driver, looks for a scanner and reports what it found.\n"
      "  --driver PATH   the driver library to load (default: the installed or built "
      TRX9_DRIVER_SONAME ")\n"
      "Configuration: TRX9_REGISTRY names the registry file (USBIP servers, debug log).");
}

}  // namespace

int main(int argc, char** argv) {
  std::string driverPath = DefaultDriverPath(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
      driverPath = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "trx9-scan: unknown argument '%s' (try --help)\n", argv[i]);
      return 2;
    }
  }
  // The driver goes on with its defaults; say why the settings do not apply.
  const std::string problem = platform::RegistryFile::LoadDefault().Problem();
  if (!problem.empty()) std::fprintf(stderr, "trx9-scan: %s\n", problem.c_str());
  void* driver = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr) {
    std::fprintf(stderr, "trx9-scan: cannot load the driver: %s\n", dlerror());
    return 3;
  }
  auto initialize = reinterpret_cast<BOOL (*)()>(dlsym(driver, "InitializeDriver"));
  auto statusEx = reinterpret_cast<BOOL (*)(void*, void*, void*, DWORD*)>(dlsym(driver, "GetScannerStatusEx"));
  auto abilityEx = reinterpret_cast<BOOL (*)(ScannerAbilityEx*)>(dlsym(driver, "GetScannerAbilityEx"));
  auto terminate = reinterpret_cast<BOOL (*)()>(dlsym(driver, "TerminateDriver"));
  auto adfStatus = reinterpret_cast<BOOL (*)(BYTE*)>(dlsym(driver, "GetADFStatus"));
  if (!initialize || !statusEx || !abilityEx || !terminate || !adfStatus) {
    std::fprintf(stderr, "trx9-scan: %s is not a TRX9 driver\n", driverPath.c_str());
    return 3;
  }
  std::printf("Driver: %s\n", driverPath.c_str());
  if (!initialize()) {
    DWORD status = 0;
    statusEx(nullptr, nullptr, nullptr, &status);
    std::printf("No scanner found: InitializeDriver failed with status %u (%s).\n", status, Meaning(status));
    return 1;
  }
  ScannerAbilityEx ability{};
  abilityEx(&ability);
  std::printf("Scanner: %.8s %.16s revision %.5s on %.12s\n", ability.Vendor, ability.Product, ability.Revision,
              ability.InterfaceName);
  BYTE paper = 0;
  if (adfStatus(&paper)) {
    std::printf("Feeder: %s\n", (paper & 1) ? "paper loaded" : "empty");
  } else {
    DWORD status = 0;
    statusEx(nullptr, nullptr, nullptr, &status);
    std::printf("Feeder: cannot be read (status %u, %s)\n", status, Meaning(status));
  }
  terminate();
  return 0;
}
