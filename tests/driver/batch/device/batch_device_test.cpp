// SPDX-License-Identifier: MIT
// Whole batch jobs through the scanner object against the simulator (real USB/IP client and
// framing). Every job is compared with the same sheets scanned without batch: the batch
// thread must deliver the same pages, in order, however the application reads them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "platform/disk_fault.h"
#include "protocol/commands.h"
#include "protocol/sense.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

// Model numbers handed to the simulator. The duplex models give two pages per sheet with scan
// method 4, so three sheets make six pages; the simplex model is used with one page per sheet.
constexpr uint16_t kTwoPassDuplex = 0x0002;
constexpr uint16_t kSinglePassDuplex = 0x0003;
constexpr uint16_t kSimplex = 0x0001;

// What RunJob collected. Only pages read to their last line are stored, and effective[i] belongs
// to pages[i]. A failed job keeps the pages that came before the failure.
struct Job {
  std::vector<std::vector<uint8_t>> pages;
  std::vector<uint32_t> effective;  // real lines per page (ReadScanEx)
  bool ok = true;
  uint32_t status = 0;  // the first refusal's
};

// Each test calls Start to bring up a simulator and write the registry file that points the driver
// at it, then Open for a scanner object, then RunJob to act as the application. Start may run
// twice in a test: first through Reference for the expected pages, then with batch allowed.
// Results are judged by the pages, the driver's log, the simulator's command log and the sheets
// left in the feeder.
class BatchDevice : public ::testing::Test {
 protected:
  BatchDevice()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()),
        tmpdir_("TMPDIR", dir_.File("spill")) {
    // TMPDIR already points here, so the folder has to exist before a job spills its first page.
    mkdir(dir_.File("spill").c_str(), 0700);
  }
  ~BatchDevice() override {
    // The destructor body runs before the members are destroyed, so the logger lets go of its file
    // while dir_ still exists.
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
  }

  // A feeder of `sheets` sheets 1.5 inch long; IOOPTION as given ('B' allows batch, 'M' threads).
  void Start(uint16_t model, uint32_t sheets, const std::string& ioOption,
             std::vector<sim::Fault> faults = {}) {
    // The old simulator goes first; assigning the new one directly would keep both alive while the
    // new one is built.
    sim_.reset();
    sim::Simulator::Options o;
    o.models = {model};
    // Port 0 lets the system choose a free port. The real number is known only once the simulator
    // has started, which is why the registry file is written after that.
    o.port = 0;
    o.paper = sheets;
    // The length of 1800 stands for 1.5 inch, so the unit is 1/1200 inch. At 100 dpi that gives
    // 150 lines of paper.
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
                   "\"\r\n\"IOOPTION\"=\"" + ioOption + "\"\r\n\"Device0\"=\"" + row + "\"\r\n");
    // Settings are read again because the file has just changed. The log is deleted between
    // stopping and starting the logger, so Logged() sees only what happened since this Start, not
    // the lines of a Reference run.
    LoadSettings();
    LoggerStop();
    std::remove(dir_.File("TRX9Dbg.txt").c_str());
    LoggerStart(dir_.File("TRX9Dbg.txt"), 1, 1, false);
  }

  // A given memory figure replaces the machine's own, which makes ring size and spilling the same
  // on every computer.
  std::unique_ptr<CBSR4Scan> Open(const BatchMemory* memory = nullptr) {
    auto s = memory != nullptr ? std::make_unique<CBSR4Scan>(*memory) : std::make_unique<CBSR4Scan>();
    EXPECT_TRUE(s->InitialScanner());
    return s;
  }

  // 152 pixels × 200 lines of grey at 100 dpi: the sheet ends after 150 of them.
  static ScanParameter Page(uint8_t method) {
    ScanParameter p{};
    p.XRes = p.YRes = 100;
    // Width and Length are three times PixelNum and LineNum, which at 100 dpi matches units of
    // 1/300 inch: 456 / 3 = 152 and 600 / 3 = 200.
    p.Width = 456;
    p.Length = 600;
    p.PixelNum = 152;
    p.LineNum = 200;
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.ScanMethod = method;
    p.EnableBatchScan = 1;
    return p;
  }
  static uint64_t PageBytes(const ScanParameter& p) {
    // Widened to 64 bits before multiplying. For Page() this is 8 * 152 / 8 * 200 = 30400 bytes.
    return uint64_t{p.BitPerPixel} * p.PixelNum / 8 * p.LineNum;
  }

  // An application's job: while the feeder has paper, the parameters, tone tables, the page
  // in blocks of `blockLines()` lines, StopScan. `betweenPages` runs after each StopScan.
  Job RunJob(CBSR4Scan& s, const ScanParameter& p, const std::function<uint32_t()>& blockLines,
             const std::function<void(size_t)>& betweenPages = {}, size_t maxPages = SIZE_MAX) {
    // A tone table that maps each value to itself, sent for colours 1 to 3 before each page.
    uint8_t straight[256];
    for (int i = 0; i < 256; ++i) straight[i] = static_cast<uint8_t>(i);
    const uint32_t lineSize = uint32_t{p.BitPerPixel} * p.PixelNum / 8;
    Job job;
    auto fail = [&] {
      job.ok = false;
      job.status = LastStatus();
      return job;
    };
    // Bit 0 of the feeder status means paper is present. The job ends normally when it clears, or
    // when maxPages pages have been read.
    while (job.pages.size() < maxPages) {
      uint8_t paper = 0;
      if (!s.GetADFStatus(&paper)) return fail();
      if (!(paper & 1)) return job;
      // SetScanParameter takes a writable pointer, so each page starts from a fresh copy of the
      // request.
      ScanParameter copy = p;
      bool ok = s.SetScanParameter(&copy);
      for (uint8_t c = 1; c <= 3 && ok; ++c) ok = s.SetGammaTable(straight, c, 256);
      ok = ok && s.StartScan();
      std::vector<uint8_t> page(size_t{lineSize} * p.LineNum);
      uint32_t effective = 0;
      for (uint32_t line = 0; ok && line < p.LineNum;) {
        // The last block is cut to what remains: with blocks of 23 lines, a page of 200 takes
        // eight full blocks and one of 16. blockLines() must not return 0, or the loop would not
        // advance.
        const uint32_t n = std::min(blockLines(), p.LineNum - line);
        ReadScanExParam r{page.data() + size_t{line} * lineSize, n * lineSize, 0, 0};
        ok = s.ReadScanEx(&r);
        effective += r.dwEffectiveLines;
        line += n;
      }
      if (!ok) {
        // The status is saved before StopScan, which could replace it with its own.
        fail();
        s.StopScan();
        return job;
      }
      // The page is stored before StopScan, so it still counts when StopScan itself fails.
      job.pages.push_back(std::move(page));
      job.effective.push_back(effective);
      if (!s.StopScan()) return fail();
      if (betweenPages) betweenPages(job.pages.size());
    }
    return job;
  }

  // The same sheets without batch, read in blocks of 37 lines.
  Job Reference(uint16_t model, uint32_t sheets, const ScanParameter& p) {
    // Without 'B' in IOOPTION the driver keeps batch off, which is checked after the job. The
    // scanner object is gone by the time this returns, before the caller starts the next
    // simulator.
    Start(model, sheets, "M");
    auto s = Open();
    Job job = RunJob(*s, p, [] { return 37u; });
    EXPECT_TRUE(job.ok) << job.status;
    EXPECT_FALSE(s->BatchEnabled());
    return job;
  }

  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  size_t CountLogged(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Files this process has open in the spill folder.
  size_t SpillFiles() {
    size_t n = 0;
    const std::string folder = dir_.File("spill") + "/";
    // Each entry is a link to an open file. A file already deleted but still open keeps its path
    // at the front of the link target, so it is counted too.
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminating zero, so the length limits the string. rfind from position
        // 0 is a test for the folder as prefix.
        if (len > 0 && std::string(target, size_t(len)).rfind(folder, 0) == 0) ++n;
      }
      closedir(d);
    }
    return n;
  }

  // The device's commands, in order.
  std::vector<uint8_t> Opcodes() {
    std::vector<uint8_t> ops;
    for (const auto& r : sim_->Device(0).CommandLog()) ops.push_back(r.Opcode());
    return ops;
  }

  void ExpectSamePages(const Job& got, const Job& want) {
    // A fatal check, because the loop below indexes both jobs by the expected count.
    ASSERT_EQ(got.pages.size(), want.pages.size());
    for (size_t i = 0; i < want.pages.size(); ++i) {
      EXPECT_TRUE(got.pages[i] == want.pages[i]) << "page " << i;
      EXPECT_EQ(got.effective[i], want.effective[i]) << "page " << i;
    }
  }

  // dir_ comes first: the environment variables below take their values from its path, and members
  // are built in this order.
  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_, tmpdir_;
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(BatchDevice, DuplexJobsDeliverThePagesOfAScanWithoutBatch) {
  struct Case {
    const char* what;
    uint16_t model;
    const char* ioOption;
  };
  // The block size of 23 lines differs from the reference's 37, so equal pages also show that
  // block borders leave no trace in the data.
  const Case cases[] = {{"single pass, threads", kSinglePassDuplex, "MB"},
                        {"single pass", kSinglePassDuplex, "B"},
                        {"two passes, threads", kTwoPassDuplex, "MB"}};
  const ScanParameter p = Page(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Job want = Reference(c.model, 3, p);
    ASSERT_EQ(want.pages.size(), 6u);
    Start(c.model, 3, c.ioOption);
    auto s = Open();
    // Set once before the job. The value 12 is then looked for in the device's commands.
    ASSERT_TRUE(s->TuneScanLength(0, 12, 0));
    const Job got = RunJob(*s, p, [] { return 23u; });
    EXPECT_TRUE(got.ok) << got.status;
    ExpectSamePages(got, want);
    EXPECT_TRUE(Logged("BSR4Scan : SetScanParameter enable Batch scan mode ^^"));
    EXPECT_TRUE(Logged("[BST] --> Rear page Readscan [Swap buffer by secret protocol]"));
    EXPECT_TRUE(Logged("BSR4Scan: End of scan REAL END & FreeBuffers Total scan page = 6"));
    EXPECT_EQ(Shared().BatchScanActive.load(), 0u);
    // The remembered length tuning goes to the device before every page.
    size_t tunes = 0;
    // A tuning command is a SEND of the length type with two data bytes, the second being 12. Six
    // pages need at least six of them; more are accepted.
    for (const auto& r : sim_->Device(0).CommandLog()) {
      if (r.Opcode() == protocol::opcode::kSend && r.cdb[2] == protocol::dtc::kLengthPortion0 &&
          r.dataOut.size() == 2 && r.dataOut[1] == 12)
        ++tunes;
    }
    EXPECT_GE(tunes, 6u);
  }
}

