// SPDX-License-Identifier: MIT
// Whole jobs through the scanner object against the simulator (real USB/IP client and
// framing): every mode and scan method on each model that has it, single- and
// multi-threaded. The expected image is the simulator's own rendering of the window the
// driver sent, with the tone curves and matrix it sent, padded after the end of the paper.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "filters/filters.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "protocol/sense.h"
#include "rendering.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using sim::Side;

struct Mode {
  const char* name;
  uint8_t mode, bits;
};
constexpr Mode kModes[] = {{"line art", 0, 1}, {"halftone", 1, 1},   {"grey 8", 2, 8},
                           {"grey 16", 2, 16}, {"colour 24", 4, 24}, {"colour 48", 4, 48}};

// What the device state was when a page's scan began.
struct ScanState {
  protocol::WindowDescription window;
  sim::ColourState colour;
};

// The window and tone state at every SCAN, from the device's own command log.
std::vector<ScanState> ScansOf(const std::vector<sim::CommandRecord>& log) {
  std::vector<ScanState> scans;
  ScanState now;
  for (const auto& r : log) {
    if (r.Opcode() == protocol::opcode::kSetWindow) {
      if (auto w = protocol::DecodeSetWindowData(r.dataOut)) now.window = *w;
    } else if (r.Opcode() == protocol::opcode::kSend && r.cdb[2] == protocol::dtc::kGammaTable &&
               r.status == 0) {
      std::vector<uint16_t> curve(256);
      for (size_t i = 0; i < 256; ++i) {
        curve[i] = r.dataOut.size() == 256 ? static_cast<uint16_t>(r.dataOut[i] * 257)
                                           : protocol::Be16(&r.dataOut[2 * i]);
      }
      now.colour.gamma[protocol::Be16(&r.cdb[4])] = curve;
    } else if (r.Opcode() == protocol::opcode::kSend && r.cdb[2] == protocol::dtc::kColourMatrix &&
               r.status == 0) {
      for (size_t i = 0; i < 9; ++i) now.colour.matrix[i] = protocol::Be16(&r.dataOut[2 * i]);
    } else if (r.Opcode() == protocol::opcode::kScan && r.status == 0) {
      scans.push_back(now);
    }
  }
  return scans;
}

// The line where two pages first differ (for failure messages).
uint32_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                         const ScanParameter& p) {
  const size_t line = size_t{p.BitPerPixel} * p.PixelNum / 8;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return static_cast<uint32_t>(i / line);
  }
  return static_cast<uint32_t>(std::min(a.size(), b.size()) / line);
}

