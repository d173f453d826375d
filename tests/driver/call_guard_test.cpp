// SPDX-License-Identifier: MIT
#include "api/call_guard.h"

#include <gtest/gtest.h>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

// Checks CheckCallSequence, the gate that admits an API call by its class, the shared call state
// and an access lock. The fixture starts a log in a temporary directory and binds EventLock, a
// lock over a platform event. The tests set Shared() by hand, enter a call with phase 0, leave it
// with phase 1, and read back the state, the last status and the log. Shared() outlives a test, so
// the fixture's destructor puts it back.
class EventLock : public AccessLock {
 public:
  explicit EventLock(bool free) : event_(false, free) {}
  bool Wait(uint32_t timeoutMs) override { return event_.Wait(std::chrono::milliseconds(timeoutMs)); }
  void Set() override { event_.Set(); }
  bool IsSet() const { return event_.IsSet(); }

 private:
  platform::Event event_;
};

class CallGuardTest : public ::testing::Test {
 protected:
  CallGuardTest() {
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 1, false);
    BindAccessLock(&lock_);
  }
  // The bound pointer refers to a member, so it is dropped here, before lock_ is destroyed. The
  // log is stopped while its directory still exists.
  ~CallGuardTest() override {
    BindAccessLock(nullptr);
    Shared().CallState = kCallStateNoEvent;
    Shared().BatchScanActive = 0;
    LoggerStop();
  }
  test::TempDir dir_;
  EventLock lock_{true};
};

TEST_F(CallGuardTest, AdmitsEachClassOnlyInItsStates) {
  struct Case {
    uint32_t callClass, state, batch;
    bool admitted;
    uint32_t after;
  } cases[] = {
      {GENERALIO, 1, 0, true, 1},    {GENERALIO, 1, 1, false, 1}, {GENERALIO, 4, 0, false, 4},
      {SETUPIO, 1, 1, true, 1},      {SETUPIO, 4, 0, false, 4},   {STARTSCANIO, 1, 0, true, 4},
      {STARTSCANIO, 4, 0, false, 4}, {READSCANIO, 4, 0, true, 4}, {READSCANIO, 1, 0, false, 1},
      {STOPSCANIO, 4, 0, true, 1},   {STOPSCANIO, 5, 0, true, 1}, {STOPSCANIO, 1, 0, false, 1},
  };
  // STARTSCANIO moves state 1 to 4, READSCANIO stays in 4, and STOPSCANIO returns 4 or 5 to 1. An
  // active batch refuses GENERALIO in state 1 but not SETUPIO.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.callClass << " in " << c.state << " batch " << c.batch);
    Shared().CallState = c.state;
    Shared().BatchScanActive = c.batch;
    SetLastStatus(0);
    bool admitted = CheckCallSequence(c.callClass, 0);
    EXPECT_EQ(admitted, c.admitted);
    if (admitted) {
      EXPECT_EQ(Shared().CallState.load(), c.callClass);  // the running state is the class code
      EXPECT_FALSE(lock_.IsSet());                        // held while the call runs
      // Phase 1 stores the state that follows the call and sets the lock again, which the next row
      // needs to get in.
      CheckCallSequence(c.callClass, 1);
    } else {
      EXPECT_EQ(LastStatus(), status::kCallSequence);
    }
    EXPECT_EQ(Shared().CallState.load(), c.after);
    EXPECT_TRUE(lock_.IsSet());
  }
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("Calling Sequence illegal"), std::string::npos);
}

// A caller that cannot get the lock within 6000 ms fails with 150 and sets the lock, so a
// call stuck in another process blocks each later caller only for the bound.
TEST_F(CallGuardTest, AWaitThatTimesOutFailsAfterItsBoundAndSetsTheLock) {
  EventLock held(false);
  BindAccessLock(&held);
  Shared().CallState = 1;
  // Time comes from the manual clock, so the elapsed wait can be compared exactly.
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  const auto start = clock.Now();
  EXPECT_FALSE(CheckCallSequence(GENERALIO, 0));
  EXPECT_EQ(LastStatus(), status::kCallSequence);
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(6000));
  EXPECT_TRUE(held.IsSet());
  EXPECT_EQ(Shared().CallState.load(), 1u);
  std::string log = dir_.Read("TRX9Dbg.txt");
  EXPECT_NE(log.find("Wait for Event Error"), std::string::npos);
  EXPECT_NE(log.find("wait set event"), std::string::npos);
}

}  // namespace
}  // namespace trx9
