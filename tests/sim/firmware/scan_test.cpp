// SPDX-License-Identifier: MIT
// The image path of the firmware through its USB framing: what READ 0x00 delivers for each
// duplex kind, end of page with both meanings of its information field, the carry-over of
// the next page, faults at a page line, and the bus rate through the clock seam.
#include <gtest/gtest.h>

#include "host.h"
#include "platform/clock.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"
#include "protocol/window_description.h"
#include "rendering.h"

namespace trx9::sim::test {
namespace {

using protocol::WindowDescription;

// Grey at `dpi` over `inches` of length, the width of a letter sheet.
WindowDescription Window(uint16_t dpi, double inches, bool duplex = false, bool colour = false) {
  WindowDescription w;
  w.XRes = w.YRes = dpi;
  w.Width = 10200;
  w.Length = static_cast<uint32_t>(inches * 1200);
  w.ImageComp = colour ? protocol::image_comp::kColour : protocol::image_comp::kGrey;
  w.BitsPerChannel = 8;
  w.Color = colour ? protocol::window_color::kRgb : protocol::window_color::kGreen;
  // Eight and a half inches in whole numbers: 850 pixels at 100 dpi and 425 at 50.
  const uint32_t pixels = 8 * dpi + dpi / 2;
  w.SetLineBytes(pixels * (colour ? 3 : 1));
  const auto lines = static_cast<uint16_t>(inches * dpi);
  // The line count takes in both sides in duplex, while Length above stays that of one side.
  w.LineNum = duplex ? 2 * lines : lines;
  w.ADF = true;
  w.ADFMode = duplex ? protocol::adf_mode::kDuplex : protocol::adf_mode::kSimplex;
  return w;
}

// A test calls Use, then Start, then Read. Faults, paper and rates are set between Use and Start,
// and Expected needs Start to have run, since it renders with the window kept there.
class ScanTest : public ::testing::Test {
 protected:
  // Host keeps a reference to its Firmware, so a new model needs a new Host as well. Called again
  // within a test, this drops the faults and the page position of the scan before.
  void Use(uint16_t productId, uint32_t sheets = 2) {
    fw_ = std::make_unique<Firmware>(*FindModel(productId), "T");
    fw_->SetLampWarmUp(std::chrono::milliseconds(0));
    fw_->LoadPaper(sheets);
    host_ = std::make_unique<Host>(*fw_);
  }
  // Keeps the window for Expected before sending it. A failed ASSERT in here leaves this function
  // and not the test that called it.
  void Start(const WindowDescription& w) {
    window_ = w;
    auto data = protocol::EncodeSetWindowData(w);
    ASSERT_EQ(host_->Run(protocol::SetWindowBlock(), {data.begin(), data.end()}).StatusByte(), kStatusGood);
    ASSERT_EQ(host_->Run(protocol::Padded(protocol::ScanBlock(protocol::kScanControl))).StatusByte(),
              kStatusGood);
  }
  struct Block {
    std::vector<uint8_t> data;
    std::optional<Sense> sense;
  };
  // Fetches the sense data after CHECK CONDITION, as the transport does, so the next command
  // starts without it pending. The data phase comes before the status, so a block can carry both
  // data and sense.
  Block Read(uint32_t bytes) {
    auto o = host_->Run(protocol::ReadBlock(protocol::dtc::kImage, 0, bytes));
    Block b;
    if (o.data) b.data = o.data->data;
    if (o.StatusByte() == kStatusCheckCondition) {
      auto s = host_->RequestSense();
      b.sense = protocol::DecodeSense(std::span<const uint8_t, kSenseLength>(s.data(), kSenseLength));
    }
    return b;
  }
  // What the device should deliver for a side, from the in-process rendering.
  SideRenderer Expected(uint32_t sheet, Side side, SensorGeometry g = {}) {
    const bool planar = protocol::HasCapability(fw_->Inquiry(), protocol::capability::kLinePlanar);
    return SideRenderer(window_, ColourState{}, planar, g, MakeTestPage(sheet, side, PaperSize{}),
                        PaperSize{});
  }

