// SPDX-License-Identifier: MIT
// A whole multi-page duplex job through the C interface, as an application runs it: a
// child process loads the built library and scans every sheet of the simulator (its own
// process) page by page; the pages it wrote are compared with the simulator's rendering.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_child.h"
#include "protocol/window_description.h"
#include "rendering.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace {

using trx9::sim::Side;

constexpr uint16_t kPixels = 152, kLines = 200;
constexpr uint32_t kLineBytes = kPixels;
// 216 x 40 mm: the sheet ends inside the 2-inch window.
constexpr trx9::sim::PaperSize kPaper{10205, 1890};

ScanParameter Page() {
  ScanParameter p{};
  p.XRes = p.YRes = 100;
  p.Width = kPixels * 3;
  p.Length = kLines * 3;
  p.PixelNum = kPixels;
  p.LineNum = kLines;
  p.ScanMode = 2;
  p.BitPerPixel = 8;
  p.ScanMethod = 4;
  p.EnableBatchScan = 1;
  p.byPagesThisJob = 4;
  return p;
}

// The window a grey duplex page of Page() asks for, written out field by field.
trx9::protocol::WindowDescription Window() {
  trx9::protocol::WindowDescription w;
  w.XRes = w.YRes = 100;
  w.Width = kPixels * 3 * 4;
  w.Length = kLines * 3 * 4;
  w.ImageComp = trx9::protocol::image_comp::kGrey;
  w.BitsPerChannel = 8;
  w.Color = trx9::protocol::window_color::kGreen;
  w.ADF = true;
  w.ADFMode = trx9::protocol::adf_mode::kDuplex;
  w.SetLineBytes(kLineBytes);
  w.LineNum = 2 * kLines;
  return w;
}

class AbiJob : public ::testing::Test {
 protected:
  AbiJob()
      : instance_("TRX9_INSTANCE", "abijob" + std::to_string(getpid())),
        registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        tmp_("TMPDIR", spill_.path()) {}
  ~AbiJob() override {
    trx9::test::RemoveGuardObjects();
    if (HasFailure()) std::fprintf(stderr, "%s\n", dir_.Read("TRX9Dbg.txt").substr(0, 20000).c_str());
  }
  trx9::test::TempDir dir_, spill_;
  trx9::test::ScopedEnv instance_, registry_, tmp_;
};

TEST_F(AbiJob, DuplexJobOfTwoSheetsPageByPage) {
  for (const char* ioOption : {"", "M"}) {
    SCOPED_TRACE(ioOption);
    trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "3", "--paper", "2", "--paper-size", "216x40"});
    ASSERT_NE(sim.Port(), 0);
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"USBIP\"=\"127.0.0.1:" + std::to_string(sim.Port()) +
                   "\"\r\n\"IOOPTION\"=\"" + ioOption + "\"\r\n\"DEBUGLEVEL\"=dword:ffffffff\r\n");
    const std::string out = dir_.path();
    ASSERT_EQ(trx9::test::RunChild([&] {
                trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
                CHILD_CHECK(1, d.Loaded() && d.Initialize());
                auto setParameters = d.Get<BOOL(ScanParameter*)>("SetScanParameter");
                auto setGamma = d.Get<BOOL(BYTE*, BYTE, DWORD)>("SetGammaTable");
                auto adf = d.Get<BOOL(BYTE*)>("GetADFStatus");
                auto start = d.Get<BOOL()>("StartScan");
                auto readEx = d.Get<BOOL(ReadScanExParam*)>("ReadScanEx");
                auto eop = d.Get<BOOL()>("GetEOPStatus");
                auto stop = d.Get<BOOL()>("StopScan");
                uint8_t straight[256];
                for (int i = 0; i < 256; ++i) straight[i] = static_cast<uint8_t>(i);
                for (int page = 0; page < 4; ++page) {
                  BYTE paper = 0;
                  CHILD_CHECK(2, adf(&paper) && (paper & 1));
                  if (page % 2 == 0) {  // once a sheet
                    ScanParameter p = Page();
                    CHILD_CHECK(3, setParameters(&p));
                    for (BYTE c = 1; c <= 3; ++c) CHILD_CHECK(4, setGamma(straight, c, 256));
                  }
                  CHILD_CHECK(5, start());
                  std::vector<uint8_t> bytes(kLineBytes * kLines);
                  uint32_t effective = 0;
                  for (uint32_t line = 0; line < kLines; line += 40) {
                    ReadScanExParam r{bytes.data() + line * kLineBytes, 40 * kLineBytes, 0, 0};
                    CHILD_CHECK(7, readEx(&r) && r.dwEffectiveBytes == r.dwEffectiveLines * kLineBytes);
                    effective += r.dwEffectiveLines;
                  }
                  CHILD_CHECK(8, eop());
                  CHILD_CHECK(9, stop());
                  bytes.push_back(static_cast<uint8_t>(effective));
                  std::ofstream(out + "/page" + std::to_string(page), std::ios::binary)
                      .write(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<std::streamsize>(bytes.size()));
                }
                BYTE paper = 1;
                CHILD_CHECK(10, adf(&paper) && paper == 0);
                CHILD_CHECK(11, d.Terminate());
              }),
              0);
    for (int page = 0; page < 4; ++page) {
      const std::string got = dir_.Read("page" + std::to_string(page));
      ASSERT_EQ(got.size(), kLineBytes * kLines + 1);
      trx9::sim::ColourState colour;
      for (auto& curve : colour.gamma) {
        curve.resize(256);
        for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint16_t>(i * 257);
      }
      trx9::sim::SideRenderer r(
          Window(), colour, false, {},
          trx9::sim::MakeTestPage(page / 2 + 1, page % 2 ? Side::kRear : Side::kFront, kPaper), kPaper);
      const uint32_t valid = std::min(r.Lines(), r.PaperLines());
      std::vector<uint8_t> expected = r.Lines(0, valid);
      expected.resize(kLineBytes * kLines, 220);
      size_t diff = 0;
      while (diff < expected.size() && expected[diff] == static_cast<uint8_t>(got[diff])) ++diff;
      EXPECT_EQ(diff, expected.size())
          << "page " << page << " differs from line " << diff / kLineBytes << " byte " << diff % kLineBytes
          << ": " << int(static_cast<uint8_t>(got[diff])) << " for " << int(expected[diff]);
      EXPECT_EQ(static_cast<uint8_t>(got.back()), valid) << "page " << page;
      EXPECT_LT(valid, kLines);
    }
    // The raw dumps hold the last front and rear pages as the application got them.
    EXPECT_TRUE(dir_.Read("APFront.raw") == dir_.Read("page2").substr(0, kLineBytes * kLines));
    EXPECT_TRUE(dir_.Read("APRear.raw") == dir_.Read("page3").substr(0, kLineBytes * kLines));
    EXPECT_TRUE(std::filesystem::is_empty(spill_.path()));
  }
}

