// SPDX-License-Identifier: MIT
// The scan parameter record as SetScanParameter receives it, checked against what a device
// claims: its INQUIRY bytes, the option bits of its row and the tuning values. Scan setup
// either refuses with 107 or 151 or derives device parameters and a window from them.
// Input: 69 record bytes, 96 INQUIRY bytes, 4 option bytes (little-endian), then one byte
// each for "Mono", "GrayBound", "ColorBound" and "NoLeading"; what is missing reads as zeros.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diag/status.h"
#include "engine/scan_setup.h"
#include "protocol/window_description.h"

namespace {

constexpr size_t kInquiryLength = 96;

struct Input {
  uint8_t bytes[sizeof(ScanParameter) + kInquiryLength + 4 + 4] = {};
  Input(const uint8_t* data, size_t size) {
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trx9;
  Input in(data, size);
  const uint8_t* p = in.bytes;
  ScanParameter ap;
  std::memcpy(&ap, p, sizeof ap);
  p += sizeof ap;
  const uint8_t* inquiry = p;
  p += kInquiryLength;
  const uint32_t options = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  p += 4;
  engine::SetupKnobs knobs;
  knobs.mono = p[0];
  knobs.grayBound = p[1];
  knobs.colorBound = p[2];
  knobs.noLeading = p[3];

  for (uint8_t mode = 0; mode < 8; ++mode) {
    if (engine::PixelBound(mode, inquiry, options, knobs) == 0) std::abort();
  }
  engine::IsSinglePassDuplex(ap, inquiry, options);
  engine::DeviceParameters d;
  try {
    d = engine::DeriveDeviceParameters(ap, inquiry, options, knobs);
  } catch (const DriverError& e) {
    if (e.code != status::kBadParameter && e.code != status::kScanMethod) std::abort();
    return 0;
  }
  if (d.bound == 0) std::abort();
  protocol::EncodeSetWindowData(engine::BuildWindow(d.dev, inquiry, options));
  return 0;
}
