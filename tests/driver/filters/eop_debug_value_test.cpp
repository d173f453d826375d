// SPDX-License-Identifier: MIT
// The debug value "q7eop" turns the re-padding after the end of the paper off. The value is
// read from TRX9Dbg.ini beside the executable, so this runs as an executable of its own.
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "diag/log.h"
#include "filter_test_support.h"
#include "platform/files.h"

namespace trx9::test {
namespace {

TEST(StageFilter, DebugValueQ7eopKeepsTheLinesAfterTheEndOfThePaper) {
  std::string self = platform::files::ModuleFileName(reinterpret_cast<const void*>(&QueryDebugValue));
  std::string ini = self.substr(0, self.rfind('/')) + "/TRX9Dbg.ini";
  for (int q7eop : {0, 1}) {
    SCOPED_TRACE(q7eop);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[Debug]\r\nq7eop=" << q7eop << "\r\n";
    ResetDebugValueCache();

    // Ten grey lines, two skipped by the cut, the last four of the page missing: the two
    // rows before the data-in stage's own padding are re-padded unless q7eop is set.
    const uint8_t pad[3] = {1, 2, 3};
    const std::atomic<uint32_t> missing{4};
    RecordBuffer cutBuffer(CutBufferSize(6, 8, 0));
    FilterParam p{};
    p.StepMask = p.LastStep = kStepCut;
    p.CutLines = 2;
    p.Cut = InitCut(cutBuffer.data(), cutBuffer.size(), 2, 0);
    p.Pad = pad;
    p.MissingLines = &missing;
    ResetFilterPage(p, 10);
    Bytes slot(60, 9), dest(60, 0), scratch(60);
    p.Scratch = scratch.data();
    FilterContext ctx{slot.data(), dest.data(), 10, 60, 6, 6, 8, 8, 2, 2, 8, 8};
    uint32_t lines = 0, error = 0;
    ASSERT_TRUE(RunFilterSteps(ctx, p, &lines, &error));
    ASSERT_EQ(lines, 8u);
    Bytes expected(48, 9);
    if (q7eop == 0) std::fill(expected.begin() + 24, expected.begin() + 36, 1);
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 48), expected);
  }
  unlink(ini.c_str());
  ResetDebugValueCache();
}

}  // namespace
}  // namespace trx9::test
