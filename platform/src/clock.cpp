// SPDX-License-Identifier: MIT
#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {

namespace {

// Supplies monotonic time, sleeps and bounded condition waits through one replaceable clock.
// MonotonicMs, TickCount and SleepMs go through CurrentClock, which picks the installed clock or
// else the real steady one. ManualClock moves its own time instead of blocking, while WallClockNow
// reads the system's time whichever clock is installed.
class System final : public Clock {
 public:
  Duration Now() override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration bound,
               const std::function<bool()>& ready) override {
    return cv.wait_for(lock, bound, ready);
  }
  bool IsReal() const override { return true; }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static System* clock = new System();  // immortal: unload hooks may still sleep
  return *clock;
}

Clock& CurrentClock() {
  Clock* installed = g_clock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : SystemClock();
}

void SetClock(Clock* clock) {
  // Only the pointer is kept, so the clock must outlive its installation and any call still using
  // it; null brings back the real clock.
  g_clock.store(clock, std::memory_order_release);
}

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().Now()).count());
}

uint32_t TickCount() {
  // Keeps the low 32 bits, so the count wraps to 0 after 4294967296 ms, about 49.7 days.
  return static_cast<uint32_t>(MonotonicMs());
}

void SleepMs(uint32_t ms) {
  CurrentClock().Sleep(std::chrono::milliseconds(ms));
}

Clock::Duration ManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Sleep(Duration d) {
  std::lock_guard lock(mutex_);
  // Zero and negative requests are recorded too, though they leave the time alone.
  sleeps_.push_back(d);
  if (d > Duration::zero()) now_ += d;
}

bool ManualClock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&, Duration bound,
                          const std::function<bool()>& ready) {
  if (ready()) return true;
  // The caller's lock is not released here, unlike in a real wait; time jumps by the whole bound,
  // then the condition gets one last look.
  Advance(bound);
  return ready();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d > Duration::zero()) now_ += d;
}

std::vector<Clock::Duration> ManualClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::Duration ManualClock::TotalSlept() const {
  std::lock_guard lock(mutex_);
  Duration total{};
  for (Duration d : sleeps_) total += d;
  return total;
}

WallTime WallClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  WallTime t;
  t.utcSeconds = static_cast<int64_t>(now);
  if (localtime_r(&now, &local) != nullptr) t.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return t;
}

}  // namespace platform
