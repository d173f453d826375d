// SPDX-License-Identifier: MIT
// The filter stage over whole pages: random step combinations block by block against the
// reference, the buffers it writes, its log lines, the re-padding after the end of the
// paper and the per-page reset.
#include <cstring>
#include <memory>

#include "diag/log.h"
#include "diag/status.h"
#include "filter_test_support.h"
#include "temp_dir.h"

namespace trx9::test {
namespace {

// One side configured both ways: the production records and the reference's state.
struct SideSetup {
  // Device (source) and caller (destination) formats.
  uint32_t srcWidth = 0, srcLines = 0, destWidth = 0, destLines = 0;
  // Mode and bits together name a format: 4 with 24 or 48 bits is colour, 2 with 8 or 16 is grey,
  // and 0 and 1 with one bit are thresholded and halftoned black and white.
  uint8_t srcMode = 0, srcBits = 0, destMode = 0, destBits = 0;
  uint8_t steps = 0, amount = 0;
  uint32_t cutLeft = 0, cutRight = 0, cutLines = 0;
  // With ring set the cut step delays rows through a buffer instead of skipping them; nearest
  // picks the resize method.
  bool ring = false, nearest = false, diffusion = false;
  uint8_t colorFilter = 0, threshold = 127;
  // Read through a pointer by the production side but copied by BuildReference, so set it before
  // Build.
  std::atomic<uint32_t> missing{0};
  // Three different values, so that swapped or shifted channels in the padding show up.
  uint8_t pad[3] = {201, 202, 203};

  // These own the memory that the records in param point into, so they have to live as long as
  // param is used.
  std::unique_ptr<RecordBuffer> lineDiffBuffer, cutBuffer, mode1Buffer;
  FilterParam param{};
  ref::Side side;

  // Lines at the top of the page that never reach the output rows: with amount 1 and cutLines 2, 2
  // + 2 = 4.
  uint32_t TopLines() const { return 2 * amount + cutLines; }

  // Sets up both sides from the fields above. It starts from a blank FilterParam, so Scratch is
  // not set here; RunPage points it at its own buffer.
  void Build() {
    param = FilterParam{};
    param.StepMask = steps;
    // LastStep is the highest step bit in use: the scan starts at 0x20 and stops at the first hit,
    // so steps 0x0E gives 0x08.
    for (uint8_t bit = 0x20; bit != 0; bit >>= 1) {
      if (steps & bit) {
        param.LastStep = bit;
        break;
      }
    }
    param.PackFrom = 2, param.PackTo = 1;
    param.LineDiffAmount = amount;
    if (steps & kStepLineDiff) {
      lineDiffBuffer = std::make_unique<RecordBuffer>(LineDiffBufferSize(srcWidth, amount));
      param.LineDiff = InitLineDiff(lineDiffBuffer->data(), lineDiffBuffer->size(), srcWidth, amount);
    }
    param.CutLeft = cutLeft, param.CutRight = cutRight, param.CutLines = cutLines;
    // Sized for uncropped lines: 24 bits, 16 pixels and 5 lines give 240 bytes. Zero, from ring
    // being off or no lines to cut, selects plain skipping.
    const uint32_t ringBytes = ring ? srcBits * srcWidth * cutLines / 8 : 0;
    if (steps & kStepCut) {
      cutBuffer = std::make_unique<RecordBuffer>(CutBufferSize(srcWidth, srcBits, cutLines));
      param.Cut = InitCut(cutBuffer->data(), cutBuffer->size(), cutLines, ringBytes);
    }
    // Pad and MissingLines point into this object, so it must stay in place while param is in use.
    param.Pad = pad;
    param.MissingLines = &missing;
    param.NearestNeighbour = nearest;
    param.Threshold = threshold;
    param.ColorFilter = colorFilter;
    if (destMode == 1) {
      mode1Buffer = std::make_unique<RecordBuffer>(Mode1BufferSize(destWidth));
      param.Mode1 = InitMode1(mode1Buffer->data(), mode1Buffer->size(), destWidth, 0, diffusion);
    }
    // Comes after the amounts and records are filled in, because the page counters are worked out
    // from them.
    ResetFilterPage(param, srcLines);
    BuildReference();
  }

