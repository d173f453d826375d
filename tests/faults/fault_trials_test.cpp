// SPDX-License-Identifier: MIT
// Fault trials: trx9-scan with the real driver against a simulator process whose firmware
// fails on request, whose process dies, whose feeder another front end uses, or whose pages go
// to a full disk. For each trial: the exit code, the message, the files left (complete
// outputs only) and that the next job works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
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

// Both the paper the simulator starts with and the page count a complete PDF must show.
constexpr int kSheets = 3;

// A trial calls StartSim first, because Control and Job use the addresses it reads back. It then
// injects a fault or kills a process, checks the outcome, and ends with a plain job against the
// same scanner.
class FaultTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TRX9_INSTANCE", ("-faults-" + std::to_string(getpid())).c_str(), 1);
    dir_.Write("registry.reg", "REGEDIT4\r\n");
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
    fs::create_directories(dir_.File("out"));
  }
  void TearDown() override {
    sim_.reset();
    // Runs while TRX9_INSTANCE still holds this test's name, and after the simulator is gone.
    trx9::test::RemoveGuardObjects();
    unsetenv("TRX9_INSTANCE");
  }
  // The first start passes port 0 and lets the system choose. Later starts reuse the address in
  // usbip_, so a restarted simulator is found where the old one was, while the control port is new
  // each time.
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen",  usbip_.empty() ? "127.0.0.1:0" : usbip_,
                                     "--control", "127.0.0.1:0",
                                     "--paper",   std::to_string(kSheets)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process is constructed before the old object is released, so a restart on the same
    // address needs the previous simulator dead beforehand.
    sim_ = std::make_unique<ChildProcess>(TRX9_SIM_BINARY, args);
    const std::string line =
        sim_->WaitForLine([](const std::string& l) { return l.find("control on") != std::string::npos; });
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+), control on (127\.0\.0\.1:\d+))")))
        << sim_->Output();
    usbip_ = m[1];
    control_ = m[2];
  }
  trx9::test::CommandResult Control(std::vector<std::string> words) {
    words.insert(words.begin(), {TRX9_SIM_BINARY, "control", control_});
    return RunCommand(words);
  }
  // Extra options follow the defaults, so kLongPages gives --size and --resolution a second time;
  // the trials count on the later value.
  std::vector<std::string> Job(const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--driver", TRX9_DRIVER_LIBRARY, "--device", usbip_,     "--size",
                                     "card",     "--resolution",      "100",      "--output", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Blocks until the job ends. Trials that must act in mid-job start a ChildProcess with Job's
  // arguments instead.
  trx9::test::CommandResult Scan(const std::string& output, std::vector<std::string> extra = {}) {
    auto args = Job(output, extra);
    args.insert(args.begin(), TRX9_SCAN);
    return RunCommand(args);
  }
  // Returns -1 when pdfinfo fails or prints no page count, which can never equal kSheets, so an
  // unreadable file fails the comparison.
  static int PdfPages(const std::string& file) {
    const auto info = RunCommand({"pdfinfo", file});
    std::smatch m;
    if (info.status != 0 || !std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) return -1;
    return std::stoi(m[1]);
  }
  // Pages large enough that a slow bus keeps the job going for seconds.
  const std::vector<std::string> kLongPages = {"--size", "a4", "--resolution", "150"};

  // The job either has every page, or failed with a message; what it left is whole.
  void ExpectWholeOrSaid(const trx9::test::CommandResult& r, const std::string& pdf, int pages) {
    // Exit 0 with two of three pages is a failure here: a short job has to report itself.
    if (r.status == 0) {
      EXPECT_EQ(PdfPages(pdf), pages) << r.out;
    } else {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(trx9-scan: .+)")))
          << "exit " << r.status << ": " << r.out;
      if (fs::exists(pdf)) {
        EXPECT_EQ(RunCommand({"qpdf", "--check", pdf}).status, 0) << r.out;
      }
    }
    // Looks at the whole folder, not just this job's file, so a temporary file under any other
    // extension fails the trial.
    for (const auto& e : fs::directory_iterator(fs::path(pdf).parent_path()))
      EXPECT_EQ(e.path().extension(), ".pdf") << "left behind: " << e.path();
  }
  // The scanner serves the next job in full.
  void ExpectNextJobWorks(const std::string& name) {
    // The fault goes and the feeder is refilled first, since the failed job may have taken some of
    // the sheets.
    Control({"fault", "1", "clear"});
    Control({"paper", "1", std::to_string(kSheets)});
    const std::string next = dir_.File("out/" + name + "-next.pdf");
    const auto r = Scan(next);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(PdfPages(next), kSheets) << r.out;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sim_;
  std::string usbip_, control_;
};

TEST_F(FaultTrial, EveryFirmwareFaultOnTheImageReadsAndTheMediaCheck) {
  StartSim();
  const struct {
    const char* name;
    const char* fault;
  } trials[] = {
      {"sense", "sense cmd=0x28/0x00 line=60 key=3 asc=0x44 ascq=0"},
      {"jam", "jam line=60"},
      {"disconnect", "disconnect line=60"},
      {"short", "short line=60"},
      {"nostatus", "nostatus cmd=0x28/0x00"},
      {"stall", "stall cmd=0x28/0x00 phase=data"},
      {"media-sense", "sense cmd=0x08 key=4 asc=0x44 ascq=0"},
      {"media-nostatus", "nostatus cmd=0x08"},
      {"media-stall", "stall cmd=0x08 phase=data"},
      {"media-disconnect", "disconnect cmd=0x08"},
  };
  // One simulator serves all the trials, so a device left stuck by one fault shows up in the job
  // that follows.
  for (const auto& t : trials) {
    SCOPED_TRACE(t.name);
    fs::remove_all(dir_.File("out"));
    fs::create_directories(dir_.File("out"));
    Control({"paper", "1", std::to_string(kSheets)});
    // A rejected fault text would leave the scanner healthy, and the trial would pass without
    // testing anything.
    ASSERT_EQ(Control({"fault", "1", t.fault}).status, 0);
    const std::string pdf = dir_.File(std::string("out/") + t.name + ".pdf");
    ExpectWholeOrSaid(Scan(pdf), pdf, kSheets);
    ExpectNextJobWorks(t.name);
  }
}

TEST_F(FaultTrial, TheSimulatorKilledMidPage) {
  StartSim({"--rate", "1"});
  const std::string pdf = dir_.File("out/killed-sim.pdf");
  ChildProcess job(TRX9_SCAN, Job(pdf, kLongPages));
  // Must fall after the job has begun and before it ends; the slow rate and large pages leave room
  // for that.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  kill(sim_->Pid(), SIGKILL);
  sim_->Wait();
  const int code = job.Wait();
  // Checked separately because ExpectWholeOrSaid would also accept a job that finished before the
  // kill.
  EXPECT_NE(code, 0) << job.Output();
  ExpectWholeOrSaid({code, job.Output()}, pdf, kSheets);
  StartSim();  // the same server address again, as a scanner switched back on
  ExpectNextJobWorks("killed-sim");
}

TEST_F(FaultTrial, TheFrontEndKilledMidJobAndANewJobAtOnce) {
  StartSim({"--rate", "1"});
  ChildProcess job(TRX9_SCAN, Job(dir_.File("out/killed.pdf"), kLongPages));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // SIGKILL cannot be caught, so the job gets no chance to release the scanner or clean up.
  kill(job.Pid(), SIGKILL);
  job.Wait();
  // The simulator is still running at the slow rate it was started with, which would hold back the
  // next job too.
  Control({"rate", "1", "0"});
  ExpectNextJobWorks("after-kill");
  EXPECT_FALSE(fs::exists(dir_.File("out/killed.pdf")));
}

TEST_F(FaultTrial, TwoFrontEndsOnOneScanner) {
  StartSim({"--rate", "4"});
  const std::string first = dir_.File("out/first.pdf");
  ChildProcess job(TRX9_SCAN, Job(first, kLongPages));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Not waited for: the second job is told at once who has the scanner.
  const auto second = Scan(dir_.File("out/second.pdf"), {"--busy-wait", "0"});
  EXPECT_NE(second.status, 0) << second.out;
  // Refused by the shared call guard (150) or by the scanner held (162): either way it says who.
  EXPECT_TRUE(std::regex_search(
      second.out, std::regex("[Aa]nother program is using the scanner|held by another program")))
      << second.out;
  EXPECT_FALSE(fs::exists(dir_.File("out/second.pdf")));
  // The refused job must not disturb the one that holds the scanner.
  EXPECT_EQ(job.Wait(), 0) << job.Output();
  EXPECT_EQ(PdfPages(first), kSheets);
}

TEST_F(FaultTrial, AFullDiskForEveryFormat) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = dir_.File("small");
  fs::create_directories(small);
  // An uncompressed A4 colour page at 150 dpi is about 1240 x 1754 x 3 bytes, some 6.5 MB against
  // 96 KB.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    std::string at;
    // Runs on every way out of the test, before the fixture removes its folder; MNT_DETACH lets
    // the unmount succeed even with files open.
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  StartSim();
  for (const std::string output : {"full.pdf", "full.tif", "page-%d.jpg", "page-%d.pnm"}) {
    SCOPED_TRACE(output);
    // Files from the previous format would use up space and be counted among this one's leftovers.
    for (const auto& e : fs::directory_iterator(small)) fs::remove_all(e.path());
    Control({"paper", "1", std::to_string(kSheets)});
    const auto r = Scan(small + "/" + output, {"--mode", "colour", "--size", "a4", "--resolution", "150"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    // Only whole page files stay: every one of them opens.
    for (const auto& e : fs::directory_iterator(small)) {
      // A file such as page-1.jpg may stay, but full.pdf or full.tif may not, since a document cut
      // short is not whole.
      const std::string name = e.path().filename();
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(page-\d+\.(jpg|pnm))"))) << "left behind: " << name;
    }
    // This job writes to the ordinary out folder, so it succeeds only if the scanner itself has
    // recovered.
    ExpectNextJobWorks("after-" + std::to_string(output.size()));
  }
}

}  // namespace
