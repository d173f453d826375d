// SPDX-License-Identifier: MIT
// The batch memory figures on machines of every size: 64-bit throughout.
#include <gtest/gtest.h>

#include "batch/batch_memory.h"

namespace trx9 {
namespace {

TEST(BatchMemory, BudgetAndPageCountsDoNotWrapAboveFourGiB) {
  // An A4 page at 600 dpi in 24-bit colour: 4960 × 7016 pixels.
  ScanParameter a4{};
  a4.BitPerPixel = 24;
  a4.PixelNum = 4960;
  a4.LineNum = 7016;
  const uint64_t page = BatchPageBytes(a4);
  ASSERT_EQ(page, 104398080u);
  struct Case {
    uint64_t physical, budget, limit, pages;
  };
  const Case cases[] = {
      {2147483648u, 1503238548u, 429496729u, 14},          // 2 GiB
      {6200000000u, 4340000000u, 1240000000u, 41},         // in 32 bits the budget would be 45 MB: no batch
      {8589934592u, 6012954213u, 1717986918u, 57},         // 8 GiB
      {274877906944u, 192414534858u, 54975581388u, 1843},  // 256 GiB
  };
  for (const Case& c : cases) {
    const BatchMemory m = BatchMemory::FromPhysical(c.physical);
    EXPECT_EQ(m.budget, c.budget) << c.physical;
    EXPECT_EQ(m.pageMemoryLimit, c.limit) << c.physical;
    EXPECT_EQ(BatchPageCapacity(m.budget, page), c.pages) << c.physical;
  }
  EXPECT_EQ(BatchPageCapacity(1u << 30, 0), 0u);  // an empty page holds no batch
}

}  // namespace
}  // namespace trx9
