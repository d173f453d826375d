// Transfer pacing on the manual clock: what each read sleeps, from the configured rate.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
  for (uint32_t remaining = 3300; remaining > 0; remaining -= 300) pacing.Step(remaining - 300);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(Pacing, AReadRightAfterTheStartSleepsWhatItsLinesOwe) {
  values_["PPM-Gray300"] = 20;
  TransferPacing pacing = MakePacing();
  pacing.Initialise(Page(2, 300, 3300), 1, false);
  pacing.Step(3000);  // 300 lines × 4361.6 / 20 / 300 = 218.08 ms
  ASSERT_EQ(clock_.Sleeps().size(), 1u);
  EXPECT_EQ(clock_.Sleeps()[0], milliseconds(218));
  EXPECT_EQ(pacing.DelayDebt(), 0);
}

TEST_F(Pacing, SlowReadsBuildADebtThatLaterFastReadsSpend) {
  values_["PPM-Gray300"] = 20;
  TransferPacing pacing = MakePacing();
  pacing.Initialise(Page(2, 300, 3300), 1, false);
  clock_.Advance(milliseconds(500));
  pacing.Step(3000);  // 218 owed, 500 spent: 282 ahead
  EXPECT_EQ(pacing.DelayDebt(), -282);
  pacing.Step(2700);  // 282 - 218: still 64 ahead
  EXPECT_EQ(pacing.DelayDebt(), -64);
  EXPECT_TRUE(clock_.Sleeps().empty());
  pacing.Step(2400);  // 218 - 64
  ASSERT_EQ(clock_.Sleeps().size(), 1u);
  EXPECT_EQ(clock_.Sleeps()[0], milliseconds(154));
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
  rear.Step(0);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

}  // namespace
}  // namespace trx9
