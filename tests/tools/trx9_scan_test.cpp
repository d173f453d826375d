// SPDX-License-Identifier: MIT
// trx9-scan as a user runs it, against the stand-in driver: every sheet of the feeder in one
// PDF or TIFF file or one file per page side, the driver calls in their documented order, the
// files checked by tiffinfo, pdfimages and qpdf, their pixels against what the driver sent;
// the failures with the driver's status and its meaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "child_process.h"
#include "command.h"
#include "fake_page.h"
#include "imaging/tiff_file.h"
#include "temp_dir.h"

using trx9::test::ChildProcess;
using trx9::test::RunCommand;
using trx9::test::ScopedEnv;
using trx9::test::TempDir;

namespace {

struct ScanRun {
  int status = -1;
  std::string out;  // standard output and error
};

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FAKE_TRX9_INIT_DRIVER", "FAKE_TRX9_STATUS", "FAKE_TRX9_PAPER", "FAKE_TRX9_FAIL",
                             "FAKE_TRX9_ABILITY_EX", "FAKE_TRX9_MAX_AREA", "FAKE_TRX9_BOUNDS"})
      unsetenv(name);
    setenv("FAKE_TRX9_LOG", dir_.File("calls.log").c_str(), 1);
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
  }
  void TearDown() override { unsetenv("FAKE_TRX9_LOG"); }

  ScanRun Scanning(int sheets, std::vector<std::string> args) {
    setenv("FAKE_TRX9_PAPER", std::to_string(sheets).c_str(), 1);
    std::vector<std::string> argv = {TRX9_SCAN, "--driver", TRX9_FAKE_DRIVER, "--lamp-wait", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunCommand(argv);
    return {r.status, r.out};
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.File("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
};

// What page n's rows hold, as the driver delivered them.
bool RowsAre(const imaging::PageBitmap& page, int n, int bpp) {
  for (int y = 0; y < page.Height(); ++y)
    for (int i = 0; i < page.PixelBytesPerLine(); ++i)
      if (page.Row(y)[i] != FakePageByte(n, bpp, y, i)) return false;
  return true;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The duplex feeder in grey at 300 dpi into one PDF: both sides of every sheet.
TEST_F(Scan, DuplexFeederIntoOnePdf) {
  const ScanRun r = Scanning(3, {"--source", "duplex", "--mode", "grey", "--resolution", "300", "--size",
                                 "a5", "--output", File("book.pdf")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, File("book.pdf") + "\n");  // quiet without a terminal: just the file
  EXPECT_EQ(RunCommand({"qpdf", "--check", File("book.pdf")}).status, 0);
  const std::string list = RunCommand({"pdfimages", "-list", File("book.pdf")}).out;
  EXPECT_EQ(Count(list, " jpeg "), 6) << list;
  EXPECT_EQ(Count(list, "  300   300 "), 6) << list;
  // One page: set-up, tone tables, the feeder, start, reads of whole lines (1748 bytes each, so
  // 599 lines to a 1 MiB block), stop, the feeder.
  const std::vector<std::string> calls = Calls();
  const std::vector<std::string> firstPage(calls.begin() + 2, calls.begin() + 15);
  EXPECT_EQ(firstPage, (std::vector<std::string>{"SetScanParameter", "SetGammaTable 1 256",
                                                 "SetGammaTable 2 256", "SetGammaTable 3 256", "GetADFStatus",
                                                 "StartScan", "ReadScan 599", "ReadScan 599", "ReadScan 599",
                                                 "ReadScan 599", "ReadScan 84", "StopScan", "GetADFStatus"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartScan"), 6);
  EXPECT_EQ(calls.back(), "TerminateDriver");
}

TEST_F(Scan, LineArtIntoOneGroup4Tiff) {
  const ScanRun r = Scanning(2, {"--mode", "lineart", "--format", "tiff", "--size", "card", "--resolution",
                                 "200", "--output", File("cards.tif")});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string info = RunCommand({"tiffinfo", File("cards.tif")}).out;
  EXPECT_EQ(Count(info, "Compression Scheme: CCITT Group 4"), 2) << info;
  EXPECT_EQ(Count(info, "Resolution: 200, 200 pixels/inch"), 2) << info;
  const auto first = imaging::ReadTiff(File("cards.tif"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(RowsAre(*first, 1, 1));
}

TEST_F(Scan, OneFilePerPageSide) {
  ScanRun r = Scanning(2, {"--mode", "colour", "--depth", "16", "--format", "pnm", "--size", "card",
                           "--resolution", "100", "--source", "duplex", "--output", File("side-%02d.ppm")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, File("side-01.ppm") + "\n" + File("side-02.ppm") + "\n" + File("side-03.ppm") + "\n" +
                       File("side-04.ppm") + "\n");
  std::ifstream in(File("side-02.ppm"), std::ios::binary);
  std::string magic, width, height, maxval;
  in >> magic >> width >> height >> maxval;
  EXPECT_EQ(magic + " " + maxval, "P6 65535");
  in.get();
  // Samples most significant byte first; the driver sends them least significant first.
  unsigned char sample[2];
  in.read(reinterpret_cast<char*>(sample), 2);
  EXPECT_EQ(sample[0], FakePageByte(2, 48, 0, 1));
  EXPECT_EQ(sample[1], FakePageByte(2, 48, 0, 0));

  r = Scanning(1, {"--mode", "grey", "--format", "jpeg", "--size", "card", "--output", File("p.jpg")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, File("p-1.jpg") + "\n");
  EXPECT_EQ(RunCommand({"djpeg", "-pnm", "-outfile", File("p.pgm"), File("p-1.jpg")}).status, 0);
}

TEST_F(Scan, FailuresCarryTheStatusAndItsMeaning) {
  {
    setenv("FAKE_TRX9_INIT_DRIVER", "0", 1);
    setenv("FAKE_TRX9_STATUS", "129", 1);
    ScanRun r = Scanning(1, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no scanner: No scanner was found."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("searched USB and the USB/IP server 127.0.0.1:3240"), std::string::npos) << r.out;
    r = Scanning(1, {"--device", "192.0.2.7:3240"});
    EXPECT_NE(r.out.find("the USB/IP server 192.0.2.7:3240\n"), std::string::npos) << r.out;
    unsetenv("FAKE_TRX9_INIT_DRIVER");
    unsetenv("FAKE_TRX9_STATUS");
  }
  ScanRun r = Scanning(0, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("The feeder is empty. Put the sheets in the feeder"), std::string::npos) << r.out;

  // A read failure on page 2: the status and its meaning, and page 1 kept in a whole PDF.
  setenv("FAKE_TRX9_FAIL", "ReadScan#2=157", 1);
  r = Scanning(3, {"--size", "card", "--output", File("kept.pdf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find(
          "reading page 2 failed: The image could not be read from the scanner. Scan again. (status 157)"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(File("kept.pdf")), std::string::npos);
  EXPECT_EQ(RunCommand({"qpdf", "--check", File("kept.pdf")}).status, 0);
  EXPECT_EQ(Count(RunCommand({"pdfimages", "-list", File("kept.pdf")}).out, " jpeg "), 1);

  // A warming lamp is waited for, and the page goes on.
  setenv("FAKE_TRX9_FAIL", "SetScanParameter#1=164,SetScanParameter#2=164", 1);
  r = Scanning(1, {"--size", "card", "--output", File("warm.pdf")});
  EXPECT_EQ(r.status, 0) << r.out;
  unsetenv("FAKE_TRX9_FAIL");

  r = Scanning(1, {"--size", "card", "--output", File("gone/x.pdf")});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("cannot write " + File("gone/x.pdf") + ": No such file or directory"),
            std::string::npos)
      << r.out;

  r = Scanning(1, {"--depth", "16"});
  EXPECT_EQ(r.status, 2);
  r = Scanning(1, {"--driver", File("none.so")});
  EXPECT_EQ(r.status, 3);
}

// On a terminal the pages and lines show as they come.
TEST_F(Scan, ProgressOnATerminal) {
  setenv("FAKE_TRX9_PAPER", "2", 1);
  std::string command =
      std::string(TRX9_SCAN) + " --driver " + TRX9_FAKE_DRIVER + " --size card --output " + File("t.pdf");
  const auto r = RunCommand({"script", "-qec", command, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 page(s) done; page 2 (sheet 2) ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] 100%"), std::string::npos) << r.out;
  // Every rewrite clears the whole line first: no tail of a longer line is left.
  size_t rewrites = 0;
  for (size_t at = r.out.find('\r'); at != std::string::npos; at = r.out.find('\r', at + 1)) {
    if (r.out.compare(at, 2, "\r\n") == 0) continue;  // the terminal's line end
    ++rewrites;
    EXPECT_EQ(r.out.compare(at, 4, "\r\033[K"), 0) << r.out;
  }
  EXPECT_GE(rewrites, 4u);
}
