// SPDX-License-Identifier: MIT
// Soak: a long duplex feeder job in batch mode through trx9-scan and through the SANE backend
// (scanimage --batch). Every page equals the same job scanned without batch, the front end's
// resident memory and open descriptors stay flat after the first pages, and nothing is left in
// TMPDIR. TRX9_SOAK_SHEETS sets the length (CI runs a short one; 250 sheets make 500 pages).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

int Sheets() {
  const char* text = std::getenv("TRX9_SOAK_SHEETS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 12;
}

// Resident memory (kB) and open descriptors of a running process; nothing once it has ended.
struct Sample {
  long rssKb = -1;
  long fds = -1;
};
Sample Measure(int pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  if (!ec) s.fds = n;
  return s;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TRX9_INSTANCE", ("-soak-" + std::to_string(getpid())).c_str(), 1);
    fs::create_directories(dir_.File("tmp"));
    setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
  }
  void TearDown() override {
    sim_.reset();
    trx9::test::RemoveGuardObjects();
    unsetenv("TRX9_INSTANCE");
    unsetenv("TMPDIR");
  }
  void StartSim() {
    sim_.reset();
    sim_ = std::make_unique<ChildProcess>(
        TRX9_SIM_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0", "--model", "duplex", "--paper",
                                                  std::to_string(Sheets())});
    const std::string line =
        sim_->WaitForLine([](const std::string& l) { return l.find("device(s) on") != std::string::npos; });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+))")));
    server_ = m[1];
  }
  void Registry(bool batch) {
    std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"" +
                       server_ + "\"\r\n";
    if (batch) text += "\"IOOPTION\"=\"MB\"\r\n";
    dir_.Write("registry.reg", text);
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
  }
  // Runs the job, sampling it every 20 ms while it runs.
  std::vector<Sample> RunSampled(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess job(program, args);
    std::vector<Sample> samples;
    for (;;) {
      // Peeks without reaping, so Wait below still has the exit code.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(job.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == job.Pid())
        break;
      const Sample s = Measure(job.Pid());
      if (s.rssKb > 0) samples.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(job.Wait(), 0) << program << ": " << job.Output();
    return samples;
  }
  // Flat after the first pages: the highest value of the job's second half is no higher than
  // that of its second quarter, give or take a page's buffers. (Letting go of the scanner
  // between jobs lowers the counts; only growth with the pages would raise them.)
  static void ExpectFlat(const std::vector<Sample>& samples) {
    if (samples.size() < 8) return;  // too short a job to say
    auto highest = [&](size_t from, size_t to, long Sample::*field) {
      long m = 0;
      for (size_t i = from; i < to; ++i) m = std::max(m, samples[i].*field);
      return m;
    };
    const size_t n = samples.size();
    const long rssBefore = highest(n / 4, n / 2, &Sample::rssKb),
               rssAfter = highest(n / 2, n, &Sample::rssKb);
    const long fdsBefore = highest(n / 4, n / 2, &Sample::fds), fdsAfter = highest(n / 2, n, &Sample::fds);
    EXPECT_LE(rssAfter - rssBefore, 16 * 1024)
        << "resident memory grew from " << rssBefore << " to " << rssAfter << " kB";
    // A page file being written holds a descriptor for a moment; a leak holds one per page.
    EXPECT_LE(fdsAfter - fdsBefore, 2) << "open descriptors went from " << fdsBefore << " to " << fdsAfter;
  }
  void ExpectSamePages(const std::string& a, const std::string& b, int pages) {
    for (int page = 1; page <= pages; ++page) {
      const std::string pa = dir_.Read(a + std::to_string(page) + ".pnm"),
                        pb = dir_.Read(b + std::to_string(page) + ".pnm");
      ASSERT_FALSE(pa.empty()) << "page " << page;
      EXPECT_EQ(pa, pb) << "page " << page;
    }
    EXPECT_TRUE(fs::is_empty(dir_.File("tmp")));
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sim_;
  std::string server_;
};

TEST_F(Soak, TrxScanDuplexInBatchMode) {
  const int pages = 2 * Sheets();
  for (const bool batch : {false, true}) {
    StartSim();
    Registry(batch);
    const std::string out = dir_.File(batch ? "batch-%d.pnm" : "plain-%d.pnm");
    const auto samples = RunSampled(TRX9_SCAN, {"--driver", TRX9_DRIVER_LIBRARY, "--source", "duplex",
                                                "--size", "card", "--resolution", "150", "--output", out});
    if (batch) ExpectFlat(samples);
  }
  ExpectSamePages("plain-", "batch-", pages);
}

TEST_F(Soak, ScanimageDuplexInBatchMode) {
  const int pages = 2 * Sheets();
  fs::create_directories(dir_.File("conf"));
  dir_.Write("conf/dll.conf", "trx9\n");
  setenv("SANE_CONFIG_DIR", dir_.File("conf").c_str(), 1);
  for (const bool batch : {false, true}) {
    StartSim();
    Registry(batch);
    dir_.Write("conf/trx9.conf", std::string("driver ") + TRX9_DRIVER_LIBRARY + "\nusbip " + server_ + "\n");
    const auto samples = RunSampled(
        "/usr/bin/scanimage", {"-d", "trx9:usbip:" + server_, "--source", "ADF Duplex", "--mode", "Gray",
                               "--resolution", "150", "-x", "85", "-y", "55", "--format=pnm",
                               "--batch=" + dir_.File(batch ? "sbatch-%d.pnm" : "splain-%d.pnm")});
    if (batch) ExpectFlat(samples);
  }
  ExpectSamePages("splain-", "sbatch-", pages);
  unsetenv("SANE_CONFIG_DIR");
}

#ifdef TRX9_SCAND
// The scan service: the job through sane-airscan (the service scans feeder jobs in batch mode
// where the registry allows it), the service's memory and descriptors flat over the job.
TEST_F(Soak, ScanServiceDuplexInBatchMode) {
  const int pages = 2 * Sheets();
  fs::create_directories(dir_.File("conf"));
  dir_.Write("scand.conf", "# empty\n");
  setenv("SANE_CONFIG_DIR", dir_.File("conf").c_str(), 1);
  for (const bool batch : {false, true}) {
    StartSim();
    Registry(batch);
    ChildProcess service(TRX9_SCAND, {"--listen", "127.0.0.1:0", "--config", dir_.File("scand.conf"),
                                      "--driver", TRX9_DRIVER_LIBRARY, "--device", server_, "--no-dnssd",
                                      "--no-buttons", "--notice", dir_.File("notice")});
    const std::string line =
        service.WaitForLine([](const std::string& l) { return l.find("serving http") != std::string::npos; });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/eSCL)"))) << service.Output();
    dir_.Write("conf/dll.conf", "airscan\n");
    dir_.Write("conf/airscan.conf", "[devices]\n\"TRX9\" = http://127.0.0.1:" + std::string(m[1]) +
                                        "/eSCL\n[options]\ndiscovery = disable\n");
    // The service is sampled while the client runs the job.
    std::vector<Sample> samples;
    {
      ChildProcess job(
          "/usr/bin/scanimage",
          {"-d", "airscan:e0:TRX9", "--source", "ADF Duplex", "--mode", "Gray", "--resolution", "150",
           "--format=pnm", "--batch=" + dir_.File(batch ? "ebatch-%d.pnm" : "eplain-%d.pnm")});
      for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(job.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
          break;
        const Sample s = Measure(service.Pid());
        if (s.rssKb > 0) samples.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      job.Wait();
    }
    if (batch) ExpectFlat(samples);
  }
  ExpectSamePages("eplain-", "ebatch-", pages);
  unsetenv("SANE_CONFIG_DIR");
}
#endif

}  // namespace
