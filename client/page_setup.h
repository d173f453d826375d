// SPDX-License-Identifier: MIT
// The page request an application gives the driver (ScanParameter) for a scanner's
// capabilities, shared by every front end over the driver's C interface. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "trx9driver.h"

namespace trx9::client {

enum class Mode { LineArt, Halftone, Grey, Colour };

// What a front end asks for: the area in millimetres from the feeder's left edge, or a size
// centred across it.
struct PageRequest {
  Mode mode = Mode::Grey;
  int depth = 8;
  int resolution = 300;
  bool duplex = false;
  double left = 0, top = 0, width = 210, length = 297;
  bool centred = true;
  // A multi-page feeder job: the driver may scan ahead in batch mode where its registry allows.
  bool batch = false;
};

struct PageSetup {
  ScanParameter parameter{};
  int lineBytes = 0;
};

// The scanner's largest scan area in 1/300 inch (8.5 x 14 inches when it does not say).
int MaxScanWidth(const ScannerAbilityEx& ability);
int MaxScanLength(const ScannerAbilityEx& ability);

// The page request for `request` on a scanner with these capabilities; nothing with `error`
// when the area does not fit the scanner or leaves no pixel.
std::optional<PageSetup> MakePageSetup(const PageRequest& request, const ScannerAbilityEx& ability,
                                       std::string& error);

// A fixed-size text field of a record, without its padding.
std::string RecordText(const char* text, size_t size);

}  // namespace trx9::client
