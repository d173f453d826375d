// SPDX-License-Identifier: MIT
// The page cycle over a scripted scanner: what the caller reads, padding after the end of
// the paper and the effective lines, the duplex kinds, the job's end, failures and cancel,
// each single- and multi-threaded.
#include <thread>

#include "engine_fixture.h"
#include "filters/filters.h"

namespace trx9::test {
namespace {

using engine::ScanEngine;

// A grey page of `pixels` × `lines` as the transform step makes it line art (threshold 127).
std::vector<uint8_t> LineArt(const std::vector<uint8_t>& grey, uint32_t pixels, uint32_t lines) {
  std::vector<uint8_t> bits(size_t{pixels} / 8 * lines), scratch(grey.size());
  uint32_t error = 0;
  EXPECT_TRUE(filters::Transform(grey.data(), bits.data(), scratch.data(), pixels, lines, 2, 0, 8, 1, 0, 127,
                                 nullptr, &error));
  return bits;
}

class PageCycle : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool MultiThread() const { return GetParam(); }
};

// 100-pixel grey lines in 1 KB blocks: 10 lines a block, 50 lines a page.
TEST_P(PageCycle, PaperShorterThanTheWindowIsPaddedAndCountedAsNotEffective) {
  struct Case {
    uint32_t sheetLines;
    const char* what;
  };
  uint32_t sheet = 0;
  for (const Case c :
       {Case{50, "paper as long as the window"}, Case{23, "paper ends inside a block"},
        Case{0, "paper ends on the first block"}, Case{30, "paper ends on a block boundary"}}) {
    SCOPED_TRACE(c.what);
    dev_->paper = 1;
    dev_->sheetLines = c.sheetLines;
    ScanEngine& e = Engine(MultiThread());
    ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
    ASSERT_TRUE(e.StartScan());
    if (!MultiThread()) {
      EXPECT_FALSE(e.GetEOPStatus());  // the stage threads may have found the end already
    }
    uint32_t effective = 0;
    auto page = ReadPage(e, 7, &effective);
    EXPECT_EQ(page, Expected(2 * sheet++, 100, 50, c.sheetLines, 220));
    EXPECT_EQ(effective, c.sheetLines);
    EXPECT_EQ(e.FrontPadLines(), 50 - c.sheetLines);
    EXPECT_TRUE(e.GetEOPStatus());
    EXPECT_TRUE(e.StopScan());
  }
}

TEST_P(PageCycle, ReadingPastTheEndIsRefusedAndTakesNothing) {
  dev_->paper = 1;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  std::vector<uint8_t> lines(100 * 48);
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, lines.data(), 100 * 48));
  SetLastStatus(0);
  EXPECT_FALSE(e.ReadScan(&flag, lines.data(), 100 * 3));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_FALSE(e.ReadScan(&flag, lines.data(), 150));  // a line and a half
  EXPECT_EQ(LastStatus(), 151u);
  // The two lines that remain are still there.
  std::vector<uint8_t> last(200);
  ASSERT_TRUE(e.ReadScan(&flag, last.data(), 200));
  auto expected = Expected(0, 100, 50, 50, 220);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), expected.end() - 200));
  EXPECT_EQ(flag, 0);  // a page from the device leaves the flag alone
  SetLastStatus(0);
  EXPECT_FALSE(e.ReadScan(&flag, last.data(), 100));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_TRUE(e.StopScan());
}

