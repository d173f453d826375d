// SPDX-License-Identifier: MIT
// trx9-buttond against the real driver and the simulator: a press of a button in the
// simulator starts the program with that button's event identifier, after the watcher has
// let go of the scanner (the started program finds it free).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "child_process.h"
#include "command.h"
#include "guard_objects.h"
#include "temp_dir.h"
#include "utility/app/event_identifiers.h"

using trx9::test::ChildProcess;
using trx9::test::RunCommand;
using trx9::test::ScopedEnv;
using trx9::test::TempDir;

namespace {

class ButtonWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = "-buttond-" + std::to_string(getpid());
    setenv("TRX9_INSTANCE", instance_.c_str(), 1);
    setenv("TRX9_REGISTRY", dir_.File("registry.reg").c_str(), 1);
    // The duplex scanner with two sheets for trx9-scan, the default scanner with one otherwise.
    const bool duplex = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                        "TrxScanOnTheRealDriver";
    std::vector<std::string> simArgs = {"--listen",    "127.0.0.1:0", "--control",
                                        "127.0.0.1:0", "--paper",     duplex ? "2" : "1"};
    if (duplex) simArgs.insert(simArgs.end(), {"--model", "duplex"});
    sim_ = std::make_unique<ChildProcess>(TRX9_SIM_BINARY, simArgs);
    const std::string line =
        sim_->WaitForLine([](const std::string& l) { return l.find("control on") != std::string::npos; });
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(line, m, std::regex(R"(on (127\.0\.0\.1:\d+), control on (127\.0\.0\.1:\d+))")))
        << sim_->Output();
    usbip_ = m[1];
    control_ = m[2];
    dir_.Write("registry.reg",
               "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"" + usbip_ +
                   "\"\r\n");
    // The program the watcher starts: it writes down its arguments and whether the scanner
    // is free for it.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.File("args") + "'\n" +
                               std::string(TRX9_SCAN) + " --driver " + TRX9_DRIVER_LIBRARY + " --list > '" +
                               dir_.File("list") + "' 2>&1\n";
    dir_.Write("quillet", script);
    chmod(dir_.File("quillet").c_str(), 0755);
  }
  void TearDown() override {
    sim_.reset();
    trx9::test::RemoveGuardObjects();
    unsetenv("TRX9_INSTANCE");
  }

  // Starts the watcher, waits until it watches, presses `button`, and waits for it to end.
  std::string PressWith(int button, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--driver", TRX9_DRIVER_LIBRARY, "--quillet", dir_.File("quillet"),
                                     "--once",   "--interval",        "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess watcher(TRX9_BUTTOND, args);
    const std::string watching =
        watcher.WaitForLine([](const std::string& l) { return l.find("watching") != std::string::npos; });
    EXPECT_NE(watching, "") << watcher.Output();
    const auto press =
        RunCommand({TRX9_SIM_BINARY, "control", control_, "press", "1", std::to_string(button)});
    EXPECT_EQ(press.status, 0) << press.out;
    EXPECT_EQ(watcher.Wait(), 0) << watcher.Output();
    return dir_.Read("args");
  }

  TempDir dir_;
  std::string instance_;
  std::unique_ptr<ChildProcess> sim_;
  std::string usbip_, control_;
};

}  // namespace

TEST_F(ButtonWatcher, APressStartsItsItem) {
  EXPECT_EQ(PressWith(2, {}), "/StiDevice:TRX9\n/StiEvent:" + std::string(quillet::kItemEventIds[1]) + "\n");
  // The watcher had let go: the started program found the scanner and its paper.
  EXPECT_NE(dir_.Read("list").find("feeder loaded"), std::string::npos) << dir_.Read("list");
}

