// SPDX-License-Identifier: MIT
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/event.h"

using namespace std::chrono_literals;

// Checks sleeping, waiting and time reading on two clocks: a manual one, where a sleep or a
// timed-out wait only moves the time forward, and the real one. The installed manual clock also
// answers the free time functions, so 70 + 3000 + 5 ms reads as 3075, while Advance is not
// recorded as a sleep.
TEST(ManualClock, SleepsMoveTimeAndAreRecorded) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  uint64_t start = platform::MonotonicMs();
  uint32_t tick = platform::TickCount();
  platform::SleepMs(70);
  platform::SleepMs(3000);
  clock.Advance(5ms);
  EXPECT_EQ(platform::MonotonicMs() - start, 3075u);
  EXPECT_EQ(platform::TickCount() - tick, 3075u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<platform::Clock::Duration>{70ms, 3000ms}));
  EXPECT_EQ(clock.TotalSlept(), 3070ms);
}

TEST(ManualClock, BoundedEventWaitTimesOutAtOnceAfterItsBound) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  platform::Event event(false, false);
  auto before = clock.Now();
  EXPECT_FALSE(event.Wait(6000ms));
  EXPECT_EQ(clock.Now() - before, 6000ms);
  event.Set();
  EXPECT_TRUE(event.Wait(6000ms));
  EXPECT_EQ(clock.Now() - before, 6000ms);  // a free event costs no time
  EXPECT_FALSE(event.IsSet());              // auto-reset
}

TEST(SystemClock, IsMonotonicAndWakesAWaiter) {
  EXPECT_TRUE(platform::CurrentClock().IsReal());
  auto a = platform::CurrentClock().Now();
  auto b = platform::CurrentClock().Now();
  EXPECT_LE(a, b);
  platform::Event event(true, false);
  std::thread setter([&] { event.Set(); });
  // The event is manual-reset and stays set, so the wait succeeds whether the setter runs before
  // or after it; 60 s is a bound, not a delay.
  EXPECT_TRUE(event.Wait(60s));
  setter.join();
}