TEST_P(PageCycle, TwoPassDuplexStoresTheRearInTheStopOfTheFront) {
  inquiry_[94] = 0x20;  // duplex, rear in a second pass
  dev_->paper = 1;
  dev_->sheetLines = 41;
  ScanEngine& e = Engine(MultiThread());
  ScanParameter p = Grey(100, 50, 4);
  p.byPagesThisJob = 2;
  ASSERT_TRUE(e.SetScanParameter(p));
  EXPECT_EQ(dev_->Window()->LineNum, 100);  // both sides in one stream
  ASSERT_TRUE(e.StartScan());
  // The caller stops early: the rest of the front still comes ahead of the rear.
  std::vector<uint8_t> front(100 * 20);
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, front.data(), front.size()));
  EXPECT_TRUE(std::equal(front.begin(), front.end(), Expected(0, 100, 50, 41, 220).begin()));
  ASSERT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("NI finish scan successful"));
  // Two sides of two wanted: the job is over and the paper released.
  EXPECT_EQ(LastRelease(), 1);
  EXPECT_TRUE(Logged("StopScan for PaperCount is reach MaxPaperScan This job"));

  dev_->ClearLog();
  ASSERT_TRUE(e.StartScan());
  EXPECT_TRUE(Logged("CR4Scanner::StartScan --> ScanFromMemory page"));
  flag = 0xEE;
  uint32_t effective = 0;
  EXPECT_EQ(ReadPage(e, 9, &effective), Expected(1, 100, 50, 41, 220));
  EXPECT_EQ(effective, 41u);
  EXPECT_TRUE(e.GetEOPStatus());
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(dev_->Commands().empty());  // the rear page never touched the device
  EXPECT_FALSE(s_.RearPageBuffer->HasFile());
  EXPECT_EQ(s_.RearPageBuffer->Capacity(), 0u);  // released with the job
}

TEST_P(PageCycle, SinglePassDuplexReadsBothSidesByTurns) {
  SinglePassDuplex(2, 37);
  ScanEngine& e = Engine(MultiThread());
  ScanParameter p = Grey(100, 50, 4);
  ASSERT_TRUE(e.SetScanParameter(p));
  for (uint32_t sheet = 0; sheet < 2; ++sheet) {
    SCOPED_TRACE(sheet);
    ASSERT_TRUE(e.StartScan());
    EXPECT_EQ(ReadPage(e, 13), Expected(2 * sheet, 100, 50, 37, 220));
    ASSERT_TRUE(e.StopScan());
    ASSERT_TRUE(e.StartScan());
    uint32_t effective = 0;
    EXPECT_EQ(ReadPage(e, 13, &effective), Expected(2 * sheet + 1, 100, 50, 37, 220));
    EXPECT_EQ(effective, 37u);
    ASSERT_TRUE(e.StopScan());
  }
  // Four blocks a side and sheet: the fifth is padding, read from no device.
  EXPECT_EQ(dev_->ImageReads(), 2u * 2 * 4);
}

TEST_P(PageCycle, SinglePassDuplexRearIsCompleteWhenTheCallerStopsEarly) {
  SinglePassDuplex(1);
  ScanEngine& e = Engine(MultiThread());
  ScanParameter p = Grey(100, 50, 4);
  p.byPagesThisJob = 2;
  ASSERT_TRUE(e.SetScanParameter(p));
  ASSERT_TRUE(e.StartScan());
  std::vector<uint8_t> front(100 * 15);
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, front.data(), front.size()));
  ASSERT_TRUE(e.StopScan());
  ASSERT_TRUE(e.StartScan());
  // At least what the caller read of the front is there of the rear.
  std::vector<uint8_t> rear(100 * 15);
  ASSERT_TRUE(e.ReadScan(&flag, rear.data(), rear.size()));
  EXPECT_TRUE(std::equal(rear.begin(), rear.end(), Expected(1, 100, 50, 50, 220).begin()));
  EXPECT_TRUE(e.StopScan());
}