// A scanner that another program holds is found but busy: the second process's
// InitializeDriver says so (162), not "no scanner" (129), and gets it once it is free.
TEST_F(AbiJob, AScannerHeldByAnotherProcessIsBusyNotMissing) {
  trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "3", "--paper", "1"});
  ASSERT_NE(sim.Port(), 0);
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"127.0.0.1:" +
                 std::to_string(sim.Port()) + "\"\r\n");
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = trx9::test::SpawnChild([&] {
    trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
    CHILD_CHECK(1, d.Loaded() && d.Initialize());
    CHILD_CHECK(2, write(held[1], "h", 1) == 1);
    char c;
    CHILD_CHECK(3, read(release[0], &c, 1) == 1);
    CHILD_CHECK(4, d.Terminate());
  });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(trx9::test::RunChild([&] {
              trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
              CHILD_CHECK(1, d.Loaded());
              CHILD_CHECK(2, !d.Initialize());
              CHILD_CHECK(3, d.Status() == TRX9_STATUS_SCANNER_BUSY);
            }),
            0);
  ASSERT_EQ(write(release[1], "r", 1), 1);
  EXPECT_EQ(trx9::test::WaitChild(holder), 0);
  EXPECT_EQ(trx9::test::RunChild([&] {
              trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
              CHILD_CHECK(1, d.Loaded() && d.Initialize());
              CHILD_CHECK(2, d.Terminate());
            }),
            0);
}

// A front end points the driver at a server (and chooses its options) without a registry
// file of its own: the override stands for the file's value from the next InitializeDriver
// on, by a name in any case, until it is removed.
TEST_F(AbiJob, ARegistryOverridePointsTheNextInitializeAtAServer) {
  trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "3", "--paper", "1"});
  ASSERT_NE(sim.Port(), 0);
  // The file names a server where nothing listens.
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" + dir_.path() +
                 "/\"\r\n\"DEBUGLEVEL\"=dword:00000001\r\n\"USBIP\"=\"127.0.0.1:1\"\r\n");
  const std::string server = "127.0.0.1:" + std::to_string(sim.Port());
  EXPECT_EQ(trx9::test::RunChild([&] {
              trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
              auto set = d.Get<BOOL(const char*, const char*)>("TRX9SetRegistryString");
              CHILD_CHECK(1, d.Loaded() && set != nullptr);
              CHILD_CHECK(2, !set(nullptr, "x") && d.Status() == TRX9_STATUS_BAD_PARAMETER);
              CHILD_CHECK(3, !d.Initialize() && d.Status() == TRX9_STATUS_NO_DEVICE);
              CHILD_CHECK(4, set("usbip", server.c_str()) && set("IOOPTION", "MB"));
              CHILD_CHECK(5, d.Initialize());
              CHILD_CHECK(6, d.Terminate());
              CHILD_CHECK(7, set("USBIP", nullptr));
              CHILD_CHECK(8, !d.Initialize() && d.Status() == TRX9_STATUS_NO_DEVICE);
            }),
            0);
  const std::string log = dir_.Read("TRX9Dbg.txt");
  EXPECT_NE(log.find("BSR4Scan: Batch scan is Automatic enabled."), std::string::npos) << log;
}