TEST_F(BatchDevice, TheLastSheetEndsTheJobAndTheFeederReportsNoPaper) {
  const ScanParameter p = Page(1);
  Start(kSimplex, 2, "MB");
  auto s = Open();
  std::vector<uint8_t> paperAfter;
  const Job job = RunJob(
      *s, p, [] { return 50u; },
      [&](size_t) {
        // Starting at 0xff means a call that succeeds without writing the status would leave the
        // paper bit set and fail the final 0.
        uint8_t paper = 0xff;
        EXPECT_TRUE(s->GetADFStatus(&paper));
        paperAfter.push_back(paper & 1);
      });
  EXPECT_TRUE(job.ok) << job.status;
  EXPECT_EQ(job.pages.size(), 2u);
  // After the first page the application must still be told there is paper, or it would stop
  // before the second page, even if the batch thread has already taken that sheet.
  EXPECT_EQ(paperAfter, (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(Logged("[BST] --> -->NoPaper"));
  EXPECT_TRUE(Logged("BSR4Scan: End of scan REAL END & FreeBuffers Total scan page = 2"));
  EXPECT_FALSE(s->BatchActive());
  EXPECT_EQ(s->BufferCount(), 0u);
}

TEST_F(BatchDevice, PagesThisJobStopsTheBatchWithPaperLeft) {
  ScanParameter p = Page(1);
  p.byPagesThisJob = 3;
  Start(kSimplex, 5, "MB");
  auto s = Open();
  // The application asks for three pages, as it told the driver.
  const Job job = RunJob(
      *s, p, [] { return 64u; }, {}, 3);
  EXPECT_TRUE(job.ok) << job.status;
  EXPECT_EQ(job.pages.size(), 3u);
  EXPECT_FALSE(s->BatchActive());
  EXPECT_TRUE(Logged("[BST] --> --> EndJob"));
  EXPECT_TRUE(Logged("BSR4Scan: End of scan REAL END & FreeBuffers Total scan page = 3"));
  // Five sheets less three: the batch thread must not feed a sheet beyond the announced count.
  EXPECT_EQ(sim_->Device(0).SheetCount(), 2u);
}

TEST_F(BatchDevice, TheDecisionForTheJob) {
  struct Case {
    const char* what;
    const char* ioOption;
    uint8_t method;
    uint16_t ext;
    uint8_t multiPage;
    double budgetPages;
    const char* line;
    bool enabled;
  };
  // budgetPages is the memory budget in pages of this size. 40 pages are capped at 16 buffers, 6.5
  // are rounded down to 6, and 3.9 are too few for a batch. The other rows have ample memory, so
  // only the named reason can turn batch off.
  const Case cases[] = {
      {"enabled", "B", 1, 0, 1, 40, "BSR4Scan : SetScanParameter set Maximum count of buffer to 16", true},
      {"six pages", "B", 1, 0, 1, 6.5, "BSR4Scan : SetScanParameter set Maximum count of buffer to 6", true},
      {"memory", "B", 1, 0, 1, 3.9,
       "BSR4Scan : SetScanParameter disable Batch scan mode for memory is too small", false},
      {"registry", "M", 1, 0, 1, 40,
       "BSR4Scan : SetScanParameter disable Batch scan mode for AP force disable it", false},
      {"preview", "B", 1, 0x4000, 1, 40,
       "BSR4Scan - SetScanParameter : It is a preview mode. I disable batch scan", false},
      {"single page", "B", 1, 0, 0, 40,
       "BSR4Scan - SetScanParameter : It is a single page mode. I disable batch scan", false},
      {"flatbed", "B", 0, 0, 1, 40, "BSR4Scan : SetScanParameter disable Batch Scan for not ADF mode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(kSimplex, 1, c.ioOption);
    ScanParameter p = Page(c.method);
    p.ExtScanParam = c.ext;
    p.EnableBatchScan = c.multiPage;
    const BatchMemory memory{static_cast<uint64_t>(c.budgetPages * double(PageBytes(p))), 1u << 30};
    auto s = Open(&memory);
    // The return value is not checked, since only the decision and its log line matter here.
    s->SetScanParameter(&p);
    EXPECT_EQ(s->BatchEnabled(), c.enabled);
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  // Too little memory: the job runs without the batch thread.
  const ScanParameter p = Page(1);
  // Three pages are below what a batch needs, although IOOPTION allows both batch and threads. The
  // job must still deliver both sheets.
  const BatchMemory small{PageBytes(p) * 3, 1u << 30};
  Start(kSimplex, 2, "MB");
  auto s = Open(&small);
  const Job job = RunJob(*s, p, [] { return 40u; });
  EXPECT_TRUE(job.ok) << job.status;
  EXPECT_EQ(job.pages.size(), 2u);
  EXPECT_FALSE(Logged("[BST] -->"));
}

// The application holds its first page while the scanner runs ahead: the ring grows to
// its limit and the batch thread waits; the pages spill to files, all of them come back
// and the files go with the job.
TEST_F(BatchDevice, ASlowReaderMakesTheRingGrowToItsLimitInSpillFiles) {
  const ScanParameter p = Page(1);
  const Job want = Reference(kSimplex, 8, p);
  Start(kSimplex, 8, "MB");
  // The budget is 5 * 30400 bytes, while the in-memory limit of 30399 is one byte short of a
  // single page.
  const BatchMemory memory{PageBytes(p) * 5, PageBytes(p) - 1};  // five pages, none in memory
  auto s = Open(&memory);
  bool first = true;
  // RunJob asks for the block size after StartScan and just before the first read, so this is the
  // moment when the application holds nothing yet and the scanner can run ahead.
  const Job got = RunJob(*s, p, [&] {
    if (first) {
      first = false;
      // Before the first read: the batch thread fills all but one record and waits.
      EXPECT_EQ(s->WaitUntilRingFull(), 4u);
      EXPECT_EQ(s->MaxBuffers(), 5u);
      EXPECT_EQ(s->BufferCount(), 5u);
      EXPECT_EQ(SpillFiles(), 5u);
      // Eight sheets less the four already scanned.
      EXPECT_EQ(sim_->Device(0).SheetCount(), 4u);  // 4 scanned ahead
    }
    return 200u;
  });
  EXPECT_TRUE(got.ok) << got.status;
  ExpectSamePages(got, want);
  EXPECT_TRUE(Logged("____Next Next : Exceed the max buffer count."));
  // The scanner object still exists here, so the files were closed by the end of the job and not
  // by its destructor.
  EXPECT_EQ(SpillFiles(), 0u);
  EXPECT_EQ(s->BufferCount(), 0u);
}

TEST_F(BatchDevice, AFullDiskEndsTheJobAtThePageItAffects) {
  const ScanParameter p = Page(1);
  const Job want = Reference(kSimplex, 5, p);
  Start(kSimplex, 5, "MB");
  const BatchMemory memory{PageBytes(p) * 8, PageBytes(p) - 1};
  auto s = Open(&memory);
  Job got;
  {
    // 2.5 * 30400 = 76000 bytes: two pages fit and the third runs out of space. The limit ends
    // with this block, so the later job has its disk back.
    platform::disk_fault::ScopedSpaceLeft disk(PageBytes(p) * 5 / 2);  // two and a half pages
    got = RunJob(*s, p, [] { return 50u; });
  }
  EXPECT_FALSE(got.ok);
  // Either status is accepted.
  EXPECT_TRUE(got.status == 186 || got.status == 250) << got.status;
  ASSERT_GE(got.pages.size(), 2u);
  ASSERT_LT(got.pages.size(), want.pages.size());
  for (size_t i = 0; i < got.pages.size(); ++i) EXPECT_TRUE(got.pages[i] == want.pages[i]) << "page " << i;
  // The scanner is released and the job over: the next job scans what is left.
  const auto ops = Opcodes();
  const auto lastRelease = std::find(ops.rbegin(), ops.rend(), protocol::opcode::kReleaseUnit);
  ASSERT_NE(lastRelease, ops.rend());
  // Both searches run from the end of the log, so the smaller position is the later command: the
  // unit was released after the last scan.
  EXPECT_LT(lastRelease, std::find(ops.rbegin(), ops.rend(), protocol::opcode::kScan));
  EXPECT_FALSE(s->BatchActive());
  EXPECT_EQ(Shared().BatchScanActive.load(), 0u);
  EXPECT_EQ(SpillFiles(), 0u);
  // Read before the second job, which must deliver one page for each sheet the failed job left in
  // the feeder.
  const uint32_t left = sim_->Device(0).SheetCount();
  const Job rest = RunJob(*s, p, [] { return 50u; });
  EXPECT_TRUE(rest.ok) << rest.status;
  EXPECT_EQ(rest.pages.size(), left);
}

TEST_F(BatchDevice, ADeviceFaultInThePageEndsTheJobWithItsCode) {
  sim::Fault f;
  f.kind = sim::FaultKind::kSense;
  f.opcode = protocol::opcode::kRead;
  f.sense = protocol::MakeSense(protocol::sense_key::kHardwareError, 0x4400);
  f.line = 80;
  const ScanParameter p = Page(1);
  Start(kSimplex, 3, "MB", {f});
  auto s = Open();
  const Job got = RunJob(*s, p, [] { return 30u; });
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.status, 154u);
  EXPECT_TRUE(got.pages.empty());
  EXPECT_TRUE(Logged("[BST] --> ReadScan fail(front),call stopscan"));
  EXPECT_TRUE(Logged("BSRM51: Do Error Cancel"));
  EXPECT_FALSE(s->BatchActive());
  const auto ops = Opcodes();
  const auto lastRelease = std::find(ops.rbegin(), ops.rend(), protocol::opcode::kReleaseUnit);
  ASSERT_NE(lastRelease, ops.rend());
  EXPECT_LT(lastRelease, std::find(ops.rbegin(), ops.rend(), protocol::opcode::kScan));
  const uint32_t left = sim_->Device(0).SheetCount();
  const Job rest = RunJob(*s, p, [] { return 30u; });
  EXPECT_TRUE(rest.ok) << rest.status;
  EXPECT_EQ(rest.pages.size(), left);
}

TEST_F(BatchDevice, CancelInTheJobReleasesTheScannerAndTheNextJobWorks) {
  const ScanParameter p = Page(4);
  Start(kSinglePassDuplex, 4, "MB");
  auto s = Open();
  ScanParameter copy = p;
  ASSERT_TRUE(s->SetScanParameter(&copy));
  ASSERT_TRUE(s->StartScan());
  std::vector<uint8_t> half(size_t{p.PixelNum} * 100);
  BYTE flag = 0;
  ASSERT_TRUE(s->ReadScan(&flag, half.data(), static_cast<DWORD>(half.size())));
  EXPECT_FALSE(s->GetEOPStatus());  // 100 lines left, 50 of them padding
  // Now 160 of 200 lines are read. That is past the 150 lines of paper, so end of page is reported
  // with 40 padding lines still unread.
  ASSERT_TRUE(s->ReadScan(&flag, half.data(), static_cast<DWORD>(p.PixelNum * 60)));
  EXPECT_TRUE(s->GetEOPStatus());
  // DoCancel comes first; the StopScan after it ends the job, and the log then names a user cancel
  // with no finished page.
  s->DoCancel();
  EXPECT_TRUE(s->StopScan());
  EXPECT_TRUE(Logged("BSR4Scan: End of scan by user cancel REAL END & FreeBuffers Total scan page = 0"));
  EXPECT_FALSE(s->BatchActive());
  EXPECT_EQ(s->BufferCount(), 0u);
  EXPECT_EQ(Shared().BatchScanActive.load(), 0u);
  // The paper went back out: the last unit release withdrew it.
  const auto log = sim_->Device(0).CommandLog();
  // Searching backwards finds the last release, the one whose low bit in byte 5 is checked.
  auto release = std::find_if(log.rbegin(), log.rend(),
                              [](const auto& r) { return r.Opcode() == protocol::opcode::kReleaseUnit; });
  ASSERT_NE(release, log.rend());
  EXPECT_EQ(release->cdb[5] & 1, 1);
  const uint32_t left = sim_->Device(0).SheetCount();
  ASSERT_GT(left, 0u);
  const Job next = RunJob(*s, p, [] { return 40u; });
  EXPECT_TRUE(next.ok) << next.status;
  EXPECT_EQ(next.pages.size(), 2 * left);
}

// The scanner object goes while its batch thread scans: the thread is stopped first and the
// scanner is left released for the next object.
TEST_F(BatchDevice, TheScannerObjectGoesInTheMiddleOfAJob) {
  const ScanParameter p = Page(1);
  Start(kSimplex, 4, "MB");
  {
    auto s = Open();
    ScanParameter copy = p;
    ASSERT_TRUE(s->SetScanParameter(&copy));
    ASSERT_TRUE(s->StartScan());
    std::vector<uint8_t> part(size_t{p.PixelNum} * 50);
    BYTE flag = 0;
    ASSERT_TRUE(s->ReadScan(&flag, part.data(), static_cast<DWORD>(part.size())));
  }
  // If the shared flag stayed set, later general calls would be refused as though a batch were
  // still running.
  EXPECT_EQ(Shared().BatchScanActive.load(), 0u);
  auto s = Open();
  const uint32_t left = sim_->Device(0).SheetCount();
  ASSERT_GT(left, 0u);
  const Job next = RunJob(*s, p, [] { return 40u; });
  EXPECT_TRUE(next.ok) << next.status;
  EXPECT_EQ(next.pages.size(), left);
}

// Many small pages read in blocks of random size, the checksums compared with a scan
// without batch. Run under ThreadSanitizer too.
TEST_F(BatchDevice, SoakOfRandomReadSizes) {
  constexpr uint32_t kSheets = 60;  // 120 pages
  const ScanParameter p = Page(4);
  // One number per page keeps a mismatch readable. Each byte is mixed in before the
  // multiplication, so swapped bytes change the sum as well as altered ones.
  auto checksums = [](const Job& job) {
    std::vector<uint64_t> sums;
    for (const auto& page : job.pages) {
      uint64_t h = 1469598103934665603ull;
      for (uint8_t b : page) h = (h ^ b) * 1099511628211ull;
      sums.push_back(h);
    }
    return sums;
  };
  const Job want = Reference(kSinglePassDuplex, kSheets, p);
  Start(kSinglePassDuplex, kSheets, "MB");
  auto s = Open();
  // The fixed seed repeats the same sequence of block sizes on each run, so a failure can be
  // reproduced.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<uint32_t> lines(1, 90);
  const Job got = RunJob(*s, p, [&] { return lines(random); });
  EXPECT_TRUE(got.ok) << got.status;
  EXPECT_EQ(checksums(got), checksums(want));
  EXPECT_EQ(got.effective, want.effective);
}

}  // namespace
}  // namespace trx9