class ScanDevice : public ::testing::Test {
 protected:
  ScanDevice()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()) {}
  ~ScanDevice() override {
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
  }

  // One model with `sheets` short sheets (1.5 inch long) in its feeder; the driver reads it
  // in 8 KB blocks, threaded or not.
  void Start(uint16_t model, uint32_t sheets, bool multiThread, std::vector<sim::Fault> faults = {},
             const std::string& extra = "") {
    sim_.reset();
    sim::Simulator::Options o;
    o.models = {model};
    o.port = 0;
    o.paper = sheets;
    o.paperStock.size = {10200, 1800};
    o.faults = std::move(faults);
    sim_ = std::make_unique<sim::Simulator>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    const auto& m = sim_->Device(0).Model();
    char row[64];
    std::snprintf(row, sizeof row, "1209:%04X:8:%08X", m.productId, m.driverOptions);
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"USBIP\"=\"127.0.0.1:" + std::to_string(sim_->Port()) +
                   "\"\r\n\"IOOPTION\"=\"" + (multiThread ? "M" : "") + "\"\r\n\"Device0\"=\"" + row +
                   "\"\r\n" + extra);
    LoadSettings();
    LoggerStop();
    LoggerStart(dir_.File("TRX9Dbg.txt"), 1, Settings().debugLevel != 0 ? Settings().debugLevel : 1, false);
  }

  std::unique_ptr<CBSR4Scan> Open() {
    auto s = std::make_unique<CBSR4Scan>();
    EXPECT_TRUE(s->InitialScanner());
    return s;
  }

  // 152 pixels × 200 lines at 100 dpi: the sheet ends after 150 of them.
  static ScanParameter Page(const Mode& m, uint8_t method, bool multiPage) {
    ScanParameter p{};
    p.XRes = p.YRes = 100;
    p.Left = 0;
    p.Top = 0;
    p.Width = 456;
    p.Length = 600;
    p.PixelNum = 152;
    p.LineNum = 200;
    p.ScanMode = m.mode;
    p.BitPerPixel = m.bits;
    p.ScanMethod = method;
    p.EnableBatchScan = multiPage ? 1 : 0;
    return p;
  }

  struct Page_ {
    std::vector<uint8_t> bytes;
    uint32_t effective = 0;
  };
  // A job as an application runs it, page by page: the parameters, the tone tables, the
  // page. False at the first refusal, with the status in *status.
  bool RunJob(CBSR4Scan& s, const ScanParameter& p, uint32_t sheets, std::vector<Page_>& pages,
              uint32_t* status) {
    uint8_t straight[256];
    for (int i = 0; i < 256; ++i) straight[i] = static_cast<uint8_t>(i);
    const uint32_t lineSize = uint32_t{p.BitPerPixel} * p.PixelNum / 8;
    for (uint32_t sheet = 0; sheet < sheets; ++sheet) {
      for (int side = 0; side < (p.ScanMethod == 4 ? 2 : 1); ++side) {
        // The tone tables follow the parameters: the driver shapes them by the scan mode.
        ScanParameter copy = p;
        bool ok = s.SetScanParameter(&copy);
        for (uint8_t c = 1; c <= 3 && ok; ++c) ok = s.SetGammaTable(straight, c, 256);
        ok = ok && s.StartScan();
        Page_ page;
        page.bytes.resize(size_t{lineSize} * p.LineNum);
        for (uint32_t line = 0; ok && line < p.LineNum;) {
          const uint32_t n = std::min<uint32_t>(37, p.LineNum - line);
          ReadScanExParam r{page.bytes.data() + size_t{line} * lineSize, n * lineSize, 0, 0};
          ok = s.ReadScanEx(&r);
          page.effective += r.dwEffectiveLines;
          line += n;
        }
        if (!ok) {
          *status = LastStatus();
          s.StopScan();
          return false;
        }
        if (!s.StopScan()) {
          *status = LastStatus();
          return false;
        }
        pages.push_back(std::move(page));
      }
    }
    return true;
  }

  // The page the caller must get for `scan` (0-based) and `side`: the device's rendering of
  // the paper as one ideal sensor sees it (colour rows aligned, no lag between the sides,
  // pixel-interleaved), padded after the paper.
  std::vector<uint8_t> Expected(const ScanState& scan, uint32_t sheet, Side side, const ScanParameter& p,
                                uint32_t* validLines) {
    sim::SideRenderer r(scan.window, scan.colour, false, {}, sim::MakeTestPage(sheet, side, {10200, 1800}),
                        {10200, 1800});
    const uint32_t valid = std::min({r.Lines(), r.PaperLines(), uint32_t{p.LineNum}});
    std::vector<uint8_t> page = r.Lines(0, valid);
    const uint8_t pad = p.ScanMode <= 1 ? 0 : 220;
    page.resize(size_t{r.LineBytes()} * p.LineNum, pad);
    *validLines = valid;
    // A mode the device cannot deliver is scanned in one it can and converted by the
    // filter stage's transform (its own tests hold it to the reference arithmetic).
    const auto& w = scan.window;
    const bool colour = w.ImageComp == protocol::image_comp::kColour;
    const uint8_t devMode = colour ? 4 : w.ImageComp;
    const uint8_t devBits = static_cast<uint8_t>((colour ? 3 : 1) * w.BitsPerChannel);
    if (devMode == p.ScanMode && devBits == p.BitPerPixel) return page;
    std::vector<uint8_t> out(size_t{p.BitPerPixel} * p.PixelNum / 8 * p.LineNum), scratch(page.size());
    std::vector<uint8_t> mode1(filters::Mode1BufferSize(p.PixelNum) + 16);
    const bool diffusion = p.HTPatternNo == sim_->Device(0).Inquiry()[64];
    filters::Mode1Param* m1 =
        filters::InitMode1(mode1.data(), mode1.size(), p.PixelNum, p.HTPatternNo, diffusion);
    // Two blocks: the paper, then the padding. Error diffusion's edge guard takes a block's
    // last line as its own line below, and in these jobs the paper's last line ends a block.
    uint32_t error = 0;
    const size_t inLine = size_t{r.LineBytes()}, outLine = size_t{p.BitPerPixel} * p.PixelNum / 8;
    EXPECT_TRUE(filters::Transform(page.data(), out.data(), scratch.data(), p.PixelNum, valid, devMode,
                                   p.ScanMode, devBits, p.BitPerPixel, p.ColorFilter, 127, m1, &error))
        << error;
    EXPECT_TRUE(filters::Transform(page.data() + valid * inLine, out.data() + valid * outLine, scratch.data(),
                                   p.PixelNum, p.LineNum - valid, devMode, p.ScanMode, devBits, p.BitPerPixel,
                                   p.ColorFilter, 127, m1, &error))
        << error;
    return out;
  }

  // Runs a job of two sheets and compares every page with the rendering.
  void CheckJob(uint16_t model, const Mode& m, uint8_t method, bool multiThread) {
    CheckJob(model, Page(m, method, true), multiThread);
  }
  void CheckJob(uint16_t model, const ScanParameter& p, bool multiThread) {
    SCOPED_TRACE(std::to_string(p.ScanMode) + "/" + std::to_string(p.BitPerPixel) +
                 (p.ScanMethod == 4 ? " duplex" : " simplex") + (multiThread ? " MT" : " ST"));
    Start(model, 2, multiThread);
    auto s = Open();
    const uint8_t method = p.ScanMethod;
    std::vector<Page_> pages;
    uint32_t status = 0;
    ASSERT_TRUE(RunJob(*s, p, 2, pages, &status)) << "status " << status;
    s.reset();
    const auto scans = ScansOf(sim_->Device(0).CommandLog());
    ASSERT_EQ(scans.size(), 2u);
    size_t index = 0;
    for (uint32_t sheet = 0; sheet < 2; ++sheet) {
      for (Side side : {Side::kFront, Side::kRear}) {
        if (side == Side::kRear && method != 4) continue;
        uint32_t valid = 0;
        auto expected = Expected(scans[sheet], sheet + 1, side, p, &valid);
        const Page_& got = pages[index++];
        EXPECT_EQ(valid, p.YRes * 3 / 2);  // the sheet is 1.5 inch long
        EXPECT_TRUE(got.bytes == expected)
            << "sheet " << sheet << " side " << int(side) << " first difference at line "
            << FirstDifference(got.bytes, expected, p);
        EXPECT_EQ(got.effective, valid);
      }
    }
  }

  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_;
  std::unique_ptr<sim::Simulator> sim_;
};

