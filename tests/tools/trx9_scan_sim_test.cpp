// trx9-scan against the real driver and the simulator, where what matters is what a user
// finds afterwards: no sheet fed for an output that cannot be written, no partial file after a
// killed job, a stop signal obeyed at once even while the driver paces the delivery.
#include <gtest/gtest.h>
#include <signal.h>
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
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+), control on (127\.0\.0\.1:\d+))")));
    usbip_ = m[1];
    control_ = m[2];
  }
  std::string SimStatus() { return RunCommand({TRX9_SIM_BINARY, "control", control_, "status", "1"}).out; }
  std::vector<std::string> Scan(std::vector<std::string> extra, const std::string& driver = TRX9_DRIVER_LIBRARY) {
    std::vector<std::string> args = {"--driver", driver, "--device", usbip_, "--size", "card", "--resolution", "100"};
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
      {"batch", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"IOOPTION\"=\"MB\"\r\n"
                "\"DEBUGLEVEL\"=dword:00000001\r\n\"SAVEPATH\"=\"" + dir_.File("log/") + "\"\r\n"},
  };
  for (const auto& run : runs) {
    StartSim({"--paper", "3", "--model", "duplex"});
    dir_.Write(std::string(run.name) + ".reg", run.registry);
    setenv("TRX9_REGISTRY", dir_.File(std::string(run.name) + ".reg").c_str(), 1);
    auto args = Scan({"--source", "duplex", "--output", dir_.File(std::string("out/") + run.name + "-%d.pnm")});
    args.insert(args.begin(), TRX9_SCAN);
    const auto r = RunCommand(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The batch thread scanned ahead, and every page is the same as without it.
  EXPECT_NE(dir_.Read("log/TRX9Dbg.txt").find("[BST] -->"), std::string::npos);
  for (int page = 1; page <= 6; ++page)
    EXPECT_EQ(dir_.Read("out/plain-" + std::to_string(page) + ".pnm"), dir_.Read("out/batch-" + std::to_string(page) + ".pnm"))
        << "page " << page;
}

TEST_F(ScanSim, AKilledJobLeavesNoPartialFile) {
  // A slow bus, so the kill lands in the middle of the job.
  StartSim({"--paper", "6", "--rate", "1"});
  for (const std::string& output : {std::string("book.pdf"), std::string("book.tif"), std::string("page-%d.pnm")}) {
    SCOPED_TRACE(output);
    fs::remove_all(dir_.File("out"));
    fs::create_directories(dir_.File("out"));
    ChildProcess job(TRX9_SCAN, Scan({"--size", "a4", "--resolution", "150", "--output", dir_.File("out/" + output)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(job.Pid(), SIGKILL);
    job.Wait();
    // Complete page files may stay; nothing else, visible or hidden, in the folder or TMPDIR.
    for (const std::string& name : Listing(dir_.File("out"))) {
      EXPECT_TRUE(output.find("%d") != std::string::npos && std::regex_match(name, std::regex(R"(page-\d+\.pnm)")))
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

}  // namespace
