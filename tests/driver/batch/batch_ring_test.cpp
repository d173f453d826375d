// SPDX-License-Identifier: MIT
// The page ring: records keep the order they are inserted in, and waits poll on the
// platform clock, so a manual clock shows each 10 ms poll without real waiting.
#include <gtest/gtest.h>

#include <chrono>

#include "batch/batch_ring.h"
#include "platform/clock.h"

namespace trx9 {
namespace {

using std::chrono::milliseconds;

TEST(BatchRing, InsertKeepsRingOrderAndReleaseEmptiesIt) {
  BatchRing ring;
  BatchPage* a = ring.Insert(nullptr, nullptr);
  BatchPage* b = ring.Insert(a, nullptr);
  BatchPage* c = ring.Insert(b, nullptr);
  BatchPage* x = ring.Insert(a, std::make_unique<PageBuffer>(uint64_t{64}));  // a new record after a full one
  EXPECT_EQ(ring.First(), a);
  EXPECT_EQ(ring.Count(), 4u);
  ring.With([&] {
    EXPECT_EQ(a->next, x);
    EXPECT_EQ(x->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, a);
    EXPECT_TRUE(x->free && !x->ready && !x->endOfJob);
  });
  ring.Release();
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.First(), nullptr);
}

TEST(BatchRing, WaitsPollEveryTenMillisecondsUntilReadyOrGivenUp) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  BatchRing ring;
  BatchPage* page = ring.Insert(nullptr, nullptr);
  const auto start = clock.Now();

  page->ready = 1;
  EXPECT_TRUE(ring.Wait([&] { return page->ready != 0; }, {}));
  EXPECT_EQ(clock.Now(), start);  // ready: no poll at all

  ring.With([&] { page->ready = 0; });
  int polls = 0;
  EXPECT_FALSE(ring.Wait([&] { return page->ready != 0; }, [&] { return ++polls == 5; }));
  EXPECT_EQ(clock.Now() - start, milliseconds(50));

  // What comes with the reason to give up still counts.
  EXPECT_TRUE(ring.Wait([&] { return page->ready != 0; },
                        [&] {
                          ring.With([&] { page->ready = 1; });
                          return true;
                        }));
  EXPECT_TRUE(clock.Sleeps().empty());  // polls are waits, never sleeps
}

}  // namespace
}  // namespace trx9
