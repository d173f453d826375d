// SPDX-License-Identifier: MIT
// Two trx9-scan jobs on two scanners at once, one user: the driver's call guard is shared by
// every process of the user, so each job's calls are refused while the other is inside a page.
// A refusal is no empty feeder: every run has every page of its feeder, or ends non-zero with a
// message; none ends with 0 and pages missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "child_process.h"
#include "command.h"
#include "guard_objects.h"
#include "temp_dir.h"

using trx9::test::ChildProcess;
using trx9::test::RunCommand;
using trx9::test::TempDir;

namespace {

constexpr int kSheets = 8;

std::string StartSim(std::unique_ptr<ChildProcess>& sim, bool duplex) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--paper", std::to_string(kSheets)};
  if (duplex) args.insert(args.end(), {"--model", "duplex"});
  sim = std::make_unique<ChildProcess>(TRX9_SIM_BINARY, args);
  const std::string line =
      sim->WaitForLine([](const std::string& l) { return l.find("device(s) on") != std::string::npos; });
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+))"))) return {};
  return m[1];
}

int PdfPages(const std::string& file) {
  const auto info = RunCommand({"pdfinfo", file});
  std::smatch m;
  if (info.status != 0 || !std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) return -1;
  return std::stoi(m[1]);
}

class SharedGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TRX9_INSTANCE", ("-shared-" + std::to_string(getpid())).c_str(), 1);
    dir_.Write("registry.reg", "REGEDIT4\r\n");
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
  }
  void TearDown() override {
    trx9::test::RemoveGuardObjects();
    unsetenv("TRX9_INSTANCE");
  }
  TempDir dir_;
};

TEST_F(SharedGuard, TwoJobsOnTwoScannersLoseNoPageOrSaySo) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool duplex = round % 2 == 1;
    std::unique_ptr<ChildProcess> simA, simB;
    const std::string a = StartSim(simA, duplex), b = StartSim(simB, false);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string outA = dir_.File("a" + std::to_string(round) + ".pdf");
    const std::string outB = dir_.File("b" + std::to_string(round) + ".pdf");
    auto job = [&](const std::string& server, const std::string& out, bool twoSided) {
      return std::make_unique<ChildProcess>(
          TRX9_SCAN, std::vector<std::string>{"--driver", TRX9_DRIVER_LIBRARY, "--device", server, "--size",
                                              "card", "--resolution", "100", "--source",
                                              twoSided ? "duplex" : "adf", "--output", out});
    };
    auto jobA = job(a, outA, duplex);
    // The second job starts at a different point of the first one's job each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7));
    auto jobB = job(b, outB, false);
    const struct {
      ChildProcess* job;
      std::string out;
      int pages;
    } runs[] = {{jobA.get(), outA, duplex ? 2 * kSheets : kSheets}, {jobB.get(), outB, kSheets}};
    for (const auto& run : runs) {
      const int code = run.job->Wait();
      const std::string& said = run.job->Output();
      if (code == 0) {
        EXPECT_EQ(PdfPages(run.out), run.pages) << said;
      } else {
        EXPECT_NE(said.find("trx9-scan: "), std::string::npos) << "exit " << code << " with no message";
      }
    }
  }
}

}  // namespace