  std::unique_ptr<Firmware> fw_;
  std::unique_ptr<Host> host_;
  WindowDescription window_;
};

TEST_F(ScanTest, ShortSheetEndsThePageWithTheValidByteCount) {
  struct Case {
    uint16_t product;
    bool residue;
  };
  // The two meanings of the information field: for 0x0001 it is the number of valid bytes, for
  // 0x0009 the number missing from the block.
  for (const Case c : {Case{0x0001, false}, Case{0x0009, true}}) {
    SCOPED_TRACE(c.product);
    Use(c.product);
    Start(Window(100, 14));  // legal window, letter sheet: 1100 of 1400 lines
    const uint32_t line = 850, block = 300 * line;
    auto expected = Expected(1, Side::kFront);
    uint32_t at = 0;
    for (int i = 0; i < 3; ++i, at += 300) {
      Block b = Read(block);
      EXPECT_FALSE(b.sense);
      EXPECT_EQ(b.data, expected.Lines(at, 300));
    }
    Block last = Read(block);  // lines 900-1199: the sheet ends after line 1099
    ASSERT_TRUE(last.sense);
    EXPECT_TRUE(last.sense->IsEndOfPage());
    const uint32_t valid = 200 * line;
    // A block is 255000 bytes and 200 lines of it are valid: 170000 is reported for the first
    // model and 85000 for the second.
    EXPECT_EQ(last.sense->information, c.residue ? block - valid : valid);
    ASSERT_EQ(last.data.size(), block) << "the data phase keeps its length";
    EXPECT_EQ(std::vector<uint8_t>(last.data.begin(), last.data.begin() + valid), expected.Lines(900, 200));
    EXPECT_TRUE(std::all_of(last.data.begin() + valid, last.data.end(), [](uint8_t v) { return v == 0; }));
  }
}

TEST_F(ScanTest, TwoPassDuplexDeliversFrontThenRear) {
  Use(0x0002);
  Start(Window(50, 11, true));
  // One read takes a whole side, 233750 bytes. The window is exactly as long as the sheet, so
  // neither side raises an end of page.
  const uint32_t side = 550 * 425;
  Block front = Read(side);
  EXPECT_FALSE(front.sense);
  EXPECT_EQ(front.data, Expected(1, Side::kFront).Lines(0, 550));
  Block rear = Read(side);
  EXPECT_FALSE(rear.sense);
  EXPECT_EQ(rear.data, Expected(1, Side::kRear).Lines(0, 550));
  // If both sides rendered alike, the two comparisons above could not tell the order of delivery.
  EXPECT_NE(front.data, rear.data);
}

TEST_F(ScanTest, PicturesGoToTheSheetsInTurnEachSideOnItsOwn) {
  // Pictures with different pixels, so any two sides that take different ones differ.
  auto picture = [](uint8_t seed) {
    auto p = std::make_shared<Picture>();
    p->width = 5, p->height = 7;
    for (uint32_t i = 0; i < p->width * p->height; ++i)
      p->pixels.push_back({uint8_t(seed + 37 * i), uint8_t(seed * 3 + i), uint8_t(255 - seed - i)});
    return std::shared_ptr<const Picture>(p);
  };
  const auto a = picture(10), b = picture(90), c = picture(170);
  using Pictures = std::vector<std::shared_ptr<const Picture>>;
  const struct {
    const char* name;
    Pictures front, rear;
  } cases[] = {
      {"fronts only: the rears stay the test page", {a, b}, {}},
      {"rears only", {}, {c, a, b}},
      {"one each", {b}, {c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new firmware with four sheets for each case, more than the pictures in any list, so the
    // lists have to start again.
    Use(0x0002, 4);
    PaperStock stock;
    stock.front = k.front, stock.rear = k.rear;
    fw_->SetPaperStock(stock);
    for (uint32_t sheet = 1; sheet <= 4; ++sheet) {
      SCOPED_TRACE(sheet);
      // A new scan for each sheet; the two reads that follow use up its front and rear.
      Start(Window(50, 11, true));  // the window covers the whole sheet: the picture fills it
      for (const Side side : {Side::kFront, Side::kRear}) {
        const Pictures& given = side == Side::kFront ? k.front : k.rear;
        // The picture follows from the sheet's number: with c, a, b on the rear, sheet 4 takes
        // index 3 % 3 = 0, which is c again. A side without pictures falls back to its test page,
        // whatever the other side was given.
        std::shared_ptr<const PaperSide> paper =
            given.empty() ? MakeTestPage(sheet, side, PaperSize{})
                          : MakePicturePage(given[(sheet - 1) % given.size()], 0, 0, 10200, 13200);
        const SideRenderer expected(window_, ColourState{}, false, {}, paper, PaperSize{});
        EXPECT_EQ(Read(550 * 425).data, expected.Lines(0, 550));
      }
    }
  }
}

TEST_F(ScanTest, SinglePassDuplexAlternatesFrontAndRearBlocks) {
  Use(0x0003);
  Start(Window(50, 11, true));
  const uint32_t line = 425;
  auto front = Expected(1, Side::kFront), rear = Expected(1, Side::kRear);
  // Five pairs of reads. The line advances once a pair, because the rear block covers the same
  // lines of its side as the front block before it.
  for (uint32_t at = 0; at < 550; at += 110) {
    EXPECT_EQ(Read(110 * line).data, front.Lines(at, 110));
    EXPECT_EQ(Read(110 * line).data, rear.Lines(at, 110));
  }
}

TEST_F(ScanTest, SingleStreamInterleavesLinesWithTheSensorOffsets) {
  Use(0x0007);
  // The 12 inches give 1200 line pairs, more than the 1154 that it takes the sheet to pass both
  // sensors, so the scan runs into an end of page.
  Start(Window(100, 12, true, true));  // 100 dpi colour: rows 2 lines apart, rear 50 lines behind
  const uint32_t line = 850 * 3;
  auto front = Expected(1, Side::kFront, {2, 0}), rear = Expected(1, Side::kRear, {2, 50});
  Block b = Read(400 * line);
  ASSERT_FALSE(b.sense);
  // Pair k holds the front line at 2k and the rear line at 2k + 1. Both are compared with line k
  // of their own side, the rear with its 50 lines of lag inside the rendering.
  for (uint32_t k = 0; k < 200; ++k) {
    std::vector<uint8_t> f(b.data.begin() + 2 * k * line, b.data.begin() + (2 * k + 1) * line);
    std::vector<uint8_t> r(b.data.begin() + (2 * k + 1) * line, b.data.begin() + (2 * k + 2) * line);
    ASSERT_EQ(f, front.Lines(k, 1)) << k;
    ASSERT_EQ(r, rear.Lines(k, 1)) << k;
  }
  // The page ends when the sheet has left the rear sensor: 1100 + 2 × 2 + 50 line pairs.
  for (uint32_t pairs = 200; pairs < 1000; pairs += 200) ASSERT_FALSE(Read(400 * line).sense) << pairs;
  Block end = Read(400 * line);
  ASSERT_TRUE(end.sense);
  // The information field counts lines of both sides: 2 × 1154 - 2000 = 308 valid lines in the
  // last block.
  EXPECT_EQ(end.sense->information, (2 * 1154 - 2000) * line);
}

TEST_F(ScanTest, CarryOverModelsSendWhatComesNextAfterTheEndOfPage) {
  Use(0x0008, 2);
  Start(Window(50, 14, true));  // 700 lines a side, the sheet has 550
  const uint32_t line = 425;
  // Takes 500 of the front's 550 lines, so the next block of 100 crosses the end of the page in
  // its middle.
  Read(500 * line);
  Block front = Read(100 * line);
  ASSERT_TRUE(front.sense);
  EXPECT_EQ(front.sense->information, 50 * line);
  // The rest of the block is the start of the rear side, and the rear goes on after it.
  auto rear = Expected(1, Side::kRear);
  EXPECT_EQ(std::vector<uint8_t>(front.data.begin() + 50 * line, front.data.end()), rear.Lines(0, 50));
  EXPECT_EQ(Read(450 * line).data, rear.Lines(50, 450));
  Block rearEnd = Read(100 * line);
  ASSERT_TRUE(rearEnd.sense);
  EXPECT_EQ(rearEnd.sense->information, 50 * line);
  // ... and after the rear, the next sheet, which leaves the feeder at once.
  EXPECT_EQ(std::vector<uint8_t>(rearEnd.data.begin() + 50 * line, rearEnd.data.end()),
            Expected(2, Side::kFront).Lines(0, 50));
  // Sheet 2 has left the feeder, though 50 of its lines are all that was delivered, and the media
  // check still answers 1.
  EXPECT_EQ(fw_->SheetCount(), 0u);
  EXPECT_EQ(host_->Run(protocol::Padded(protocol::MediaCheckBlock())).data->data, std::vector<uint8_t>{1});
  host_->Run(protocol::Padded(protocol::ReleaseUnitBlock(false)));
  Start(window_);
  EXPECT_EQ(Read(10 * line).data, Expected(2, Side::kFront).Lines(50, 10))
      << "the next scan goes on after it";
}

TEST_F(ScanTest, FaultsStrikeAtTheChosenLine) {
  const uint32_t line = 425;
  {
    Use(0x0001);
    fw_->InjectFault(*ParseFault("jam line=120", nullptr));
    Start(Window(50, 11));
    EXPECT_FALSE(Read(100 * line).sense);
    Block b = Read(100 * line);
    ASSERT_TRUE(b.sense);
    EXPECT_EQ(*b.sense, sense::kPaperJam);
    EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.begin() + 20 * line),
              Expected(1, Side::kFront).Lines(100, 20));
    // A jam answers the next read as well, unlike the injected sense fault at the end of this
    // test.
    EXPECT_EQ(*Read(line).sense, sense::kPaperJam) << "the sheet stays stuck";
  }
  {
    Use(0x0001);
    fw_->InjectFault(*ParseFault("short line=30", nullptr));
    Start(Window(50, 11));
    EXPECT_EQ(Read(100 * line).data.size(), 30u * line);
  }
  {
    Use(0x0001);
    fw_->InjectFault(*ParseFault("disconnect line=30", nullptr));
    Start(Window(50, 11));
    // Sends the command and the reads by hand, because the transfer status of the status read is
    // what counts here and Read does not hand it on.
    host_->Out(protocol::ReadBlock(protocol::dtc::kImage, 0, 100 * line));
    EXPECT_EQ(host_->In(100 * line)->data.size(), 30u * line);
    EXPECT_EQ(host_->In(1)->status, kUrbDisconnect);
  }
  {
    Use(0x0001);
    fw_->InjectFault(*ParseFault("sense key=4 asc=0x44 ascq=0 line=10", nullptr));
    Start(Window(50, 11));
    // The code joins the two numbers of the fault: 0x44 in the high byte and 0 in the low one.
    EXPECT_EQ(Read(50 * line).sense->Code(), 0x4400);
    EXPECT_FALSE(Read(50 * line).sense) << "a sense fault fires once";
  }
}

TEST_F(ScanTest, BusRateAndFeedTimeGoThroughTheClock) {
  platform::ManualClock clock;
  // In place before Use, so the firmware runs on the manual clock from its construction on.
  platform::ScopedClock scoped(clock);
  Use(0x0001);
  fw_->SetBusRate(1e6);
  fw_->SetFeedTime(std::chrono::milliseconds(500));
  const auto before = clock.TotalSlept();
  Start(Window(50, 11));  // SCAN answers once the sheet is under the sensor
  Read(200 * 425);        // 85000 bytes at 1 MB/s
  const auto slept = clock.TotalSlept() - before;
  // Half a second of feeding plus 85000 / 1000000 s. The tolerance of 2 ms is worth 2000 bytes at
  // this rate, which leaves room for the small transfers around the image.
  EXPECT_NEAR(std::chrono::duration<double>(slept).count(), 0.5 + 0.085, 0.002);
  const auto again = clock.TotalSlept();
  Read(100 * 425);
  // 42500 bytes and no feed time, since the sheet is already under the sensor.
  EXPECT_NEAR(std::chrono::duration<double>(clock.TotalSlept() - again).count(), 0.0425, 0.001);

  // A rate of 0 means no limit: the read must not sleep at all, so the comparison below is exact.
  fw_->SetBusRate(0);
  const auto unlimited = clock.TotalSlept();
  Read(100 * 425);
  EXPECT_EQ(clock.TotalSlept(), unlimited);
}

TEST_F(ScanTest, ImageReadBeforeScanIsACommandSequenceError) {
  Use(0x0001);
  EXPECT_EQ(*Read(100).sense, sense::kCommandSequence);
  auto data = protocol::EncodeSetWindowData(Window(50, 11));
  host_->Run(protocol::SetWindowBlock(), {data.begin(), data.end()});
  // Taken out after the window was accepted, so it is SCAN that meets the empty feeder and reports
  // it.
  fw_->RemovePaper();
  EXPECT_EQ(host_->Run(protocol::Padded(protocol::ScanBlock(protocol::kScanControl))).StatusByte(),
            kStatusCheckCondition);
  EXPECT_EQ(protocol::DecodeSense(
                std::span<const uint8_t, kSenseLength>(host_->RequestSense().data(), kSenseLength)),
            sense::kPaperEmpty);
}

}  // namespace
}  // namespace trx9::sim::test
