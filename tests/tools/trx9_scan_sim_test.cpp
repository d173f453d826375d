// SPDX-License-Identifier: MIT
// trx9-scan against the real driver and the simulator, where what matters is what a user
// finds afterwards: no sheet fed for an output that cannot be written, no partial file after a
// killed job, a stop signal obeyed at once even while the driver paces the delivery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "command.h"
#include "guard_objects.h"
#include "temp_dir.h"

using trx9::test::ChildProcess;
using trx9::test::RunCommand;
using trx9::test::TempDir;

namespace fs = std::filesystem;

namespace {

class ScanSim : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TRX9_INSTANCE", ("-scansim-" + std::to_string(getpid())).c_str(), 1);
    dir_.Write("registry.reg", "REGEDIT4\r\n");
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
    fs::create_directories(dir_.File("tmp"));
    fs::create_directories(dir_.File("out"));
    setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
  }
  void TearDown() override {
    sim_.reset();
    trx9::test::RemoveGuardObjects();
    unsetenv("TRX9_INSTANCE");
    unsetenv("TMPDIR");
  }
  void StartSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--control", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ChildProcess>(TRX9_SIM_BINARY, args);
    const std::string line =
        sim_->WaitForLine([](const std::string& l) { return l.find("control on") != std::string::npos; });
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+), control on (127\.0\.0\.1:\d+))")));
    usbip_ = m[1];
    control_ = m[2];
  }
  std::string SimStatus() { return RunCommand({TRX9_SIM_BINARY, "control", control_, "status", "1"}).out; }
  // Waits (bounded) until the feeder holds fewer than `sheets` sheets: a job is on its first page.
  void AwaitSheetPicked(int sheets) {
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string status = SimStatus();
      if (std::regex_search(status, m, std::regex(R"(sheets (\d+))")) && std::stoi(m[1]) < sheets) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no sheet was picked";
  }
  std::vector<std::string> Scan(std::vector<std::string> extra,
                                const std::string& driver = TRX9_DRIVER_LIBRARY) {
    std::vector<std::string> args = {"--driver", driver, "--device",     usbip_,
                                     "--size",   "card", "--resolution", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sim_;
  std::string usbip_, control_;
};

TEST_F(ScanSim, AnOutputThatCannotBeWrittenIsRefusedBeforeASheetMoves) {
  StartSim({"--paper", "3"});
  const std::string before = SimStatus();
  for (const std::string& output : {dir_.File("missing/book.pdf"), dir_.File("missing/page-%d.jpg")}) {
    auto args = Scan({"--output", output});
    args.insert(args.begin(), TRX9_SCAN);
    const auto r = RunCommand(args);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("cannot write"), std::string::npos) << r.out;
  }
  EXPECT_EQ(SimStatus(), before);
}

