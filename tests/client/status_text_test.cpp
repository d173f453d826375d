// SPDX-License-Identifier: MIT
// The one table of what a driver status means to the user.
#include <gtest/gtest.h>

#include <string>

#include "client/status_text.h"
#include "trx9driver.h"

using namespace trx9::client;

// Each row pairs a status code with a fragment its message must contain, so wording can change as
// long as that fragment stays. Matching is case-sensitive, hence both "another program" and
// "Another program".
TEST(StatusText, EveryStatusAUserMeetsSaysWhatHappenedAndWhatToDo) {
  struct Case {
    uint32_t code;
    const char* says;
  } cases[] = {
      {TRX9_STATUS_MECHANICAL, "jammed"},
      {TRX9_STATUS_PAPER_EMPTY, "feeder is empty"},
      {TRX9_STATUS_SCANNER_BUSY, "another program"},
      {TRX9_STATUS_CALL_SEQUENCE, "Another program"},
      {TRX9_STATUS_NOT_READY, "warming up"},
      {TRX9_STATUS_NO_DEVICE, "No scanner"},
      {TRX9_STATUS_SYSTEM, "connection"},
      {TRX9_STATUS_OUT_OF_MEMORY, "memory"},
      {TRX9_STATUS_DISK_FULL, "disk is full"},
      {3004, "device error"},
  };
  for (const Case& c : cases) {
    const StatusText t = DescribeStatus(c.code);
    EXPECT_NE(std::string(t.what).find(c.says), std::string::npos) << c.code << ": " << t.what;
    // An empty advice text would still pass the sentence check below, so it is ruled out here.
    EXPECT_NE(*t.todo, '\0') << c.code;
    EXPECT_EQ(StatusSentence(c.code), std::string(t.what) + " " + t.todo);
  }
  // Both codes whose text blames another program must count as held elsewhere.
  EXPECT_TRUE(HeldElsewhere(TRX9_STATUS_SCANNER_BUSY));
  EXPECT_TRUE(HeldElsewhere(TRX9_STATUS_CALL_SEQUENCE));
  EXPECT_FALSE(HeldElsewhere(TRX9_STATUS_NO_DEVICE));
}
