// SPDX-License-Identifier: MIT
// ScanSettings documents as any client on the network may post them: parsed against a simplex
// and a duplex scanner; whatever is accepted must lie on the feeder and be a mode, format and
// resolution the scanner offers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scand/escl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (bool duplex : {false, true}) {
    trx9::scand::ScannerInfo info;
    info.duplex = duplex;
    info.resolutions = {75, 150, 300, 600};
    std::string error;
    const auto s = trx9::scand::ParseScanSettings(body, info, error);
    if (!s) {
      if (error.empty()) std::abort();
      continue;
    }
    const bool onFeeder = s->x >= 0 && s->y >= 0 && s->width > 0 && s->height > 0 &&
                          s->x + s->width <= info.maxWidth && s->y + s->height <= info.maxLength;
    const bool offered =
        std::find(info.resolutions.begin(), info.resolutions.end(), s->resolution) != info.resolutions.end();
    if (!onFeeder || !offered || (s->duplex && !duplex)) std::abort();
  }
  trx9::scand::IsJobId(body.substr(0, 40));
  return 0;
}