struct Model {
  uint16_t id;
  bool duplex;
  bool linePlanar;    // colour needs the pack step
  bool singleStream;  // duplex needs the line difference and cut steps
};
constexpr Model kModels[] = {{0x0001, false, true, false}, {0x0002, true, false, false},
                             {0x0003, true, false, false}, {0x0004, false, false, false},
                             {0x0007, true, true, true},   {0x0008, true, false, false},
                             {0x0009, true, false, false}};

class EveryMode : public ScanDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryMode, PagesAreTheDevicesRenderingPaddedAfterThePaper) {
  for (const Model& model : kModels) {
    SCOPED_TRACE(model.id);
    for (const Mode& m : kModes) {
      for (uint8_t method : {uint8_t{1}, uint8_t{4}}) {
        if (method == 4 && !model.duplex) continue;
        CheckJob(model.id, m, method, GetParam());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, EveryMode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MultiThreaded" : "SingleThreaded"; });

// A fault in the middle of a page: ReadScan ends with the device's code, StopScan releases
// the scanner, the next job works.
TEST_F(ScanDevice, FaultsInThePageEndTheReadWithTheirCode) {
  struct Case {
    const char* what;
    sim::FaultKind kind;
    sim::Sense sense;
    uint32_t code;
  };
  const Case cases[] = {
      {"sense", sim::FaultKind::kSense, protocol::MakeSense(protocol::sense_key::kHardwareError, 0x4400),
       154},
      {"jam", sim::FaultKind::kJam,
       protocol::MakeSense(protocol::sense_key::kMediumError, protocol::asc::kMechanicalPositioning), 10},
  };
  for (bool multiThread : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (multiThread ? " MT" : " ST"));
      sim::Fault f;
      f.kind = c.kind;
      f.opcode = protocol::opcode::kRead;
      f.sense = c.sense;
      f.line = 80;
      Start(0x0002, 2, multiThread, {f});
      auto s = Open();
      const ScanParameter p = Page(kModes[2], 1, true);
      std::vector<Page_> pages;
      uint32_t status = 0;
      EXPECT_FALSE(RunJob(*s, p, 1, pages, &status));
      EXPECT_EQ(status, c.code);
      auto log = sim_->Device(0).CommandLog();
      ASSERT_FALSE(log.empty());
      auto last = std::find_if(log.rbegin(), log.rend(), [](auto& r) { return r.Opcode() == 0x17; });
      EXPECT_NE(last, log.rend()) << "the unit is released";
      // The next job runs on the next sheet.
      pages.clear();
      EXPECT_TRUE(RunJob(*s, p, 1, pages, &status)) << status;
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(pages[0].effective, 150u);
    }
  }
}

// 16-bit samples reach the caller least significant byte first, as the 16-bit formats hold
// them. A 16-bit tone curve whose low bytes are all 0x5A marks the low byte; the high byte
// is the 8-bit scan of the same sheet.
TEST_F(ScanDevice, SixteenBitGreyComesLowByteFirst) {
  const uint16_t model = 0x0003;  // takes 16-bit tone tables
  std::vector<Page_> eight;
  uint32_t status = 0;
  Start(model, 1, false);
  ASSERT_NE(sim_->Device(0).Inquiry()[91], 129);
  ASSERT_TRUE(RunJob(*Open(), Page(kModes[2], 1, true), 1, eight, &status)) << status;

  Start(model, 1, false);
  auto s = Open();
  ScanParameter p = Page(kModes[3], 1, true);
  ASSERT_TRUE(s->SetScanParameter(&p));
  uint16_t curve[256];
  for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint16_t>(i << 8 | 0x5A);
  for (uint8_t c = 1; c <= 3; ++c) ASSERT_TRUE(s->SetGamma16BitTable(curve, c, 256));
  ASSERT_TRUE(s->StartScan());
  std::vector<uint8_t> sixteen(2 * eight[0].bytes.size());
  BYTE flag = 0;
  for (size_t at = 0; at < sixteen.size(); at += 2 * 152 * 40)
    ASSERT_TRUE(s->ReadScan(&flag, sixteen.data() + at, 2 * 152 * 40)) << LastStatus();
  ASSERT_TRUE(s->StopScan());
  // The paper's lines (the padding after it is a byte value repeated).
  const size_t paper = size_t{152} * 150;
  size_t lowMarks = 0, highMatches = 0;
  for (size_t k = 0; k < paper; ++k) {
    lowMarks += sixteen[2 * k] == 0x5A;
    highMatches += sixteen[2 * k + 1] == eight[0].bytes[k];
  }
  EXPECT_EQ(lowMarks, paper);
  EXPECT_EQ(highMatches, paper);
}

// The residue-counting model scans both sides in one pass above 300 dpi only.
TEST_F(ScanDevice, ResidueModelAbove300DpiReadsBothSidesByTurns) {
  for (bool multiThread : {false, true}) {
    ScanParameter p = Page(kModes[2], 4, true);
    p.XRes = p.YRes = 400;
    p.Width = 114;  // 152 pixels
    p.Length = 600;
    p.LineNum = 800;
    CheckJob(0x0009, p, multiThread);
  }
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("MT:rear EOP in last"), std::string::npos);
}

// Tone tables are shaped by the mode in force when they go out (inverted for line art and
// halftone). Tables set before the parameters, or under parameters of the other mode class,
// must give the same page as tables set after them.
TEST_F(ScanDevice, ToneTablesSetBeforeTheParametersShapeThePageLikeTablesSetAfter) {
  uint8_t curve[256];
  for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint8_t>(i < 128 ? i / 2 : i);
  // One page on a fresh simulator (so every run sees the same sheet).
  auto scan = [&](uint16_t model, const ScanParameter& page, int tablesUnderMode) {
    Start(model, 1, false);
    auto s = Open();
    ScanParameter p = page;
    bool ok = true;
    if (tablesUnderMode >= 0) {  // -1: the tables follow the page's own parameters
      if (tablesUnderMode < 6) {
        ScanParameter earlier = page;
        earlier.ScanMode = static_cast<uint8_t>(tablesUnderMode);
        earlier.BitPerPixel = tablesUnderMode <= 1 ? 1 : 8;
        ok = s->SetScanParameter(&earlier);
      }
      ok = ok && s->SetGammaTable(curve, 0, 256);
    }
    ok = ok && s->SetScanParameter(&p);
    if (tablesUnderMode < 0) ok = ok && s->SetGammaTable(curve, 0, 256);
    ok = ok && s->StartScan();
    std::vector<uint8_t> bytes(size_t{p.BitPerPixel} * p.PixelNum / 8 * p.LineNum);
    ok = ok && s->ReadScan(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(ok) << LastStatus();
    s->StopScan();
    return bytes;
  };
  struct Case {
    const char* what;
    uint8_t mode, bits;
    int tablesUnderMode;  // 6: before any parameters
  };
  const Case cases[] = {
      {"grey, tables before any parameters", 2, 8, 6},
      {"grey, tables under line art parameters", 2, 8, 0},
      {"colour, tables before any parameters", 4, 24, 6},
      {"line art, tables under grey parameters", 0, 1, 2},
  };
  for (uint16_t model : {uint16_t{0x0001}, uint16_t{0x0002}}) {  // 8-bit and 16-bit tables
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on model " + std::to_string(model));
      const ScanParameter page = Page({c.what, c.mode, c.bits}, 1, false);
      const auto after = scan(model, page, -1);
      const auto before = scan(model, page, c.tablesUnderMode);
      EXPECT_TRUE(before == after) << "first difference at line " << FirstDifference(before, after, page);
    }
  }
}

// A 16-bit table goes out as the caller gave it, whatever the mode: the parameters that
// follow do not replace it with the stored 8-bit table.
TEST_F(ScanDevice, A16BitToneTableSetBeforeTheParametersStaysForThePage) {
  Start(0x0002, 1, false);
  auto s = Open();
  uint16_t curve[256];
  for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint16_t>(i * 200);
  ASSERT_TRUE(s->SetGamma16BitTable(curve, 0, 256));
  ScanParameter p = Page(kModes[2], 1, false);
  ASSERT_TRUE(s->SetScanParameter(&p));
  ASSERT_TRUE(s->StartScan());
  std::vector<uint8_t> page(size_t{p.PixelNum} * p.LineNum);
  EXPECT_TRUE(s->ReadScan(nullptr, page.data(), static_cast<uint32_t>(page.size())));
  s->StopScan();
  const auto scans = ScansOf(sim_->Device(0).CommandLog());
  ASSERT_EQ(scans.size(), 1u);
  for (uint16_t c = 0; c < 3; ++c) {
    const auto& sent = scans[0].colour.gamma[c];
    ASSERT_EQ(sent.size(), 256u) << c;
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), curve)) << c;
  }
}

