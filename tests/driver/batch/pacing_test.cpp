// SPDX-License-Identifier: MIT
// Transfer pacing on the manual clock: what each read sleeps, from the configured rate.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "batch/pacing.h"
#include "platform/clock.h"

namespace trx9 {
namespace {

using std::chrono::milliseconds;

ScanParameter Page(uint8_t mode, uint16_t xRes, uint16_t lines) {
  ScanParameter p{};
  p.ScanMode = mode;
  p.XRes = p.YRes = xRes;
  p.LineNum = lines;
  return p;
}

class Pacing : public ::testing::Test {
 protected:
  // The time one step held the reader, on the manual clock.
  platform::Clock::Duration Held(TransferPacing& pacing, uint32_t remaining) {
    const auto before = clock_.Now();
    pacing.Step(remaining);
    return clock_.Now() - before;
  }

  TransferPacing MakePacing() {
    return TransferPacing([this](const char* name) {
      auto it = values_.find(name);
      return it == values_.end() ? 0 : it->second;
    });
  }

  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  std::map<std::string, int> values_;
};

TEST(PacingName, ModeAndResolutionWords) {
  struct Case {
    uint8_t mode;
    uint16_t xRes;
    const char* name;
  };
  const Case cases[] = {{0, 100, "PPM-Mono150"},  {1, 150, "PPM-Mono150"},  {2, 151, "PPM-Gray200"},
                        {2, 200, "PPM-Gray200"},  {3, 201, "PPM-Color300"}, {4, 300, "PPM-Color300"},
                        {4, 301, "PPM-Color600"}, {5, 300, "PPM-300"}};
  for (const Case& c : cases)
    EXPECT_EQ(PacingValueName(Page(c.mode, c.xRes, 10)), c.name) << int(c.mode) << "/" << c.xRes;
}

TEST_F(Pacing, NoValueForThePageMeansNoSleeping) {
  values_["PPM-Gray300"] = 20;  // another mode's rate
  TransferPacing pacing = MakePacing();
  pacing.Initialise(Page(4, 300, 3300), 1, false);
  for (uint32_t remaining = 3300; remaining > 0; remaining -= 300)
    EXPECT_EQ(Held(pacing, remaining - 300), milliseconds(0));
}

TEST_F(Pacing, AReadRightAfterTheStartSleepsWhatItsLinesOwe) {
  values_["PPM-Gray300"] = 20;
  TransferPacing pacing = MakePacing();
  pacing.Initialise(Page(2, 300, 3300), 1, false);
  EXPECT_EQ(Held(pacing, 3000), milliseconds(218));  // 300 lines × 4361.6 / 20 / 300 = 218.08 ms
  EXPECT_EQ(pacing.DelayDebt(), 0);
}

TEST_F(Pacing, SlowReadsBuildADebtThatLaterFastReadsSpend) {
  values_["PPM-Gray300"] = 20;
  TransferPacing pacing = MakePacing();
  pacing.Initialise(Page(2, 300, 3300), 1, false);
  clock_.Advance(milliseconds(500));
  EXPECT_EQ(Held(pacing, 3000), milliseconds(0));  // 218 owed, 500 spent: 282 ahead
  EXPECT_EQ(pacing.DelayDebt(), -282);
  EXPECT_EQ(Held(pacing, 2700), milliseconds(0));  // 282 - 218: still 64 ahead
  EXPECT_EQ(pacing.DelayDebt(), -64);
  EXPECT_EQ(Held(pacing, 2400), milliseconds(154));  // 218 - 64
}

TEST_F(Pacing, SinglePassDuplexPacesFrontsAtSixtyPercentAndRearsNotAtAll) {
  values_["PPM-Color600"] = 45;
  struct Case {
    uint32_t jobPage;
    bool singlePass;
    int32_t rate;
  };
  const Case cases[] = {{1, true, 27}, {3, true, 27}, {2, true, 0}, {2, false, 45}};
  for (const Case& c : cases) {
    TransferPacing pacing = MakePacing();
    pacing.Initialise(Page(4, 600, 6600), c.jobPage, c.singlePass);
    EXPECT_EQ(pacing.PagesPerMinute(), c.rate) << c.jobPage << (c.singlePass ? " single pass" : "");
  }
  // The rear page reads at full speed.
  TransferPacing rear = MakePacing();
  rear.Initialise(Page(4, 600, 6600), 2, true);
  EXPECT_EQ(Held(rear, 0), milliseconds(0));
}

// A manual clock on which a cancel arrives while a reader waits: what DoCancel on a stop
// request does from the front end's other thread.
class CancelDuringWait : public platform::ManualClock {
 public:
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration bound,
               const std::function<bool()>& ready) override {
    ++waits;
    if (pacing != nullptr) {
      // Interrupt takes the event's lock, which this waiter holds: set it from a thread that
      // gets it once the wait gives it up, as a real cancel would.
      lock.unlock();
      pacing->Interrupt();
      lock.lock();
    }
    return ManualClock::WaitFor(cv, lock, bound, ready);
  }
  TransferPacing* pacing = nullptr;
  int waits = 0;
};

TEST(PacingCancel, ACancelEndsTheWaitAtOnceAndTheRestOfThePageIsNotPaced) {
  CancelDuringWait clock;
  platform::ScopedClock scoped(clock);
  TransferPacing pacing([](const char*) { return 1; });  // one page a minute: seconds per read
  pacing.Initialise(Page(2, 300, 3300), 1, false);
  clock.pacing = &pacing;
  auto before = clock.Now();
  pacing.Step(3000);  // owes 4361 ms
  EXPECT_EQ(clock.waits, 1);
  EXPECT_EQ(clock.Now() - before, milliseconds(0));
  clock.pacing = nullptr;
  before = clock.Now();
  pacing.Step(2700);  // the page is cancelled: no more waiting
  EXPECT_EQ(clock.Now() - before, milliseconds(0));
  // The next page is paced again.
  pacing.Initialise(Page(2, 300, 3300), 2, false);
  before = clock.Now();
  pacing.Step(3000);
  EXPECT_EQ(clock.Now() - before, milliseconds(4361));
}

}  // namespace
}  // namespace trx9