// A page from the device read with a null buffer for its first lines (ReadScan and
// ReadScanEx, and with no status byte): those lines are consumed, the next read gets the
// page's next lines, as a full read of the same simulated sheet shows. A null buffer for a
// rear page from memory is refused and takes nothing.
TEST_F(AbiJob, ANullBufferSkipsLinesOfAPageFromTheDevice) {
  constexpr uint32_t kSkip = 30;
  enum Read { kFull, kSkipReadScan, kSkipReadScanEx };
  auto scan = [&](Read how, int duplex) {
    trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "3", "--paper", "1", "--paper-size", "216x40"});
    if (sim.Port() == 0) return -1;
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"127.0.0.1:" +
                   std::to_string(sim.Port()) + "\"\r\n\"IOOPTION\"=\"M\"\r\n");
    const std::string out = dir_.File("page");
    return trx9::test::RunChild([&] {
      trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
      CHILD_CHECK(1, d.Loaded() && d.Initialize());
      auto readScan = d.Get<BOOL(BYTE*, BYTE*, DWORD)>("ReadScan");
      auto readEx = d.Get<BOOL(ReadScanExParam*)>("ReadScanEx");
      ScanParameter p = Page();
      p.ScanMethod = duplex ? 4 : 1;
      p.EnableBatchScan = 0;
      p.byPagesThisJob = duplex ? 2 : 1;
      CHILD_CHECK(2, d.Get<BOOL(ScanParameter*)>("SetScanParameter")(&p));
      CHILD_CHECK(3, d.Get<BOOL()>("StartScan")());
      std::vector<uint8_t> bytes(kLineBytes * kLines, 0);
      uint32_t from = 0;
      if (how == kSkipReadScan) {
        CHILD_CHECK(4, readScan(nullptr, nullptr, kSkip * kLineBytes));
        from = kSkip;
      } else if (how == kSkipReadScanEx) {
        ReadScanExParam r{nullptr, kSkip * kLineBytes, 0, 0};
        CHILD_CHECK(5, readEx(&r) && r.dwEffectiveLines == kSkip);
        from = kSkip;
      }
      BYTE flag = 7;
      CHILD_CHECK(6, readScan(&flag, bytes.data() + from * kLineBytes, (kLines - from) * kLineBytes));
      CHILD_CHECK(7, flag == 7);  // written only for a page from memory
      CHILD_CHECK(8, d.Get<BOOL()>("StopScan")());
      if (duplex) {
        CHILD_CHECK(9, d.Get<BOOL()>("StartScan")());
        CHILD_CHECK(10, !readScan(&flag, nullptr, kLineBytes) && d.Status() == TRX9_STATUS_BAD_PARAMETER);
        std::vector<uint8_t> rear(kLineBytes * kLines);
        CHILD_CHECK(11, readScan(&flag, rear.data(), kLineBytes * kLines) && flag == 0);
        CHILD_CHECK(12, d.Get<BOOL()>("StopScan")());
      }
      CHILD_CHECK(13, d.Terminate());
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    });
  };
  ASSERT_EQ(scan(kFull, 0), 0);
  const std::string full = dir_.Read("page");
  ASSERT_EQ(full.size(), kLineBytes * kLines);
  for (Read how : {kSkipReadScan, kSkipReadScanEx}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(scan(how, 0), 0);
    const std::string got = dir_.Read("page");
    ASSERT_EQ(got.size(), full.size());
    EXPECT_TRUE(got.substr(kSkip * kLineBytes) == full.substr(kSkip * kLineBytes));
  }
  EXPECT_EQ(scan(kFull, 1), 0) << "the rear page from memory";
}