TEST_P(PageCycle, ADeviceErrorEndsReadScanWithItsCodeAndTheNextJobWorks) {
  dev_->paper = 2;
  dev_->failRead = 2;  // the third block
  dev_->failStatus = 154;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  std::vector<uint8_t> page(100 * 50);
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, page.data(), 100 * 20));
  EXPECT_FALSE(e.ReadScan(&flag, page.data(), 100 * 10));
  EXPECT_EQ(LastStatus(), 154u);
  EXPECT_FALSE(e.StopScan());
  EXPECT_EQ(LastStatus(), 154u);
  EXPECT_EQ(dev_->Count(0x17), 1u);  // the unit is released
  EXPECT_TRUE(Logged("Stopscan Has error=154"));
  EXPECT_FALSE(s_.ParametersSet);
  EXPECT_FALSE(e.GetPipeline().ThreadsStarted());

  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(ReadPage(e, 50), Expected(2, 100, 50, 50, 220));
  EXPECT_TRUE(e.StopScan());
}

TEST_P(PageCycle, CancelFromAnotherThreadEndsThePageAndTheJob) {
  dev_->paper = 3;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  std::vector<uint8_t> page(100 * 50);
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, page.data(), 100 * 12));
  std::thread([&] { s_.CancelRequested = true; }).join();  // what DoCancel does
  ASSERT_TRUE(e.ReadScan(&flag, page.data(), 100 * 5));
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("Withdraw paper release"));
  EXPECT_TRUE(Logged("Stopscan Cancel"));
  EXPECT_EQ(LastRelease(), 1);  // the sheet is released
  EXPECT_EQ(clock_.TotalSlept(), std::chrono::milliseconds(1000));
  EXPECT_FALSE(s_.ParametersSet);
  EXPECT_FALSE(s_.CancelRequested);
}

// DoCancel and the end-of-page queries come from an application's other thread while its
// scan thread reads the page (the sanitizer builds watch the stage threads meanwhile): the
// page arrives whole, the cancel ends the job at its StopScan.
TEST_P(PageCycle, CancelAndEndOfPageQueriesRaceTheRead) {
  dev_->paper = 3;
  dev_->sheetLines = 40;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  std::atomic<bool> reading{true};
  std::atomic<int> polls{0};
  std::thread other([&] {
    while (reading) {
      e.GetEOPStatus();
      e.FrontPadLines();
      if (++polls == 3) s_.CancelRequested = true;  // what DoCancel does
    }
  });
  uint32_t effective = 0;
  const auto page = ReadPage(e, 3, &effective);
  reading = false;
  other.join();
  EXPECT_EQ(page, Expected(0, 100, 50, 40, 220));
  EXPECT_EQ(effective, 40u);
  s_.CancelRequested = true;  // in case the reader was faster than three polls
  EXPECT_TRUE(e.StopScan());
  EXPECT_EQ(LastRelease(), 1);
  EXPECT_FALSE(s_.ParametersSet);
}

TEST_P(PageCycle, TheJobEndsForEachOfItsReasons) {
  struct Case {
    const char* what;
    uint32_t paper;
    uint16_t ext;
    uint8_t batch;
    uint8_t pages;
    bool withdraw;
    const char* line;
  };
  for (const Case c : {Case{"no paper left", 1, 0, 1, 0, false, "Stopscan ADF no paper-free buffer"},
                       Case{"single page mode", 3, 0, 0, 0, false, "Stopscan single page mode"},
                       Case{"preview", 3, 0x4000, 1, 0, true, "Stopscan preview mode"},
                       Case{"pages of the job", 3, 0, 1, 1, true,
                            "StopScan for PaperCount is reach MaxPaperScan This job"}}) {
    SCOPED_TRACE(c.what);
    dev_->paper = c.paper;
    dev_->ClearLog();
    ScanEngine& e = Engine(MultiThread());
    ScanParameter p = Grey(100, 50);
    p.ExtScanParam = c.ext;
    p.EnableBatchScan = c.batch;
    p.byPagesThisJob = c.pages;
    ASSERT_TRUE(e.SetScanParameter(p));
    ASSERT_TRUE(e.StartScan());
    ReadPage(e, 50);
    EXPECT_TRUE(e.StopScan());
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(s_.ParametersSet);
    EXPECT_EQ(LastRelease(), c.withdraw ? 1 : 0);
    // Preview asks the scanner for a preview scan.
    auto commands = dev_->Commands();
    auto scan = std::find_if(commands.begin(), commands.end(), [](auto& x) { return x.opcode == 0x1B; });
    EXPECT_EQ(scan->control, c.ext ? 0xC0 : 0x80);
  }
}

