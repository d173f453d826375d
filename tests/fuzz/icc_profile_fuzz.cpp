// SPDX-License-Identifier: MIT
// ICC profiles as the colour module takes them: in turns the profile VL_Icc_SetProfile
// chooses and the one the registry value ICCProfile names, then a page's first block of
// pixels through it, in place and into another block. The module's own source is built in,
// as quillet loads it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "tintex/tintex.h"

extern "C" int VL_Icc_SetProfile(const char* profilePath);
extern "C" int VL_Icc_Initial(uint32_t pixels, uint32_t bitsPerChannel);
extern "C" int VL_Icc_Convert2(const uint8_t* source, uint8_t* destination, uint32_t pixels);

namespace {

struct MemoryFile {
  int fd = memfd_create("trx9-fuzz-icc", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void Write(const uint8_t* data, size_t size) const {
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
      std::abort();
  }
};

constexpr uint32_t kPixels = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MemoryFile chosen, named;
  static const std::string registry = [] {
    char pattern[] = "/dev/shm/trx9-fuzz-icc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    std::string file = std::string(pattern) + "/registry.reg";
    platform::files::ReplaceFileAtomically(
        file,
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\n\"ICCProfile\"=\"" + named.path + "\"\n");
    setenv("TRX9_REGISTRY", file.c_str(), 1);
    return file;
  }();
  // The module keeps a profile's transform until another path is in force: alternate paths.
  static bool viaRegistry = false;
  viaRegistry = !viaRegistry;
  (viaRegistry ? named : chosen).Write(data, size);
  VL_Icc_SetProfile(viaRegistry ? "" : chosen.path.c_str());
  VL_Icc_Initial(kPixels, 8);

  uint8_t block[kPixels * 3], out[kPixels * 3];
  for (uint32_t i = 0; i < sizeof block; ++i) block[i] = i < size ? data[i] : static_cast<uint8_t>(i * 37);
  VL_Icc_Convert2(block, out, kPixels);
  VL_Icc_Convert2(block, block, kPixels);
  if (std::memcmp(block, out, sizeof block) != 0) std::abort();  // in place is the same conversion
  return 0;
}