  // The reference side at the start of a page.
  void BuildReference() {
    const uint32_t ringBytes = ring ? srcBits * srcWidth * cutLines / 8 : 0;
    side = ref::Side{};
    side.steps = steps;
    side.lineDiffAmount = amount;
    side.cutLeft = cutLeft, side.cutRight = cutRight, side.cutLines = cutLines;
    // The cut step sees only what line difference lets through, which is 2 * amount lines fewer
    // than the device sends.
    side.cutRemaining = srcLines - 2 * amount;
    std::memcpy(side.pad, pad, 3);
    side.missingLines = missing;
    side.nearest = nearest;
    // Resize counts only the lines left after both line difference and the cut, so its total
    // leaves out all of TopLines.
    side.resizeSrcRemaining = side.resizeSrcTotal = srcLines - TopLines();
    side.threshold = threshold, side.colorFilter = colorFilter;
    side.lineDiff = ref::MakeLineDiff(srcWidth, amount);
    side.cut = ref::CutState{cutLines, ringBytes, 0, 0, Bytes(ringBytes)};
    side.mode1.diffusion = diffusion;
  }

  size_t SrcLine() const { return size_t{srcBits} * srcWidth / 8; }
  // One-bit rows are rounded up to whole bytes: 13 pixels take 2 bytes.
  size_t DestLine() const { return destBits == 1 ? (destWidth + 7) / 8 : size_t{destBits} * destWidth / 8; }
};

// Runs a page through both, block by block, and compares every block's output.
void RunPage(SideSetup& s, std::mt19937& rng, uint32_t maxBlock) {
  Bytes page = Image(rng, s.SrcLine(), s.srcLines, 1, rng() % 2 == 0);
  // Generous on purpose: six bytes for each destination pixel covers 48-bit rows, and the further
  // factors leave room for the intermediate results, so the block size check does not refuse a
  // valid chain.
  const uint32_t blockSize = static_cast<uint32_t>(
      std::max(s.SrcLine(), std::max(s.DestLine(), size_t{s.destWidth}) * 6) * (maxBlock + 4) * 4 + 64);
  Bytes slot(blockSize), dest(blockSize), scratch(blockSize);
  s.param.Scratch = scratch.data();
  uint32_t remaining = s.destLines;  // the stage's dwRemainingLine
  size_t at = 0;
  for (uint32_t n : Split(rng, s.srcLines, maxBlock)) {
    SCOPED_TRACE(testing::Message() << "block at line " << at / s.SrcLine() << " of " << n);
    // Copied afresh for every block, since the steps also use the slot as a working buffer and
    // overwrite it.
    std::memcpy(slot.data(), page.data() + at, n * s.SrcLine());
    // Wipes the previous block's output, so rows the stage fails to write cannot pass as correct.
    std::memset(dest.data(), 0xCD, dest.size());
    ref::Block block{s.srcWidth, s.destWidth, s.destLines, remaining,
                     s.srcMode,  s.destMode,  s.srcBits,   s.destBits};
    Bytes want;
    uint32_t wantLines = 0, wantError = 0;
    ASSERT_TRUE(ref::Stage(
        s.side, block,
        Bytes(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at + n * s.SrcLine())),
        n, &want, &wantLines, &wantError));
    at += n * s.SrcLine();

    FilterContext ctx{slot.data(), dest.data(), n,         blockSize,  s.srcWidth, s.destWidth,
                      s.destLines, remaining,   s.srcMode, s.destMode, s.srcBits,  s.destBits};
    // Starts at a nonzero value to prove that a successful run stores 0.
    uint32_t lines = 0, error = 77;
    ASSERT_TRUE(RunFilterSteps(ctx, s.param, &lines, &error));
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(lines, wantLines);
    // Only the finished rows are compared; the reference's buffers carry spare bytes behind them.
    const size_t bytes = size_t{lines} * s.DestLine();
    ASSERT_EQ(Bytes(dest.begin(), dest.begin() + static_cast<long>(bytes)),
              Bytes(want.begin(), want.begin() + static_cast<long>(bytes)));
    // Resize derives its line count from this number, so it has to fall by exactly what was
    // produced. The min keeps the unsigned value from wrapping.
    remaining -= std::min(remaining, lines);
  }
}

TEST(StageFilter, RandomStepChainsMatchTheReferenceBlockByBlock) {
  // A fixed seed makes failures repeatable. The generator is shared by all the levels, so each
  // level continues the sequence and sees other chains than the one before.
  std::mt19937 rng(11);
  const uint8_t kDest[][2] = {{2, 8}, {2, 16}, {4, 24}, {4, 48}, {0, 1}, {1, 1}};
  int chains = 0;
  ForEachLevel([&] {
    for (int round = 0; round < 48; ++round) {
      SideSetup s;
      const bool colour = round % 3 != 2;
      s.srcMode = colour ? 4 : 2;
      // Grey rounds are 2, 5, 8 and so on, so they alternate between 16 and 8 bits.
      s.srcBits = colour ? 24 : (round % 2 ? 8 : 16);
      s.srcWidth = 8 + rng() % 300;
      s.steps = 0;
      // Pack and line difference work on three one-byte samples a pixel, so grey sources never get
      // them.
      if (colour && s.srcBits == 24) {
        if (rng() % 2) s.steps |= kStepPack;
        if (rng() % 2) s.steps |= kStepLineDiff, s.amount = static_cast<uint8_t>(1 + rng() % 3);
      }
      if (rng() % 2) {
        s.steps |= kStepCut;
        // At most 3 pixels go on each side, and the width is at least 8, so 2 or more always
        // remain.
        s.cutLeft = rng() % 4, s.cutRight = rng() % 4, s.cutLines = rng() % 6;
        s.ring = rng() % 2;
      }
      const uint32_t cropped = s.srcWidth - s.cutLeft - s.cutRight;
      // Leaves 10 to 79 lines after the top lines are used up, so there is always something to
      // output.
      s.srcLines = s.TopLines() + 10 + rng() % 70;
      const uint32_t bodyLines = s.srcLines - s.TopLines();
      // Without a resize the destination must be exactly the cropped size, because no other step
      // changes it.
      s.destWidth = cropped, s.destLines = bodyLines;
      if (rng() % 2) {
        s.steps |= kStepResize;
        s.nearest = rng() % 2;
        // Neither dimension grows here, as area averaging refuses to enlarge.
        s.destWidth = 1 + rng() % cropped;
        s.destLines = 1 + rng() % bodyLines;
        if (s.nearest && rng() % 2) s.destWidth = cropped + rng() % 50;  // nearest also enlarges
      }
      const uint8_t* to = kDest[rng() % 6];
      s.destMode = to[0], s.destBits = to[1];
      // With equal formats there is nothing to transform. If no other step was drawn either, a cut
      // of nothing is added so that the chain is not empty; it simply copies the rows.
      if (s.destMode == s.srcMode && s.destBits == s.srcBits) {
        if (s.steps == 0) s.steps = kStepCut;
      } else {
        s.steps |= kStepTransform;
      }
      s.colorFilter = static_cast<uint8_t>(rng() % 5);
      s.threshold = static_cast<uint8_t>(60 + rng() % 140);
      s.diffusion = rng() % 2;
      // About one page in three ends early, by anything from 0 to srcLines - 1 lines.
      s.missing = rng() % 3 == 0 ? rng() % s.srcLines : 0;
      SCOPED_TRACE(testing::Message()
                   << "round " << round << " steps 0x" << std::hex << int(s.steps) << std::dec << " src "
                   << s.srcWidth << "x" << s.srcLines << " " << int(s.srcMode) << "/" << int(s.srcBits)
                   << " dest " << s.destWidth << "x" << s.destLines << " " << int(s.destMode) << "/"
                   << int(s.destBits) << " d " << int(s.amount) << " cut " << s.cutLeft << "," << s.cutRight
                   << "," << s.cutLines << (s.ring ? " ring" : "") << " missing " << s.missing);
      s.Build();
      // Blocks of up to 16 lines, often shorter than the top lines, so that some blocks yield no
      // output at all.
      RunPage(s, rng, 1 + rng() % 16);
      // The next page, after the per-page reset, matches a fresh reference again.
      ResetFilterPage(s.param, s.srcLines);
      s.BuildReference();
      RunPage(s, rng, 1 + rng() % 16);
      ++chains;
      // A failed ASSERT leaves only RunPage, so without this check the remaining rounds would bury
      // the first mismatch.
      if (HasFatalFailure()) return;
    }
  });
  // Guards against passing without having run a single chain.
  EXPECT_GT(chains, 0);
}

// A colour page that ends early, through pack, line difference and a crop. The data-in
// stage has padded the missing device lines; line difference mixes the last data rows with
// padding, and the cut step turns them into padding again: the last `missing` rows are
// padding pixels, the rows before them untouched data.
TEST(StageFilter, ACutPageEndingEarlyIsRePadded) {
  SideSetup s;
  s.srcMode = 4, s.srcBits = 24, s.destMode = 4, s.destBits = 24;
  s.srcWidth = 10, s.srcLines = 20, s.amount = 1, s.cutLeft = 1, s.cutRight = 1, s.cutLines = 0;
  s.destWidth = 8, s.destLines = 18;
  s.steps = kStepPack | kStepLineDiff | kStepCut;
  s.missing = 6;
  s.Build();
  // Line-planar device lines: runs of 10, 20, 30, then the padded tail.
  Bytes page;
  for (uint32_t y = 0; y < 20; ++y) {
    Bytes line(30);
    if (y < 14) {
      for (int c = 0; c < 3; ++c) std::memset(line.data() + 10 * c, 10 * (c + 1), 10);
    } else {
      // Padding has to be laid out as the device lines are, 10 bytes for each channel, because
      // pack runs over it as well.
      ASSERT_TRUE(Fill(line.data(), 30, 10, 4, s.pad));
    }
    page.insert(page.end(), line.begin(), line.end());
  }
  Bytes slot(page.size()), dest(page.size(), 0xCD), scratch(page.size());
  s.param.Scratch = scratch.data();
  std::vector<Bytes> rows;
  uint32_t at = 0;
  // Line difference holds back two lines of the first block, so the blocks yield 6, 8 and 4 rows.
  // Rows 12 and 13 are the last two of the second block.
  for (uint32_t n : {8u, 8u, 4u}) {
    std::memcpy(slot.data(), page.data() + at * 30, n * 30);
    at += n;
    FilterContext ctx{slot.data(), dest.data(), n, static_cast<uint32_t>(dest.size()), 10, 8, 18, 18, 4,
                      4,           24,          24};
    uint32_t lines = 0, error = 0;
    ASSERT_TRUE(RunFilterSteps(ctx, s.param, &lines, &error));
    for (uint32_t y = 0; y < lines; ++y)
      rows.emplace_back(dest.begin() + y * 24, dest.begin() + (y + 1) * 24);
  }
  ASSERT_EQ(rows.size(), 18u);
  Bytes data, padding;
  for (int x = 0; x < 8; ++x)
    data.insert(data.end(), {10, 20, 30}), padding.insert(padding.end(), s.pad, s.pad + 3);
  // 18 rows less 6 missing leaves rows 0 to 11 as data and 12 to 17 as padding.
  for (size_t y = 0; y < rows.size(); ++y) EXPECT_EQ(rows[y], y < 12 ? data : padding) << y;
}

// One block of 10 lines goes through all five steps, and the log must show each with its sizes and
// buffers. Line difference turns 10 lines into 8 and the cut leaves 6 of the page's 26. Resize
// then has 20 source lines to come, which map to 10 of 13, so it makes 3.
TEST(StageFilter, LogLinesOfEveryStep) {
  TempDir dir;
  LoggerStart(dir.File("TRX9Dbg.txt"), 0, 3, false);
  SideSetup s;
  s.srcMode = 4, s.srcBits = 24, s.destMode = 2, s.destBits = 8;
  s.srcWidth = 12, s.srcLines = 30, s.amount = 1, s.cutLines = 2, s.cutLeft = 1, s.cutRight = 1;
  s.destWidth = 5, s.destLines = 13;
  s.steps = kStepPack | kStepLineDiff | kStepCut | kStepResize | kStepTransform;
  s.missing = 10;
  s.colorFilter = 2;
  s.Build();
  Bytes slot(4096, 50), dest(4096), scratch(4096);
  s.param.Scratch = scratch.data();
  FilterContext ctx{slot.data(), dest.data(), 10, 4096, 12, 5, 13, 13, 4, 2, 24, 8};
  uint32_t lines = 0, error = 0;
  ASSERT_TRUE(RunFilterSteps(ctx, s.param, &lines, &error));
  // Stopped before the file is read back.
  LoggerStop();
  const std::string log = dir.Read("TRX9Dbg.txt");
  // Gives the low 32 bits of an address in hex, the form in which the expected lines hold
  // pointers.
  auto hex = [](const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return std::string(text);
  };
  // Pack reads the slot and writes scratch; line difference back into the slot; cut into
  // scratch; resize into the slot; the transform into the output with scratch as its own.
  const std::string in = hex(slot.data()), sc = hex(scratch.data()), out = hex(dest.data());
  const std::vector<std::string> expected = {
      "VlThreadCallingFunction::StageFilter(...) Pack Src=2 Dest=1",
      "Do Packed Data in in " + in + " out " + sc + " width 12 line 10",
      "Do Packed Data out",
      "VlThreadCallingFunction::StageFilter(...) Line Difference =1 src=" + sc + " dest=" + in,
      "LineDifference input 10 Lines output 8 Lines",
      "VlThreadCallingFunction::StageFiler(...) CutImage src=" + in + " dest=" + sc,
      "VLThreadCalling::CutImage SkipLine=2 BufferSize=0 OffsetIn=0 OffsetOut=0",
      "VLThreadCallingFunction::CutImage(...) CopyFrom ImageSRC=",
      "CutImage input 8 Lines output 6 Lines",
      "CutImage Data    Start=26 End=20",
      "CutImage Padding Start=10 End=6",
      "VlThreadCallingFunction::StageFilter(...) resize Src=10 x 6 Dest=5 x 3",
      "VlThreadCallingFunction::StageFilter(...) resize Src " + sc + " Dest " + in,
      "VLThreadCallingFunction::StageFilter::Resize out",
      "VlThreadCallingFunction::StageFilter(...) Resample Size=5x3 color filter=2 threshold=127",
      "VlThreadCallingFunction::StageFilter(...) Resample SrcMode=4 SrcBits=24 DestMode=2 DestBits=8 bit",
      "VlThreadCallingFunction::StageFilter(...) Resample From ptr=" + in + " To ptr=" + out +
          " Temp ptr=" + sc,
      "VLThreadCallingFunction::StageFilter::DoTransformMode",
  };
  // Each search starts at the last hit, which checks the order as well. A line that is not found
  // leaves the position alone, so the following ones are still checked.
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(lines, 3u);
}

TEST(StageFilter, RefusesToWritePastTheBlockAndPassesStepErrorsOn) {
  SideSetup s;
  s.srcMode = 2, s.srcBits = 8, s.destMode = 2, s.destBits = 8;
  s.srcWidth = 10, s.srcLines = 10, s.destWidth = 40, s.destLines = 40;
  s.steps = kStepResize;
  s.nearest = true;
  s.Build();
  Bytes slot(400), dest(400), scratch(400);
  s.param.Scratch = scratch.data();
  // The block size is given as 100 although the buffers hold 400, so it is the stated limit that
  // has to stop the resize.
  FilterContext ctx{slot.data(), dest.data(), 10, 100, 10, 40, 40, 40, 2, 2, 8, 8};
  // Starts at 5 to show that a refused run sets the line count to 0.
  uint32_t lines = 5, error = 0;
  EXPECT_FALSE(RunFilterSteps(ctx, s.param, &lines, &error));  // 40 × 40 bytes do not fit 100
  EXPECT_EQ(error, status::kBadParameter);
  EXPECT_EQ(lines, 0u);

  s.nearest = false;  // area averaging cannot enlarge
  s.Build();
  // A limit of 4000 and a width of 5 take the size check out of play. What is left to refuse is
  // the growth from 10 lines to 40.
  ctx.dwBlockSize = 4000;
  ctx.dwDestWidth = 5;
  EXPECT_FALSE(RunFilterSteps(ctx, s.param, &lines, &error));
  EXPECT_EQ(error, status::kBadParameter);

  // Colour with 12 bits has no conversion rule, so the transform itself fails, and with a
  // different code from the size errors above.
  s.steps = kStepTransform, s.destMode = 4, s.destBits = 12;
  s.Build();
  ctx.bDestMode = 4, ctx.bDestBitPerPixel = 12;
  EXPECT_FALSE(RunFilterSteps(ctx, s.param, &lines, &error));
  EXPECT_EQ(error, status::kDeviceFailure);
}

TEST(StageFilter, PerPageResetSetsTheCounters) {
  SideSetup s;
  s.srcMode = 4, s.srcBits = 24, s.srcWidth = 16, s.srcLines = 100, s.amount = 3, s.cutLines = 5,
  s.ring = true;
  s.destMode = 1, s.destBits = 1, s.destWidth = 16;
  s.steps = kStepLineDiff | kStepCut | kStepTransform;
  s.Build();
  // Spoils every counter checked below that a page changes, so that the checks can only pass if
  // the reset writes them.
  s.param.CutRemaining = 1, s.param.ResizeSrcRemaining = 2, s.param.ResizeSrcTotal = 3;
  s.param.Cut->SkipLine = 0, s.param.Cut->OffsetIn = 7, s.param.Cut->OffsetOut = 8;
  s.param.Mode1->LineCounter = 40;
  s.param.LineDiff->Primed = 1, s.param.LineDiff->Delay[2] = 0, s.param.LineDiff->WritePos[0] = 16;
  ResetFilterPage(s.param, 100);
  // 100 lines less 2 * 3 for line difference.
  EXPECT_EQ(s.param.CutRemaining, 94u);
  // Five more lines go to the cut: 94 - 5 = 89.
  EXPECT_EQ(s.param.ResizeSrcRemaining, 89u);
  EXPECT_EQ(s.param.ResizeSrcTotal, 89u);
  EXPECT_EQ(s.param.Cut->SkipLine, 5u);
  EXPECT_EQ(s.param.Cut->OffsetIn, 0u);
  EXPECT_EQ(s.param.Cut->OffsetOut, 0u);
  // The ring's size belongs to the set-up, not to the page, and must survive the reset.
  EXPECT_EQ(s.param.Cut->BufferSize, 24u * 16 * 5 / 8);
  EXPECT_EQ(s.param.Mode1->LineCounter, 0u);
  EXPECT_EQ(s.param.LineDiff->Primed, 0);
  // The last channel waits twice the amount, 2 * 3 lines.
  EXPECT_EQ(s.param.LineDiff->Delay[2], 6);
  EXPECT_EQ(s.param.LineDiff->WritePos[0], 0u);
  EXPECT_EQ(s.param.Mode1->Threshold, 127);
  EXPECT_EQ(Mode1BufferSize(16), 16u * 4 + 90);
  RecordBuffer tiny(8);
  // Too little memory gives null instead of a record. The cut record does not fit 8 bytes even
  // with no ring behind it.
  EXPECT_EQ(InitMode1(tiny.data(), 8, 16, 0, false), nullptr);
  EXPECT_EQ(InitCut(tiny.data(), 8, 0, 0), nullptr);
}

}  // namespace
}  // namespace trx9::test