TEST_P(PageCycle, CarriedStartOfTheNextSheetBeginsTheNextPage) {
  row_.Options = 0x400;
  dev_->carry = true;
  dev_->paper = 2;
  dev_->sheetLines = 23;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(ReadPage(e, 11), Expected(0, 100, 50, 23, 220));
  ASSERT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("StageDataIn: copy 700 byte to Q7 EOP buffer"));
  // A new SetScanParameter between the pages of the job keeps what the scanner already sent.
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  const uint32_t reads = dev_->ImageReads();
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(ReadPage(e, 11), Expected(2, 100, 50, 23, 220));
  EXPECT_TRUE(Logged("StageDataIn: Output previous read data size=700 lines=7"));
  EXPECT_EQ(dev_->ImageReads() - reads, 2u);  // 7 carried lines, then 10 and the end of the paper
  EXPECT_TRUE(e.StopScan());
}

TEST_P(PageCycle, ResidueCountingScannerGivesTheSamePage) {
  row_.Options = 0x08;
  dev_->residue = true;
  dev_->paper = 1;
  dev_->sheetLines = 26;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(ReadPage(e, 50), Expected(0, 100, 50, 26, 220));
  EXPECT_EQ(e.FrontPadLines(), 24u);
  EXPECT_TRUE(e.StopScan());
}

TEST_P(PageCycle, MeasuredBackgroundPadsTheEndOfThePaper) {
  row_.Options = 0x04;
  inquiry_[95] = 0x04;  // the scanner delivers its background raster
  inquiry_[86] = 100;   // 100 pixels of raster at 300 dpi
  dev_->background = 97;
  dev_->paper = 1;
  dev_->sheetLines = 12;
  ScanEngine& e = Engine(MultiThread());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  EXPECT_TRUE(Logged("padding value =97"));
  EXPECT_EQ(ReadPage(e, 50), Expected(0, 100, 50, 12, 97));
  EXPECT_TRUE(e.StopScan());
}

// Line art is scanned as grey and thresholded by the FILTER stages: each side of a
// single-pass duplex sheet must equal its grey page through the transform, padding included,
// whichever way the blocks fall.
TEST_P(PageCycle, LineArtSidesAreTheirGreyPagesThroughTheTransform) {
  row_.Options = 0x800;
  SinglePassDuplex(1, 37);
  ScanEngine& e = Engine(MultiThread());
  ScanParameter p = Grey(96, 50, 4);
  p.ScanMode = 0;
  p.BitPerPixel = 1;
  p.XRes = p.YRes = 300;
  ASSERT_TRUE(e.SetScanParameter(p));
  EXPECT_TRUE(Logged("InitialThreadVars: 5.Filter down sample -> src mode=2 dest mode=0"));
  for (uint32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(e.StartScan());
    // Line art pads with grey 0.
    EXPECT_EQ(ReadPage(e, 11), LineArt(Expected(side, 96, 50, 37, 0), 96, 50));
    ASSERT_TRUE(e.StopScan());
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, PageCycle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MultiThreaded" : "SingleThreaded"; });

// Applications set the parameters again before every sheet: the job's stage threads serve each
// sheet (paused while the stages are reconfigured under them), a sheet with other stages gets
// threads of its own, and every side comes out whole either way.
TEST_F(EngineTest, TheStageThreadsServeEverySheetOfAJobThroughNewParameters) {
  row_.Options = 0x800;
  SinglePassDuplex(4, 37);
  ScanEngine& e = Engine(true);
  auto threadsCreated = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("Create thread MyID="); at != std::string::npos;
         at = log.find("Create thread MyID=", at + 1))
      ++n;
    return n;
  };
  struct Sheet {
    bool lineArt;
    size_t threads;  // created in the job so far
  };
  uint32_t side = 0;
  // DATAIN and REAR_WRITEFILE; line art adds FILTER and FILTER_REAR, all four new.
  for (const Sheet sheet : {Sheet{false, 2}, Sheet{false, 2}, Sheet{true, 6}, Sheet{true, 6}}) {
    SCOPED_TRACE(side / 2);
    ScanParameter p = Grey(96, 50, 4);
    p.XRes = p.YRes = 300;
    if (sheet.lineArt) p.ScanMode = 0, p.BitPerPixel = 1;
    ASSERT_TRUE(e.SetScanParameter(p));
    for (int s = 0; s < 2; ++s, ++side) {
      ASSERT_TRUE(e.StartScan());
      EXPECT_EQ(ReadPage(e, 11), sheet.lineArt ? LineArt(Expected(side, 96, 50, 37, 0), 96, 50)
                                               : Expected(side, 96, 50, 37, 220));
      ASSERT_TRUE(e.StopScan());
    }
    EXPECT_EQ(threadsCreated(), sheet.threads);
  }
  EXPECT_FALSE(e.GetPipeline().ThreadsStarted());  // the feeder is empty: the job is over
}