TEST_F(ScanSim, AFeederJobRunsInBatchModeWithTheSamePages) {
  fs::create_directories(dir_.File("log"));
  const struct {
    const char* name;
    std::string registry;
  } runs[] = {
      {"plain", "REGEDIT4\r\n"},
      {"batch",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"IOOPTION\"=\"MB\"\r\n"
       "\"DEBUGLEVEL\"=dword:00000001\r\n\"SAVEPATH\"=\"" +
           dir_.File("log/") + "\"\r\n"},
  };
  for (const auto& run : runs) {
    StartSim({"--paper", "3", "--model", "duplex"});
    dir_.Write(std::string(run.name) + ".reg", run.registry);
    setenv("TRX9_REGISTRY", dir_.File(std::string(run.name) + ".reg").c_str(), 1);
    auto args =
        Scan({"--source", "duplex", "--output", dir_.File(std::string("out/") + run.name + "-%d.pnm")});
    args.insert(args.begin(), TRX9_SCAN);
    const auto r = RunCommand(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The batch thread scanned ahead, and every page is the same as without it.
  EXPECT_NE(dir_.Read("log/TRX9Dbg.txt").find("[BST] -->"), std::string::npos);
  for (int page = 1; page <= 6; ++page)
    EXPECT_EQ(dir_.Read("out/plain-" + std::to_string(page) + ".pnm"),
              dir_.Read("out/batch-" + std::to_string(page) + ".pnm"))
        << "page " << page;
}

TEST_F(ScanSim, TheDocumentCarriesWhatTheUserChose) {
  StartSim({"--paper", "2"});
  const struct {
    std::vector<std::string> options;
    std::string file;
    std::vector<std::string> reader;
    std::vector<std::string> says;
  } cases[] = {
      {{"--pdfa", "--title", "Invoices 2026"},
       "a.pdf",
       {"pdfinfo", "-meta"},
       {"pdfaid:part>2<", "pdfaid:conformance>B<", "Invoices 2026"}},
      {{}, "plain.pdf", {"pdfinfo"}, {"Producer:", "trx9-scan", "CreationDate:", "Title:           plain"}},
      {{"--compression", "deflate"},
       "d.tif",
       {"tiffinfo"},
       {"Compression Scheme: AdobeDeflate", "Software:", "DateTime:", "Page Number: 1-2"}},
      {{"--compression", "lzw"},
       "l.tif",
       {"tiffinfo"},
       {"Compression Scheme: LZW", "Predictor: horizontal differencing"}},
      {{"--jpeg-quality", "40"},
       "q-%d.jpg",
       {"exiftool"},
       {"Modify Date", "Software                        : trx9-scan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunCommand({TRX9_SIM_BINARY, "control", control_, "paper", "1", "2"});
    auto args = Scan(c.options);
    args.insert(args.begin(), TRX9_SCAN);
    args.insert(args.end(), {"--output", dir_.File("out/" + c.file)});
    const auto r = RunCommand(args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string file = c.file;
    if (const size_t at = file.find("%d"); at != std::string::npos) file.replace(at, 2, "1");
    auto reader = c.reader;
    reader.push_back(dir_.File("out/" + file));
    const auto read = RunCommand(reader);
    for (const std::string& text : c.says)
      EXPECT_NE(read.out.find(text), std::string::npos) << text << "\n" << read.out;
  }
}

// The PDF is written as the pages come: the file grows on the disk while the job runs, and the
// memory a job of 200 pages needs is that of a job of 20.
TEST_F(ScanSim, APdfOfManyPagesTakesTheMemoryOfAFew) {
  long peak[2] = {0, 0};
  const int sheets[2] = {20, 200};
  for (int run = 0; run < 2; ++run) {
    StartSim({"--paper", std::to_string(sheets[run])});
    const std::string pdf = dir_.File("out/long" + std::to_string(run) + ".pdf");
    ChildProcess job(TRX9_SCAN, Scan({"--size", "a4", "--resolution", "150", "--output", pdf}));
    ASSERT_TRUE(job.Started());
    const std::string proc = "/proc/" + std::to_string(job.Pid());
    // While it runs: the size of the unnamed file it writes the PDF into, seen through its
    // descriptors; at its end, its peak resident memory from the kernel's account of it.
    std::vector<long long> sizes;
    for (int i = 0; i < 6000; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(job.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0)
        break;
      std::error_code ec;
      for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        std::error_code le;
        const std::string target = fs::read_symlink(it->path(), le).string();
        struct stat st {};
        if (!le && target.rfind(dir_.File("out/"), 0) == 0 && stat(it->path().c_str(), &st) == 0 &&
            (sizes.empty() || st.st_size != sizes.back()))
          sizes.push_back(st.st_size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int code = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(job.Pid(), &code, 0, &usage), job.Pid());
    job.Wait();  // already reaped: only marks the child as ended
    ASSERT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << job.Output();
    peak[run] = usage.ru_maxrss;
    EXPECT_EQ(RunCommand({"qpdf", "--check", pdf}).status, 0);
    if (run == 1) {
      EXPECT_GE(sizes.size(), 3u) << "the PDF did not grow while the job ran";
    }
  }
  // Pages in flight at once are bounded by the page pipeline (two waiting, one read, one being
  // processed, one written); how many of those a run happens to fill depends on the machine's
  // load, so that much may differ. A page kept per page would be 380 MB here.
  const long pageKb = 1240L * 1754 / 1024;  // A4 at 150 dpi, grey
  const long slack = std::max(peak[0] / 10, 5 * pageKb);
  EXPECT_LT(std::abs(peak[1] - peak[0]), slack) << peak[0] << " kB for 20 pages, " << peak[1] << " for 200";
}

TEST_F(ScanSim, AKilledJobLeavesNoPartialFile) {
  // A slow bus, so the kill lands in the middle of the job.
  StartSim({"--paper", "6", "--rate", "1"});
  for (const std::string& output :
       {std::string("book.pdf"), std::string("book.tif"), std::string("page-%d.pnm")}) {
    SCOPED_TRACE(output);
    fs::remove_all(dir_.File("out"));
    fs::create_directories(dir_.File("out"));
    ChildProcess job(TRX9_SCAN,
                     Scan({"--size", "a4", "--resolution", "150", "--output", dir_.File("out/" + output)}));
    AwaitSheetPicked(6);
    kill(job.Pid(), SIGKILL);
    job.Wait();
    // Complete page files may stay; nothing else, visible or hidden, in the folder or TMPDIR.
    for (const std::string& name : Listing(dir_.File("out"))) {
      EXPECT_TRUE(output.find("%d") != std::string::npos &&
                  std::regex_match(name, std::regex(R"(page-\d+\.pnm)")))
          << name;
    }
    EXPECT_TRUE(Listing(dir_.File("tmp")).empty());
    RunCommand({TRX9_SIM_BINARY, "control", control_, "paper", "1", "6"});
  }
}

TEST_F(ScanSim, AStopSignalEndsAPacedJobAtOnceWithThePagesDone) {
  // The driver paces the delivery to one page a minute (its TRX9Dbg.ini beside the library).
  fs::create_directories(dir_.File("driver"));
  fs::copy_file(TRX9_DRIVER_LIBRARY, dir_.File("driver/libTRX9Driver.so.1"));
  dir_.Write("driver/TRX9Dbg.ini", "[Debug]\r\nPPM-Gray150=1\r\n");
  StartSim({"--paper", "3"});
  ChildProcess job(TRX9_SCAN, Scan({"--resolution", "150", "--output", dir_.File("out/paced.pdf")},
                                   dir_.File("driver/libTRX9Driver.so.1")));
  AwaitSheetPicked(3);
  kill(job.Pid(), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  // Waited for with a bound: without the stop reaching the driver, this page alone takes a minute.
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
    ended = waitpid(job.Pid(), nullptr, WNOHANG) == job.Pid();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
  if (!ended) kill(job.Pid(), SIGKILL);
}

// Page processing end to end: pictures made here are the sheets' faces, the simulator scans
// them, trx9-scan processes and writes them, independent tools read the result.
class ScanSimPages : public ScanSim {
 protected:
  // Text set in DejaVu Sans 12 pt at 300 dpi on an A4 sheet (grey PNM), turned by `degrees`
  // (clockwise).
  std::string TextPage(const std::string& name, const std::string& text, double degrees = 0) {
    const std::string png = dir_.File(name + ".png"), pnm = dir_.File(name + ".pgm");
    std::ostringstream angle;
    angle << degrees;
    auto r = RunCommand({"pango-view", "-q", "--font=DejaVu Sans 12", "--dpi=300", "--margin=240",
                         "--width=440", "--rotate=" + angle.str(), "--text", text, "-o", png});
    EXPECT_EQ(r.status, 0) << r.out;
    r = RunCommand({"sh", "-c",
                    "pngtopnm -mix -background white '" + png +
                        "' | ppmtopgm | pnmpad -white -width 2480 -height 3508 > '" + pnm + "'"});
    EXPECT_EQ(r.status, 0) << r.out;
    return pnm;
  }
  // An A4 sheet at 100 dpi: white with bars of black print, and a coloured block if asked.
  std::string PrintPage(const std::string& name, bool colour) {
    const int w = 827, h = 1169;
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const size_t header = data.size();
    data.resize(header + size_t(w) * h * 3, '\xff');
    auto fill = [&](int x0, int y0, int bw, int bh, unsigned char r, unsigned char g, unsigned char b) {
      for (int y = y0; y < y0 + bh; ++y)
        for (int x = x0; x < x0 + bw; ++x) {
          char* p = &data[header + (size_t(y) * w + x) * 3];
          p[0] = char(r), p[1] = char(g), p[2] = char(b);
        }
    };
    for (int line = 0; line < 20; ++line) fill(100, 100 + line * 40, 600, 12, 0, 0, 0);
    if (colour) fill(300, 950, 250, 150, 30, 90, 200);
    return dir_.Write(name + ".ppm", data);
  }
  // An empty A4 sheet at 150 dpi as a scanner sees one: paper grey with light noise and a few
  // single-pixel specks of dust.
  std::string BlankPage(const std::string& name, uint32_t seed) {
    const int w = 1240, h = 1754;
    std::string data = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h; ++i) {
      seed = seed * 1664525u + 1013904223u;
      data += static_cast<char>(236 + (seed >> 24) % 15);
    }
    const size_t header = data.size() - size_t(w) * h;
    for (int y = 300; y < h - 200; y += 350)
      for (int x = 250; x < w - 200; x += 230) data[header + size_t(y) * w + x] = char(50);
    return dir_.Write(name + ".pgm", data);
  }
  std::vector<std::string> ScanArgs(std::vector<std::string> extra) {
    auto args = Scan(extra);
    args.insert(args.begin(), TRX9_SCAN);
    return args;
  }
  static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
      std::string plain;
      for (char c : w)
        if (std::isalnum(static_cast<unsigned char>(c))) plain += static_cast<char>(std::tolower(c));
      if (!plain.empty()) words.push_back(plain);
    }
    return words;
  }
  // Words of `want` found in `got` in the same order (longest common subsequence).
  static size_t InOrder(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::vector<size_t>> t(want.size() + 1, std::vector<size_t>(got.size() + 1));
    for (size_t i = 1; i <= want.size(); ++i)
      for (size_t j = 1; j <= got.size(); ++j)
        t[i][j] = want[i - 1] == got[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[want.size()][got.size()];
  }
  // A grey PNM page as rows.
  struct Grey {
    int width = 0, height = 0;
    std::string pixels;
    int At(int x, int y) const { return static_cast<unsigned char>(pixels[size_t(y) * width + x]); }
  };
  Grey ReadGrey(const std::string& name) {
    const std::string data = dir_.Read(name);
    std::istringstream in(data);
    std::string magic;
    int max = 0;
    Grey g;
    in >> magic >> g.width >> g.height >> max;
    EXPECT_EQ(magic, "P5");
    in.get();
    g.pixels = data.substr(static_cast<size_t>(in.tellg()));
    return g;
  }
  // The slope of the top edge of the rule under the text, in degrees, measured at two columns:
  // the lowest print in each.
  static double RuleDegrees(const Grey& g, int x1, int x2) {
    auto edge = [&](int x) {
      int y = g.height - 1;
      while (y >= 0 && g.At(x, y) >= 100) --y;
      while (y > 0 && g.At(x, y - 1) < 100) --y;
      return y;
    };
    const int y1 = edge(x1), y2 = edge(x2);
    EXPECT_GE(y1, 0);
    EXPECT_GE(y2, 0);
    return std::atan2(y2 - y1, x2 - x1) * 180 / M_PI;
  }
};

constexpr const char* kLetter =
    "Dear customer, thank you for your order of the fourteenth of March. The parcel left our "
    "warehouse this morning and should reach you within three working days. Please check that "
    "every item is present and undamaged. If something is missing, write to our service desk "
    "and quote the invoice number printed above. We keep a copy of this letter for seven years. "
    "Kind regards from the whole team in Hamburg.";

TEST_F(ScanSimPages, RecognisedTextIsSearchableInReadingOrderAndTheImageIsUnchanged) {
  const std::string page = TextPage("letter", kLetter);
  StartSim({"--paper", "1", "--paper-size", "a4", "--paper-image", page});
  const std::string plain = dir_.File("out/plain.pdf"), ocr = dir_.File("out/ocr.pdf");
  auto r = RunCommand(ScanArgs({"--size", "a4", "--resolution", "300", "--ocr", "eng", "-o", ocr}));
  ASSERT_EQ(r.status, 0) << r.out;
  RunCommand({TRX9_SIM_BINARY, "control", control_, "paper", "1", "1"});
  r = RunCommand(ScanArgs({"--size", "a4", "--resolution", "300", "-o", plain}));
  ASSERT_EQ(r.status, 0) << r.out;

  const auto want = Words(kLetter);
  const auto got = Words(RunCommand({"pdftotext", ocr, "-"}).out);
  EXPECT_GE(InOrder(want, got), want.size() * 95 / 100) << RunCommand({"pdftotext", ocr, "-"}).out;
  EXPECT_TRUE(Words(RunCommand({"pdftotext", plain, "-"}).out).empty());
  EXPECT_NE(RunCommand({"pdffonts", ocr}).out.find("Helvetica"), std::string::npos);
  // The page image is the same picture with or without its text layer.
  fs::create_directories(dir_.File("img"));
  ASSERT_EQ(RunCommand({"pdfimages", "-all", ocr, dir_.File("img/ocr")}).status, 0);
  ASSERT_EQ(RunCommand({"pdfimages", "-all", plain, dir_.File("img/plain")}).status, 0);
  const auto images = Listing(dir_.File("img"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(dir_.Read("img/ocr-000.jpg"), dir_.Read("img/plain-000.jpg"));
}

TEST_F(ScanSimPages, AMissingLanguageIsAMessageBeforeASheetMoves) {
  StartSim({"--paper", "1"});
  const std::string before = SimStatus();
  const auto r = RunCommand(ScanArgs({"--ocr", "eng+qqq", "-o", dir_.File("out/x.pdf")}));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("'qqq' is not installed (Debian package tesseract-ocr-qqq)"), std::string::npos)
      << r.out;
  EXPECT_EQ(SimStatus(), before);
}

TEST_F(ScanSimPages, BlankRearsAreDroppedAndCounted) {
  const std::string front = TextPage("front", "Minutes of the meeting held on Tuesday");
  const std::string rear = TextPage("rear", " ");
  StartSim({"--paper", "3", "--model", "duplex", "--paper-size", "a4", "--paper-image", front,
            "--paper-image-rear", rear});
  const std::string out = dir_.File("out/minutes.pdf");
  const auto r = RunCommand(
      ScanArgs({"--source", "duplex", "--size", "a4", "--resolution", "150", "--drop-blank", "-o", out}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("trx9-scan: 3 blank pages dropped"), std::string::npos) << r.out;
  EXPECT_NE(RunCommand({"pdfinfo", out}).out.find("Pages:           3\n"), std::string::npos);
}

TEST_F(ScanSimPages, BlankSheetsAmongFiveAreDroppedAndCountedAndAShortLineIsKept) {
  // Five sheets from four pictures in turn: the fifth is the letter again.
  StartSim({"--paper", "5", "--paper-size", "a4", "--paper-image", TextPage("letter", kLetter),
            "--paper-image", BlankPage("blank1", 7), "--paper-image",
            TextPage("short", "See the invoice overleaf"), "--paper-image", BlankPage("blank2", 8)});
  const auto r = RunCommand(
      ScanArgs({"--size", "a4", "--resolution", "150", "--drop-blank", "-o", dir_.File("out/kept.pgm")}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("trx9-scan: 2 blank pages dropped"), std::string::npos) << r.out;
  std::vector<std::string> pages = Listing(dir_.File("out"));
  std::sort(pages.begin(), pages.end());
  ASSERT_EQ(pages, (std::vector<std::string>{"kept-1.pgm", "kept-2.pgm", "kept-3.pgm"})) << r.out;
  // Rows that carry print: the letter's many lines, then the one short line, then the letter.
  auto printedRows = [&](const std::string& name) {
    const Grey g = ReadGrey("out/" + name);
    int rows = 0;
    for (int y = 0; y < g.height; ++y) {
      int dark = 0;
      for (int x = 0; x < g.width; ++x) dark += g.At(x, y) < 128;
      rows += dark >= 3;
    }
    return rows;
  };
  EXPECT_GT(printedRows("kept-1.pgm"), 100);
  const int shortLine = printedRows("kept-2.pgm");
  EXPECT_GE(shortLine, 8);
  EXPECT_LE(shortLine, 60);
  EXPECT_GT(printedRows("kept-3.pgm"), 100);
}

TEST_F(ScanSimPages, ATurnedPageComesOutStraight) {
  // U+2501: a heavy rule whose edge shows the angle.
  const std::string page =
      TextPage("turned", "The rule below is straight on the page\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━", -3.0);
  StartSim({"--paper", "1", "--paper-size", "a4", "--paper-image", page});
  for (const bool deskew : {false, true}) {
    SCOPED_TRACE(deskew);
    RunCommand({TRX9_SIM_BINARY, "control", control_, "paper", "1", "1"});
    std::vector<std::string> extra = {
        "--size", "a4", "--resolution",
        "300",    "-o", dir_.File(deskew ? "out/straight.pgm" : "out/turned.pgm")};
    if (deskew) extra.push_back("--deskew");
    const auto r = RunCommand(ScanArgs(extra));
    ASSERT_EQ(r.status, 0) << r.out;
    const Grey g = ReadGrey(deskew ? "out/straight-1.pgm" : "out/turned-1.pgm");
    const double degrees = RuleDegrees(g, 400, 1100);
    if (deskew)
      EXPECT_NEAR(degrees, 0, 0.3);
    else
      EXPECT_NEAR(degrees, 3, 0.3);  // the measure sees the turn
  }
}

TEST_F(ScanSimPages, TheBackgroundBelowAShortSheetIsCut) {
  // A sheet 200 mm long in an A4 window: 97 mm of background.
  StartSim({"--paper", "1", "--paper-size", "210x200"});
  for (const bool crop : {false, true}) {
    SCOPED_TRACE(crop);
    RunCommand({TRX9_SIM_BINARY, "control", control_, "paper", "1", "1"});
    std::vector<std::string> extra = {"--size", "a4", "--resolution",
                                      "100",    "-o", dir_.File(crop ? "out/cropped.pgm" : "out/full.pgm")};
    if (crop) extra.push_back("--crop");
    const auto r = RunCommand(ScanArgs(extra));
    ASSERT_EQ(r.status, 0) << r.out;
    const Grey g = ReadGrey(crop ? "out/cropped-1.pgm" : "out/full-1.pgm");
    EXPECT_NEAR(g.height, crop ? 787 : 1169, 4);
    EXPECT_GE(g.width, 800);  // the sheet lies a little off centre: a strip at one side is background
    // No flat background rows at the foot, no flat columns at the sides.
    auto flat = [&](int x0, int y0, int dx, int dy, int length) {
      int lo = 255, hi = 0;
      for (int i = 0; i < length; ++i)
        lo = std::min(lo, g.At(x0 + i * dx, y0 + i * dy)), hi = std::max(hi, g.At(x0 + i * dx, y0 + i * dy));
      return hi - lo < 10 && hi < 230;
    };
    int flatLines = 0;
    for (int i = 0; i < 3; ++i)
      flatLines += flat(0, g.height - 1 - i, 1, 0, g.width) + flat(i, 0, 0, 1, 700) +
                   flat(g.width - 1 - i, 0, 0, 1, 700);
    if (crop)
      EXPECT_EQ(flatLines, 0);
    else
      EXPECT_GE(flatLines, 3);
  }
}

TEST_F(ScanSimPages, PagesWithoutColourAreWrittenInGrey) {
  const std::string colour = PrintPage("colour", true), plain = PrintPage("plain", false);
  const struct {
    const char* name;
    std::vector<std::string> sim, scan;
    const char* file;
    std::vector<std::string> colours;  // of the PDF's images, page by page
  } cases[] = {
      {"duplex: colour fronts, plain rears",
       {"--paper", "2", "--model", "duplex", "--paper-image", colour, "--paper-image-rear", plain},
       {"--source", "duplex"},
       "mixed.pdf",
       {"rgb", "gray", "rgb", "gray"}},
      // Three pictures in turn over five sheets.
      {"a stack of colour and plain sheets",
       {"--paper", "5", "--paper-image", colour, "--paper-image", plain, "--paper-image", plain},
       {},
       "stack.pdf",
       {"rgb", "gray", "gray", "rgb", "gray"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = c.sim;
    sim.insert(sim.end(), {"--paper-size", "a4"});
    StartSim(sim);
    const std::string out = dir_.File(std::string("out/") + c.file);
    auto scan = c.scan;
    scan.insert(scan.end(),
                {"--mode", "colour", "--size", "a4", "--resolution", "100", "--auto-colour", "-o", out});
    const auto r = RunCommand(ScanArgs(scan));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string list = RunCommand({"pdfimages", "-list", out}).out;
    std::vector<std::string> colours;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string page, num, type, width, height, space;
      if (fields >> page >> num >> type >> width >> height >> space && type == "image")
        colours.push_back(space);
    }
    EXPECT_EQ(colours, c.colours) << list;
  }
}

}  // namespace
