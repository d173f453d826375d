// SPDX-License-Identifier: MIT
// Debian's scanimage with the backend loaded through Debian's libsane (dll backend,
// SANE_CONFIG_DIR) against the simulator: the device list, batches over the whole feeder equal
// to what trx9-scan writes for the same settings, the line-art polarity, a jam, the self-test,
// a device open in one process and used by others, feeder jobs in batch mode.
#include <sane/sane.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/tiff_file.h"
#include "platform/clock.h"
#include "sane_rig.h"

using trx9::test::ReadPnm;
using trx9::test::RunCommand;
using trx9::test::SaneRig;

namespace {

struct BatchCase {
  const char* name;
  const char* model;
  bool duplex;
  const char* mode;  // scanimage's; trx9-scan's below
  const char* toolMode;
  int depth;
  int resolution;
  const char* format;  // scanimage's output: tiff or pnm
  int sheets;
};

const BatchCase kBatches[] = {
    {"GreyDuplexTiff", "2", true, "Gray", "grey", 8, 300, "tiff", 2},
    {"LineArtFront", "1", false, "Lineart", "lineart", 8, 200, "pnm", 2},
    {"HalftoneFront", "1", false, "Halftone", "halftone", 8, 150, "pnm", 1},
    {"Colour48SinglePassDuplex", "3", true, "Color", "colour", 16, 150, "pnm", 2},
    {"Grey16SingleStreamDuplex", "7", true, "Gray", "grey", 16, 200, "pnm", 1},
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanimageBatch : public ::testing::TestWithParam<BatchCase> {};

std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The samples of a page file, as trx9-scan's PNM stores them, from either format.
std::string Samples(const std::string& path) {
  if (path.size() > 4 && path.substr(path.size() - 4) == ".tif") {
    std::string reason;
    auto page = imaging::ReadTiff(path, &reason);
    EXPECT_TRUE(page) << path << ": " << reason;
    if (!page) return {};
    EXPECT_EQ(page->BitsPerPixel(), 8) << path;
    std::string out;
    for (int y = 0; y < page->Height(); ++y)
      out.append(reinterpret_cast<const char*>(page->Row(y)), static_cast<size_t>(page->Width()));
    return out;
  }
  auto pnm = ReadPnm(path);
  EXPECT_TRUE(pnm) << path;
  return pnm ? pnm->data : std::string();
}

}  // namespace

// Every side of the feeder, in front/rear order, pixel for pixel what trx9-scan delivers from
// an identical simulator; the batch ends at the empty feeder.
TEST_P(ScanimageBatch, WritesEverySideAsTrx9ScanDoes) {
  const BatchCase& c = GetParam();
  SaneRig rig;
  const std::vector<std::string> sim = {"--model", c.model, "--paper", std::to_string(c.sheets)};
  ASSERT_GT(rig.StartSim(sim), 0);
  const std::string area[] = {"-l", "10", "-t", "5", "-x", "90", "-y", "60"};
  std::vector<std::string> argv = {
      "scanimage",
      "-d",
      rig.Device(),
      "--batch=" + rig.Dir().File("sane-%d.") + (c.format == std::string("tiff") ? "tif" : "pnm"),
      std::string("--format=") + c.format,
      "--source",
      c.duplex ? "ADF Duplex" : "ADF Front",
      "--mode",
      c.mode,
      "--resolution",
      std::to_string(c.resolution)};
  if (c.depth == 16) argv.insert(argv.end(), {"--depth", "16"});
  argv.insert(argv.end(), std::begin(area), std::end(area));
  const auto scanned = RunCommand(argv);
  const int sides = c.sheets * (c.duplex ? 2 : 1);
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("Document feeder out of documents"), std::string::npos) << scanned.out;
  const auto pages = Files(rig.Dir().path(), "sane-");
  ASSERT_EQ(static_cast<int>(pages.size()), sides) << scanned.out;

