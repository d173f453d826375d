// SPDX-License-Identifier: MIT
// The speed of the bulk-in pipe: bytes cross a bus of a given rate one transfer after the
// other (USB 2.0 high speed carries about 35 MB/s of payload), and nothing crosses before the
// sheet has been fed. Rate 0 is a bus without limit. Pure arithmetic on the times it is
// given; thread-bound (the firmware's lock guards it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace trx9::sim {

class BusPacer {
 public:
  using Duration = std::chrono::nanoseconds;

  void SetRate(double bytesPerSecond) { rate_ = std::max(0.0, bytesPerSecond); }
  double Rate() const { return rate_; }
  // Nothing is delivered before `t`.
  void HoldUntil(Duration t) { hold_ = std::max(hold_, t); }
  // The time at which `bytes` handed to the bus at `now` have arrived.
  Duration Deliver(size_t bytes, Duration now) {
    Duration start = std::max({now, free_, hold_});
    Duration transfer{0};
    if (rate_ > 0)
      transfer = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bytes / rate_));
    free_ = start + transfer;
    return free_;
  }

 private:
  double rate_ = 0;
  Duration free_{0};
  Duration hold_{0};
};

}  // namespace trx9::sim
