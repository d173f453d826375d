// SPDX-License-Identifier: MIT
// tintex.so: quillet's colour-management module on lcms2. It converts the scanner's RGB to
// sRGB through the scanner's ICC input profile: the registry value ICCProfile under the
// TWAIN key, else icc/scanner.icc beside this module. Without a usable profile the pixels pass
// unchanged. Thread-safe: one lock guards the transform.
#include "tintex/tintex.h"

#include <lcms2.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"

#define TINTEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct State {
  std::mutex mutex;
  std::string chosen;                 // set by VL_Icc_SetProfile; guarded by mutex
  std::string loaded;                 // profile of `transform`; guarded by mutex
  cmsHTRANSFORM transform = nullptr;  // guarded by mutex

  ~State() {
    if (transform) cmsDeleteTransform(transform);
  }
};

State& TheState() {
  static State state;
  return state;
}

std::string ProfilePath(const State& state) {
  if (!state.chosen.empty()) return state.chosen;
  const auto registry = platform::RegistryFile::LoadDefault();
  if (auto value = registry.GetString(platform::kTwainKey, "ICCProfile"); value && !value->empty())
    return *value;
  std::string self = platform::files::ModuleFileName(reinterpret_cast<const void*>(&ProfilePath));
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/icc/scanner.icc";
}

// Null when the profile cannot be read or is not an RGB input profile.
cmsHTRANSFORM MakeTransform(const std::string& path) {
  cmsHPROFILE input = cmsOpenProfileFromFile(path.c_str(), "r");
  if (!input) return nullptr;
  cmsHTRANSFORM transform = nullptr;
  if (cmsGetColorSpace(input) == cmsSigRgbData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    transform = cmsCreateTransform(input, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
  }
  cmsCloseProfile(input);
  return transform;
}

}  // namespace

TINTEX_EXPORT int VL_Icc_SetProfile(const char* profilePath) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.chosen = profilePath ? profilePath : "";
  return 0;
}

// Loads (or keeps) the transform of the profile in force; each page looks again, so a changed
// registry value takes effect at the next page.
TINTEX_EXPORT int VL_Icc_Initial(uint32_t pixels, uint32_t bitsPerChannel) {
  (void)pixels;
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  const std::string path = bitsPerChannel == 8 ? ProfilePath(state) : std::string();
  if (path == state.loaded && (state.transform || path.empty())) return state.transform ? 0 : -1;
  if (state.transform) cmsDeleteTransform(state.transform);
  state.transform = path.empty() ? nullptr : MakeTransform(path);
  state.loaded = path;
  return state.transform ? 0 : -1;
}

TINTEX_EXPORT int VL_Icc_Convert2(const uint8_t* source, uint8_t* destination, uint32_t pixels) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  if (!state.transform) {
    if (source != destination) std::memmove(destination, source, static_cast<size_t>(pixels) * 3);
    return -1;
  }
  // lcms converts in place when both sides have the same pixel size, as here.
  cmsDoTransform(state.transform, source, destination, pixels);
  return 0;
}