TEST_F(ScanDevice, TheWindowSentIsDumpedAndBothParameterSetsAreLogged) {
  Start(0x0002, 1, false, {}, "\"DEBUGLEVEL\"=dword:00000003\r\n");
  auto s = Open();
  ScanParameter p = Page(kModes[2], 1, false);
  ASSERT_TRUE(s->SetScanParameter(&p));
  auto log = sim_->Device(0).CommandLog();
  auto setWindow = std::find_if(log.rbegin(), log.rend(), [](auto& r) { return r.Opcode() == 0x24; });
  ASSERT_NE(setWindow, log.rend());
  ASSERT_EQ(setWindow->dataOut.size(), 70u);
  EXPECT_EQ(dir_.Read("WinDesc.dat"), std::string(setWindow->dataOut.begin() + 8, setWindow->dataOut.end()));
  const std::string text = dir_.Read("TRX9Dbg.txt");
  for (const char* line : {"AP.ScanParameter.PixelNum = 152", "AP.ScanParameter.ExtScanParam = 0x0",
                           "AP.ScanParameter.MaxPaperScan = 0", "FW.ScanParameter.LineNum = 200",
                           "FW.WindowDescription.XRes = 25600 ", "FW.WindowDescription.VendorSP = ff ",
                           "FW.WindowDescription.PixelNum = 38912 ",
                           "SetScanParameter : disable MT for it is single page mode"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("FW.ScanParameter.byPagesThisJob"), std::string::npos);
}

TEST_F(ScanDevice, ADisconnectInThePageEndsTheReadAndTheStop) {
  for (bool multiThread : {false, true}) {
    SCOPED_TRACE(multiThread);
    sim::Fault f;
    f.kind = sim::FaultKind::kDisconnect;
    f.opcode = protocol::opcode::kRead;
    f.line = 60;
    Start(0x0003, 1, multiThread, {f});
    auto s = Open();
    const ScanParameter p = Page(kModes[4], 4, true);
    std::vector<Page_> pages;
    uint32_t status = 0;
    EXPECT_FALSE(RunJob(*s, p, 1, pages, &status));
    EXPECT_NE(status, 0u);
    s.reset();  // and the scanner object goes without waiting on anything
  }
}

}  // namespace
}  // namespace trx9
