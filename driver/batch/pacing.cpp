// SPDX-License-Identifier: MIT
#include "batch/pacing.h"

#include <utility>

#include "diag/log.h"
#include "platform/clock.h"

namespace trx9 {

namespace {
// Milliseconds per (line / pages per minute / dpi): a page of 11 inches at one page a minute.
constexpr double kMsPerLineUnit = 4361.616161616162;
}  // namespace

std::string PacingValueName(const ScanParameter& ap) {
  std::string name = "PPM-";
  switch (ap.ScanMode) {
    case 0:
    case 1:
      name += "Mono";
      break;
    case 2:
      name += "Gray";
      break;
    case 3:
    case 4:
      name += "Color";
      break;
    default:
      break;
  }
  name += ap.XRes <= 150 ? "150" : ap.XRes <= 200 ? "200" : ap.XRes <= 300 ? "300" : "600";
  return name;
}

TransferPacing::TransferPacing(Lookup lookup) : lookup_(std::move(lookup)) {}

void TransferPacing::Initialise(const ScanParameter& ap, uint32_t jobPageCount, bool singlePassDuplexPage) {
  const std::string name = PacingValueName(ap);
  DebugPrintf(1, "Initialize Delay Query Debug name=%s", name.c_str());
  pagesPerMinute_ = lookup_ ? lookup_(name.c_str()) : QueryDebugValue(name.c_str());
  if (singlePassDuplexPage) {
    if (jobPageCount % 2 == 1) {
      pagesPerMinute_ = pagesPerMinute_ * 6 / 10;
      DebugPrintf(1, "Initialize Delay odd page (PPM*x)==> %d PPM", pagesPerMinute_);
    } else {
      pagesPerMinute_ = 0;
      DebugPrintf(1, "Initialize Delay even page Nodelay ==> %d PPM", pagesPerMinute_);
    }
  }
  stop_.Reset();
  xRes_ = ap.XRes;
  lastTick_ = platform::TickCount();
  lastLine_ = ap.LineNum;
  delayDebt_ = 0;
  DebugPrintf(1, "Init delay PPM=%i LastTick=%i LastLine=%i", pagesPerMinute_, static_cast<int>(lastTick_),
              static_cast<int>(lastLine_));
}

void TransferPacing::Step(uint32_t remaining) {
  if (pagesPerMinute_ == 0) return;
  const uint16_t lines = static_cast<uint16_t>(lastLine_ - static_cast<uint16_t>(remaining));
  // A resolution of 0 would make the quotient infinite; such a page is not paced.
  const int32_t spend =
      xRes_ == 0 ? 0 : static_cast<int32_t>(lines * kMsPerLineUnit / pagesPerMinute_ / xRes_);
  const int32_t elapsed = static_cast<int32_t>(platform::TickCount() - lastTick_);
  delayDebt_ += spend - elapsed;
  DebugPrintf(2, "LastLine=%i Return=%i  should Spend tick this transfer=%i", static_cast<int>(lastLine_),
              static_cast<int>(lines), spend);
  DebugPrintf(2, "Tick From last call=%i   I will DoDelay ->%i<- ms.", elapsed, delayDebt_);
  if (delayDebt_ > 0) {
    // A wait on the clock that Interrupt (DoCancel) ends, where a sleep could not be.
    stop_.Wait(std::chrono::milliseconds(delayDebt_));
    delayDebt_ = 0;
  }
  lastLine_ = static_cast<uint16_t>(remaining);
  lastTick_ = platform::TickCount();
}

}  // namespace trx9
