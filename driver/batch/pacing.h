// SPDX-License-Identifier: MIT
// Transfer pacing: slows the delivery of image lines to the application to the pages per
// minute configured for the page's mode and resolution (debug values "PPM-<mode><dpi>",
// e.g. PPM-Gray300). Time, sleeps included, comes from the platform clock.
//
// Thread-bound: the application's thread (the scanner object's ReadScan and StartScan);
// Interrupt alone may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/event.h"
#include "trx9driver.h"

namespace trx9 {

// The debug value name for `ap`: "PPM-" + Mono/Gray/Color + 150/200/300/600.
std::string PacingValueName(const ScanParameter& ap);

class TransferPacing {
 public:
  using Lookup = std::function<int(const char*)>;
  // `lookup` answers a debug value by name (QueryDebugValue by default).
  explicit TransferPacing(Lookup lookup = {});

  // At every successful StartScan; `jobPageCount` already counts this page. Front sides of a
  // single-pass duplex sheet (odd counts) are paced at 60 %, rear sides not at all.
  void Initialise(const ScanParameter& ap, uint32_t jobPageCount, bool singlePassDuplexPage);
  // After every successful read, with the page's lines not yet read. Sleeps what the lines
  // since the last step owe; time spent beyond that is kept and offsets later steps.
  void Step(uint32_t remaining);
  // DoCancel, from any thread: ends a pacing wait at once and skips the waits of the rest of
  // the page, so a front end that stops the job gets its read back. Initialise re-arms.
  void Interrupt() { stop_.Set(); }

  int32_t PagesPerMinute() const { return pagesPerMinute_; }
  int32_t DelayDebt() const { return delayDebt_; }

 private:
  Lookup lookup_;
  uint16_t xRes_ = 0;
  int32_t pagesPerMinute_ = 0;  // 0: no pacing
  int32_t delayDebt_ = 0;       // ms owed (> 0) or ahead (< 0)
  uint32_t lastTick_ = 0;
  uint16_t lastLine_ = 0;
  platform::Event stop_{true, false};  // set by Interrupt
};

}  // namespace trx9