TEST_F(EngineTest, StartScanSendsEachStoredToneTableOncePerJob) {
  dev_->paper = 3;
  ScanEngine& e = Engine(false);
  for (int c = 0; c < 3; ++c) s_.gammaTables[c][5] = static_cast<uint8_t>(100 + c);
  ScanParameter grey = Grey(100, 50);
  grey.ColorFilter = 2;
  ASSERT_TRUE(e.SetScanParameter(grey));
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(dev_->Count(0x2A, 0x81), 1u);  // green only
  ReadPage(e, 50);
  ASSERT_TRUE(e.StopScan());
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(dev_->Count(0x2A, 0x81), 1u);  // not again in the same job
  ReadPage(e, 50);
  ASSERT_TRUE(e.StopScan());
  ScanParameter colour = Grey(100, 50);
  colour.ScanMode = 4;
  colour.BitPerPixel = 24;
  colour.byPagesThisJob = 1;
  ASSERT_TRUE(e.SetScanParameter(colour));
  dev_->ClearLog();
  ASSERT_TRUE(e.StartScan());
  EXPECT_EQ(dev_->Count(0x2A, 0x81), 2u);  // red and blue; green is in the scanner already
  ReadPage(e, 50);
  ASSERT_TRUE(e.StopScan());
}

TEST_F(EngineTest, StartScanFailuresLeaveTheUnitReleasedWithTheirCode) {
  dev_->paper = 2;
  ScanEngine& e = Engine(false);
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  SetLastStatus(99);             // a stale code never stands for this call's failure
  dev_->failOpcode[0x2A] = 159;  // the tone tables cannot be sent
  EXPECT_FALSE(e.StartScan());
  EXPECT_EQ(LastStatus(), 159u);
  EXPECT_EQ(dev_->Count(0x16), 0u);
  dev_->failOpcode.clear();
  dev_->failOpcode[0x16] = 154;
  EXPECT_FALSE(e.StartScan());
  EXPECT_EQ(LastStatus(), 154u);
  EXPECT_EQ(dev_->Count(0x1B), 0u);
  dev_->failOpcode.clear();
  dev_->failOpcode[0x1B] = 105;
  EXPECT_FALSE(e.StartScan());
  EXPECT_EQ(LastStatus(), 105u);
  EXPECT_EQ(dev_->Commands().back().opcode, 0x17);
  EXPECT_EQ(LastRelease(), 0);
  // The StopScan that follows a failed start finds no page.
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("CR4Scan::StopScan discard and return true"));
}

TEST_F(EngineTest, StopScanWithoutAPageOrParameters) {
  dev_->paper = 2;
  ScanEngine& e = Engine(false);
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(dev_->Commands().empty());
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  ReadPage(e, 50);
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("CR4Scan::StopScan discard and return true"));
}

