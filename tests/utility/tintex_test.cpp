// SPDX-License-Identifier: MIT
// The colour module as quillet binds it: loaded at run time, the profile found through the
// registry file or beside the module, the conversion checked against the sRGB formula.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "command.h"
#include "temp_dir.h"
#include "tintex/tintex.h"

using trx9::test::RunCommand;
using trx9::test::ScopedEnv;
using trx9::test::TempDir;

namespace {

class Tintex : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(TINTEX_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    setProfile_ = reinterpret_cast<VL_Icc_SetProfile_Fn>(dlsym(module_, "VL_Icc_SetProfile"));
    initial_ = reinterpret_cast<VL_Icc_Initial_Fn>(dlsym(module_, "VL_Icc_Initial"));
    convert_ = reinterpret_cast<VL_Icc_Convert2_Fn>(dlsym(module_, "VL_Icc_Convert2"));
    ASSERT_TRUE(setProfile_ && initial_ && convert_);
    setProfile_("");
  }
  void TearDown() override { dlclose(module_); }

  // A registry file whose ICCProfile names `profile` (nothing when empty).
  void UseRegistry(const std::string& profile) {
    std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n";
    if (!profile.empty()) text += "\"ICCProfile\"=\"" + profile + "\"\r\n";
    registry_ = std::make_unique<ScopedEnv>("TRX9_REGISTRY", dir_.Write("registry.reg", text));
  }
  std::vector<uint8_t> Convert(std::vector<uint8_t> pixels) {
    convert_(pixels.data(), pixels.data(), static_cast<uint32_t>(pixels.size() / 3));
    return pixels;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> registry_;
  void* module_ = nullptr;
  VL_Icc_SetProfile_Fn setProfile_ = nullptr;
  VL_Icc_Initial_Fn initial_ = nullptr;
  VL_Icc_Convert2_Fn convert_ = nullptr;
};

// sRGB's encoding of the linear light v^2 (a scanner profile with sRGB primaries and the
// tone curve 2.0).
int Expected(int v) {
  const double linear = std::pow(v / 255.0, 2.0);
  const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(encoded * 255.0));
}

}  // namespace

TEST_F(Tintex, ConvertsThroughTheRegistrysProfile) {
  const std::string profile = dir_.File("srgb-primaries.icc");
  ASSERT_EQ(RunCommand({TINTEX_PROFILE_TOOL, profile, "--gamma", "2.0"}).status, 0);
  UseRegistry(profile);
  EXPECT_EQ(initial_(348000, 8), 0);
  const std::vector<uint8_t> out =
      Convert({0, 0, 0, 64, 64, 64, 128, 128, 128, 200, 200, 200, 255, 255, 255});
  for (size_t i = 0; i < out.size(); i += 3) {
    const int v = i / 3 == 0 ? 0 : i / 3 == 1 ? 64 : i / 3 == 2 ? 128 : i / 3 == 3 ? 200 : 255;
    EXPECT_NEAR(out[i], Expected(v), 1) << v;
    EXPECT_NEAR(out[i + 1], out[i], 1);
    EXPECT_NEAR(out[i + 2], out[i], 1);
  }
}

// A model's own primaries move saturated colours and leave greys grey.
TEST_F(Tintex, AModelsProfileMovesColoursNotGreys) {
  UseRegistry(std::string(TINTEX_PROFILE_DIR) + "/TQ-2000D.icc");
  ASSERT_EQ(initial_(100, 8), 0);
  const std::vector<uint8_t> in = {200, 30, 30, 30, 200, 30, 150, 150, 150};
  std::vector<uint8_t> out(in.size());
  convert_(in.data(), out.data(), 3);  // into another block as well
  EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + 6),
            std::vector<uint8_t>(in.begin(), in.begin() + 6));
  EXPECT_NEAR(out[6], out[7], 1);
  EXPECT_NEAR(out[7], out[8], 1);
}

// No usable profile, or a depth the module does not convert: the pixels pass as they are.
TEST_F(Tintex, WithoutAProfileNothingChanges) {
  const std::vector<uint8_t> pixels = {10, 20, 30, 200, 100, 50};
  UseRegistry(dir_.File("missing.icc"));
  EXPECT_EQ(initial_(2, 8), -1);
  EXPECT_EQ(Convert(pixels), pixels);
  UseRegistry("");  // the default beside the module
  EXPECT_EQ(initial_(2, 8), 0);
  EXPECT_NE(Convert(pixels), pixels);
  EXPECT_EQ(initial_(2, 16), -1);
  EXPECT_EQ(Convert(pixels), pixels);
  // A profile chosen by the caller wins over the registry.
  ASSERT_EQ(setProfile_(dir_.File("missing.icc").c_str()), 0);
  EXPECT_EQ(initial_(2, 8), -1);
}
