// SPDX-License-Identifier: MIT
// The time source of everything that sleeps, polls, waits with a bound or measures an
// interval: the system's monotonic clock, or a test's manual clock. Code never reads
// std::chrono::steady_clock or sleeps directly; it asks CurrentClock(), so tests check
// waits, polls and pacing arithmetic without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

// Thread-safe (every implementation).
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Time since an arbitrary origin; never goes back.
  virtual Duration Now() = 0;
  virtual void Sleep(Duration d) = 0;
  // Waits on `cv` (with `lock` held) until `ready()` or the bound has passed; returns
  // ready(). A manual clock does not block: when not ready it moves its time on by the
  // bound and answers once more.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration bound,
                       const std::function<bool()>& ready) = 0;
  // True for the system clock: waits that cannot use a condition variable (another
  // process's event) block for real only then.
  virtual bool IsReal() const { return false; }
};

Clock& SystemClock();
// The clock in use: the system clock unless a test has installed another.
Clock& CurrentClock();
// Installs `clock` for the whole process (null restores the system clock). Tests only;
// install before starting the threads that use it.
void SetClock(Clock* clock);

// Shorthands over CurrentClock().
uint64_t MonotonicMs();
// Milliseconds wrapping at 2^32, like GetTickCount.
uint32_t TickCount();
void SleepMs(uint32_t ms);

// The calendar time now, for the dates written into files (not for measuring): seconds since
// 1970-01-01 UTC and the local time zone's offset east of UTC at that moment. Thread-safe.
struct WallTime {
  int64_t utcSeconds = 0;
  int utcOffsetMinutes = 0;
};
WallTime WallClockNow();

// A clock that moves only when told to, or when someone sleeps or times out on it: a
// sleep of d returns at once and moves the time on by d. Records every sleep. Thread-safe.
class ManualClock : public Clock {
 public:
  Duration Now() override;
  void Sleep(Duration d) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration bound,
               const std::function<bool()>& ready) override;

  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;  // in the order they happened
  Duration TotalSlept() const;

 private:
  mutable std::mutex mutex_;
  Duration now_{std::chrono::hours(1)};  // guarded by mutex_
  std::vector<Duration> sleeps_;         // guarded by mutex_
};

// Installs a clock for one scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