  trx9::test::SimProcess twin(TRX9_SIM_BINARY, sim);
  ASSERT_GT(twin.Port(), 0);
  std::vector<std::string> tool = {TRX9_SCAN,
                                   "--driver",
                                   TRX9_DRIVER_LIBRARY,
                                   "--device",
                                   "127.0.0.1:" + std::to_string(twin.Port()),
                                   "--source",
                                   c.duplex ? "duplex" : "adf",
                                   "--mode",
                                   c.toolMode,
                                   "--resolution",
                                   std::to_string(c.resolution),
                                   "--area",
                                   "10,5,90,60",
                                   "--format",
                                   "pnm",
                                   "--output",
                                   rig.Dir().File("tool-%d.pnm")};
  if (c.depth == 16) tool.insert(tool.end(), {"--depth", "16"});
  const auto reference = RunCommand(tool);
  ASSERT_EQ(reference.status, 0) << reference.out;
  const auto expected = Files(rig.Dir().path(), "tool-");
  ASSERT_EQ(expected.size(), pages.size());
  for (int i = 0; i < sides; ++i) {
    const std::string want = Samples(expected[static_cast<size_t>(i)]);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(Samples(pages[static_cast<size_t>(i)]) == want) << "side " << i + 1 << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanimageBatch, ::testing::ValuesIn(kBatches),
                         [](const auto& info) { return std::string(info.param.name); });

// scanimage -L lists the scanner behind the configured server, and not a server where none answers.
TEST(Scanimage, ListsTheScanner) {
  SaneRig rig;
  ASSERT_GT(rig.StartSim({"--model", "2"}, "usbip 127.0.0.1:1\n"), 0);
  const auto listed = RunCommand({"scanimage", "-L"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("device `" + rig.Device() + "' is a VELMORA TQ-2000D sheetfed scanner"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("127.0.0.1:1'"), std::string::npos) << listed.out;
}

// SANE's line art has set bits black: a sheet black on its left half and white on its right.
TEST(Scanimage, LineArtSetBitsAreBlack) {
  SaneRig rig;
  std::string picture = "P5\n40 40\n255\n";
  for (int y = 0; y < 40; ++y) picture += std::string(20, '\0') + std::string(20, '\xff');
  const std::string image = rig.Dir().Write("half.pgm", picture);
  ASSERT_GT(rig.StartSim({"--model", "1", "--paper", "1", "--paper-image", image, "--paper-size", "100x100"}),
            0);
  const auto scanned =
      RunCommand({"scanimage", "-d", rig.Device(), "--mode", "Lineart", "--resolution", "100", "-x", "100",
                  "-y", "100", "--format=pnm", "-o", rig.Dir().File("la.pbm")});
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  const auto page = ReadPnm(rig.Dir().File("la.pbm"));
  ASSERT_TRUE(page && page->magic == "P4");
  const int rowBytes = (page->width + 7) / 8;
  const auto* row = reinterpret_cast<const unsigned char*>(page->data.data()) + rowBytes * (page->height / 2);
  const int quarter = page->width / 4;
  for (int x : {quarter / 2, quarter, page->width / 2 - 8}) EXPECT_TRUE(row[x / 8] & (0x80 >> (x % 8))) << x;
  for (int x : {page->width / 2 + 8, 3 * quarter, page->width - quarter / 2})
    EXPECT_FALSE(row[x / 8] & (0x80 >> (x % 8))) << x;
}

// A sheet that sticks ends the batch with SANE's jam status.
TEST(Scanimage, JamEndsTheBatch) {
  SaneRig rig;
  ASSERT_GT(rig.StartSim({"--model", "2", "--paper", "3", "--fault", "jam line=200"}), 0);
  const auto scanned =
      RunCommand({"scanimage", "-d", rig.Device(), "--batch=" + rig.Dir().File("jam-%d.tif"), "--format=tiff",
                  "--source", "ADF Duplex", "--mode", "Gray", "--resolution", "300", "-x", "80", "-y", "60"});
  EXPECT_NE(scanned.status, 0);
  EXPECT_NE(scanned.out.find("Document feeder jammed"), std::string::npos) << scanned.out;
  EXPECT_EQ(scanned.out.find("out of documents"), std::string::npos) << scanned.out;
}

// scanimage's own test of the backend: reads of every size, a cancel in mid-page, the next scan.
TEST(Scanimage, SelfTestPasses) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--mode", "Color", "--depth", "16", "--source", "ADF Duplex"}},
      {{"--mode", "Lineart"}},
  };
  for (const Case& c : cases) {
    SaneRig rig;
    ASSERT_GT(rig.StartSim({"--model", "2", "--paper", "3"}), 0);
    std::vector<std::string> argv = {"scanimage", "-d", rig.Device(), "-T", "--resolution",
                                     "100",       "-x", "40",         "-y", "40"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto tested = RunCommand(argv);
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("PASS"), std::string::npos) << tested.out;
    EXPECT_EQ(tested.out.find("FAIL"), std::string::npos) << tested.out;
  }
}

// A device held open and idle by one process keeps no one out: another lists it, and a scan in
// a third succeeds once the first has been idle a short while (busy until then); the first
// then scans again.
TEST(Scanimage, AnIdleDeviceKeepsNoOneOut) {
  SaneRig rig;
  ASSERT_GT(rig.StartSim({"--model", "2", "--paper", "3"}), 0);
  SANE_Int version = 0;
  ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  SANE_Handle h = nullptr;
  ASSERT_EQ(sane_open(rig.Device().c_str(), &h), SANE_STATUS_GOOD);

  const auto listed = RunCommand({"scanimage", "-L"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("device `" + rig.Device() + "'"), std::string::npos) << listed.out;

  const std::string page = rig.Dir().File("other.pnm");
  trx9::test::CommandResult scanned;
  for (int attempt = 0; attempt < 40; ++attempt) {
    scanned = RunCommand({"scanimage", "-d", rig.Device(), "--resolution", "100", "-x", "40", "-y", "40",
                          "--format=pnm", "-o", page});
    if (scanned.status == 0) break;
    ASSERT_NE(scanned.out.find("Device busy"), std::string::npos) << scanned.out;
    platform::SleepMs(250);
  }
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  const auto other = ReadPnm(page);
  ASSERT_TRUE(other);
  EXPECT_GT(other->height, 0);

  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  SANE_Byte buffer[65536];
  SANE_Int n = 0;
  SANE_Status s;
  while ((s = sane_read(h, buffer, sizeof buffer, &n)) == SANE_STATUS_GOOD) {
  }
  EXPECT_EQ(s, SANE_STATUS_EOF);
  sane_close(h);
  sane_exit();
}

// scanimage --batch over a feeder: with batch scanning allowed in the registry the job past its
// first sheet runs on the driver's batch thread ("[BST] -->" in its log), every side is
// written, and the pages are those of the same job page at a time.
TEST(Scanimage, FeederJobsRunInBatchMode) {
  constexpr int kSheets = 4;
  std::vector<std::string> pages[2];
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "page at a time");
    SaneRig rig;
    const std::string registry = "\"DEBUGLEVEL\"=dword:00000002\r\n\"SAVEPATH\"=\"" + rig.Dir().path() +
                                 "/\"\r\n" + (batch ? "\"IOOPTION\"=\"MB\"\r\n" : "");
    ASSERT_GT(rig.StartSim({"--model", "2", "--paper", std::to_string(kSheets)}, "", registry), 0);
    const auto scanned = RunCommand({"scanimage", "-d", rig.Device(), "--batch=" + rig.Dir().File("p-%d.pnm"),
                                     "--format=pnm", "--source", "ADF Duplex", "--mode", "Gray",
                                     "--resolution", "150", "-x", "100", "-y", "80"});
    ASSERT_EQ(scanned.status, 0) << scanned.out;
    const auto files = Files(rig.Dir().path(), "p-");
    ASSERT_EQ(static_cast<int>(files.size()), 2 * kSheets) << scanned.out;
    for (const auto& file : files) pages[batch ? 0 : 1].push_back(Samples(file));
    const std::string log = rig.Dir().Read("TRX9Dbg.txt");
    EXPECT_EQ(log.find("[BST] -->") != std::string::npos, batch);
  }
  ASSERT_EQ(pages[0].size(), pages[1].size());
  for (size_t i = 0; i < pages[0].size(); ++i) {
    EXPECT_FALSE(pages[0][i].empty());
    EXPECT_TRUE(pages[0][i] == pages[1][i]) << "side " << i + 1 << " differs";
  }
}