// GENERALIO calls that the guard refuses while a batch job runs, made by the application
// between pages and from a second thread throughout: each sees its own 150, and the job
// still delivers every sheet of the feeder.
TEST_F(AbiJob, RefusedCallsDuringABatchJobLeaveTheJobAlone) {
  constexpr int kSheets = 25;
  trx9::test::SimProcess sim(TRX9_SIM_PROGRAM,
                             {"--model", "3", "--paper", std::to_string(kSheets), "--paper-size", "216x40"});
  ASSERT_NE(sim.Port(), 0);
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" + dir_.path() +
                 "/\"\r\n\"DEBUGLEVEL\"=dword:00000001\r\n\"USBIP\"=\"127.0.0.1:" +
                 std::to_string(sim.Port()) + "\"\r\n\"IOOPTION\"=\"MB\"\r\n");
  const int pages = trx9::test::RunChild([&] {
    trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
    CHILD_CHECK(101, d.Loaded() && d.Initialize());
    auto ability = d.Get<BOOL(ScannerAbility*)>("GetScannerAbility");
    auto adf = d.Get<BOOL(BYTE*)>("GetADFStatus");
    auto start = d.Get<BOOL()>("StartScan");
    auto readEx = d.Get<BOOL(ReadScanExParam*)>("ReadScanEx");
    auto stop = d.Get<BOOL()>("StopScan");
    ScanParameter p = Page();
    p.ScanMethod = 1;
    p.byPagesThisJob = 0;
    CHILD_CHECK(102, d.Get<BOOL(ScanParameter*)>("SetScanParameter")(&p));
    std::atomic<bool> jobOver{false};
    std::thread other;
    int done = 0;
    for (;;) {
      BYTE paper = 0;
      CHILD_CHECK(103, adf(&paper));
      if (!(paper & 1)) break;
      CHILD_CHECK(104, start());
      if (!other.joinable()) {
        other = std::thread([&] {
          ScannerAbility a{};
          while (!jobOver) ability(&a);
        });
      }
      std::vector<uint8_t> bytes(kLineBytes * kLines);
      ReadScanExParam r{bytes.data(), kLineBytes * kLines, 0, 0};
      CHILD_CHECK(105, readEx(&r));
      CHILD_CHECK(106, stop());
      ++done;
      // Refused while the job runs (the last StopScan ended it, so then accepted).
      ScannerAbility a{};
      CHILD_CHECK(108, ability(&a) || d.Status() == TRX9_STATUS_CALL_SEQUENCE);
    }
    jobOver = true;
    if (other.joinable()) other.join();
    CHILD_CHECK(107, d.Terminate());
    _exit(done);
  });
  EXPECT_EQ(pages, kSheets) << "a code above 100 is a failed check";
  const std::string log = dir_.Read("TRX9Dbg.txt");
  EXPECT_NE(log.find("Calling Sequence illegal"), std::string::npos) << "calls were refused";
  EXPECT_EQ(log.find("Stopscan Has error"), std::string::npos);
}

// An application killed in the middle of a batch job leaves the guard and the scanner to the
// next process: its job scans the next sheet.
TEST_F(AbiJob, AnApplicationKilledMidJobLeavesTheScannerToTheNext) {
  trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--model", "3", "--paper", "3", "--paper-size", "216x40"});
  ASSERT_NE(sim.Port(), 0);
  dir_.Write("registry.reg",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" + dir_.path() +
                 "/\"\r\n\"DEBUGLEVEL\"=dword:00000003\r\n\"USBIP\"=\"127.0.0.1:" +
                 std::to_string(sim.Port()) + "\"\r\n\"IOOPTION\"=\"MB\"\r\n");
  // Reads part of a page of a batch job; 0 when it got that far.
  auto readSome = [](trx9::test::DriverLibrary& d, uint32_t lines) {
    ScanParameter p = Page();
    if (!d.Get<BOOL(ScanParameter*)>("SetScanParameter")(&p) || !d.Get<BOOL()>("StartScan")()) return 1;
    std::vector<uint8_t> bytes(kLineBytes * lines);
    ReadScanExParam r{bytes.data(), kLineBytes * lines, 0, 0};
    if (!d.Get<BOOL(ReadScanExParam*)>("ReadScanEx")(&r)) return 2;
    return r.dwEffectiveLines == lines ? 0 : 3;
  };
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t victim = trx9::test::SpawnChild([&] {
    trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
    CHILD_CHECK(1, d.Loaded() && d.Initialize());
    CHILD_CHECK(2, readSome(d, 40) == 0);
    CHILD_CHECK(3, write(ready[1], "r", 1) == 1);
    pause();
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(victim, SIGKILL);
  trx9::test::WaitChild(victim);
  EXPECT_EQ(trx9::test::RunChild([&] {
              trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
              CHILD_CHECK(1, d.Loaded() && d.Initialize());
              CHILD_CHECK(2, readSome(d, 100) == 0);
              CHILD_CHECK(3, d.Get<BOOL()>("StopScan")());
              CHILD_CHECK(4, d.Terminate());
            }),
            0);
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("[BST] -->"), std::string::npos) << "the jobs ran in batch mode";
}

}  // namespace