// The whole road: a press in the simulator, the watcher, quillet (unattended, offscreen) running
// the button's item over every sheet and writing its pages.
TEST_F(ButtonWatcher, APressScansTheFeederWithQuillet) {
#ifndef QUILLET_PROGRAM
  GTEST_SKIP() << "built without quillet";
#else
  const std::string home = dir_.File("home"), scans = dir_.File("scans");
  std::filesystem::create_directories(home + "/Pictures");
  std::filesystem::create_directories(scans);
  std::filesystem::create_directories(dir_.File("run"));
  chmod(dir_.File("run").c_str(), 0700);
  // Item 1 (button 2): grey, A4 at 150 dpi, uncompressed TIFF pages, kept as files.
  dir_.Write("home/Pictures/PRST.ini",
             "[Settings]\r\nItems=0\r\n[1]\r\nImage Type=1\r\nSize=0\r\nResolution=1\r\n"
             "Save Format=1\r\nFunc=0\r\nPath=" +
                 scans + "\r\n");
  dir_.Write("answers", "save=" + scans + "/button\nmessages=" + dir_.File("messages") + "\n");
  ScopedEnv env[] = {{"HOME", home},
                     {"XDG_RUNTIME_DIR", dir_.File("run")},
                     {"QT_QPA_PLATFORM", "offscreen"},
                     {"QUILLET_ANSWERS", dir_.File("answers")},
                     {"TRX9_WINDIR", TRX9_BUILD_WINDIR}};
  ChildProcess watcher(TRX9_BUTTOND, {"--quillet", QUILLET_PROGRAM, "--once", "--interval", "20"});
  ASSERT_NE(watcher.WaitForLine([](const std::string& l) { return l.find("watching") != std::string::npos; }),
            "")
      << watcher.Output();
  ASSERT_EQ(RunCommand({TRX9_SIM_BINARY, "control", control_, "press", "1", "2"}).status, 0);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Output();
  const std::string messages = dir_.Read("messages");
  EXPECT_EQ(messages, "");
  std::vector<std::string> pages;
  for (const auto& e : std::filesystem::directory_iterator(scans)) pages.push_back(e.path().filename());
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"button000001.tif"}));  // the simulator's one sheet
  const auto info = RunCommand({"tiffinfo", scans + "/button000001.tif"});
  EXPECT_NE(info.out.find("Resolution: 150, 150 pixels/inch"), std::string::npos) << info.out;
#endif
}

TEST_F(ButtonWatcher, TheStopButton) {
  EXPECT_EQ(PressWith(3, {"--stop-button", "3"}),
            "/StiDevice:TRX9\n/StiEvent:" + std::string(quillet::kStopEventId) + "\n");
}

// trx9-scan on the real driver and the simulator's duplex feeder: both sides of every sheet
// in one PDF, and a page that looks like paper (light, with dark print), not its negative.
TEST_F(ButtonWatcher, TrxScanOnTheRealDriver) {
  const auto r = RunCommand({TRX9_SCAN, "--driver", TRX9_DRIVER_LIBRARY, "--source", "duplex", "--mode",
                             "grey", "--resolution", "150", "--output", dir_.File("duplex.pdf")});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string list = RunCommand({"pdfimages", "-list", dir_.File("duplex.pdf")}).out;
  EXPECT_NE(list.find("\n   2     1 image"), std::string::npos) << list;  // the sheet's two sides
  ASSERT_EQ(RunCommand({"pdftoppm", "-r", "20", "-gray", "-f", "1", "-l", "1", dir_.File("duplex.pdf"),
                        dir_.File("first")})
                .status,
            0);
  const std::string pgm = dir_.Read("first-1.pgm");
  size_t at = 0;
  for (int field = 0; field < 4; ++field) at = pgm.find_first_of(" \n", pgm.find_first_not_of(" \n", at));
  const std::string pixels = pgm.substr(at + 1);
  ASSERT_FALSE(pixels.empty());
  long light = 0;
  for (unsigned char p : pixels) light += p > 128;
  EXPECT_GT(light * 2, static_cast<long>(pixels.size())) << "mostly dark: the page came out as a negative";
}