TEST_F(EngineTest, ReadScanOfAPageFromTheDeviceWithoutABufferSkipsLines) {
  dev_->paper = 1;
  ScanEngine& e = Engine(false);
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  uint8_t flag = 0;
  ASSERT_TRUE(e.ReadScan(&flag, nullptr, 100 * 45));
  std::vector<uint8_t> rest(500);
  ASSERT_TRUE(e.ReadScan(&flag, rest.data(), 500));
  auto expected = Expected(0, 100, 50, 50, 220);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.end() - 500));
  EXPECT_TRUE(e.StopScan());
}

TEST_F(EngineTest, ThreadParameterDumpAtLevelThree) {
  dev_->paper = 1;
  ScanEngine& e = Engine(true);
  ASSERT_TRUE(e.SetScanParameter(Grey(100, 50)));
  ASSERT_TRUE(e.StartScan());
  ReadPage(e, 50);
  ASSERT_TRUE(e.StopScan());
  EXPECT_TRUE(Logged("CR4Scanner::StartScan Thread Parameters"));
  EXPECT_TRUE(Logged("ThreadParam[DATAIN].dwBlockSize = 1024"));
  EXPECT_TRUE(Logged("ThreadParam[READSCAN].wIDPrev = DATAIN(2)"));
  EXPECT_TRUE(Logged("ThreadParam[DATAIN].wIDNext = READSCAN(4)"));
  EXPECT_FALSE(Logged("ThreadParam[FILTER]"));
}

}  // namespace
}  // namespace trx9::test

namespace trx9::test {
namespace {

TEST_F(EngineTest, BlockSizeFollowsTheRowTheLineUnitAndTheTransferCap) {
  struct Case {
    const char* what;
    uint32_t kb, options;
    uint16_t pixels, xres;
    uint8_t method, cap;
    uint32_t block;
  };
  for (const Case c : {
           Case{"the row's size", 1, 0, 100, 100, 1, 0, 1024},
           Case{"whole units of 8 lines", 1, 0x200, 100, 100, 1, 0, 800},
           Case{"units of 16 lines for duplex", 1, 0x200, 100, 100, 4, 0, 1600},
           Case{"a line larger than the block: one unit", 1, 0x200, 2000, 100, 1, 0, 16000},
           Case{"a line larger than the block: one line", 1, 0, 2000, 100, 1, 0, 2000},
           Case{"doubled above 200 dpi", 1, 0x02, 100, 300, 1, 0, 2048},
           Case{"not doubled at 200 dpi", 1, 0x02, 100, 200, 1, 0, 1024},
           Case{"the INQUIRY transfer cap", 256, 0, 100, 100, 1, 1, 65536},
       }) {
    SCOPED_TRACE(c.what);
    row_.BufferSizeKB = c.kb;
    row_.Options = c.options;
    inquiry_[49] = c.cap;
    inquiry_[94] = 0x20;
    dev_->paper = 1;
    ScanEngine& e = Engine(false);
    ScanParameter p = Grey(c.pixels, 50, c.method);
    p.XRes = p.YRes = c.xres;
    ASSERT_TRUE(e.SetScanParameter(p));
    EXPECT_EQ(e.GetPipeline().BlockSize(), c.block);
  }
}

TEST_F(EngineTest, ARowWithoutABufferSizeCannotScan) {
  row_.BufferSizeKB = 0;
  dev_->paper = 1;
  ScanEngine& e = Engine(false);
  EXPECT_FALSE(e.SetScanParameter(Grey(100, 50)));
  EXPECT_EQ(LastStatus(), 152u);
  EXPECT_TRUE(Logged("memory allocate 0 bytes"));
  EXPECT_TRUE(Logged("VID=1209 PID=e0 option=0"));
  EXPECT_FALSE(s_.ParametersSet);
}

}  // namespace
}  // namespace trx9::test
