// SPDX-License-Identifier: MIT
// The driver as an application sees it: each scenario runs in a child process that
// dlopen()s the built library with its own registry file, log folder and guard instance.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/export_table.h"
#include "diag/process_state.h"
#include "driver_child.h"
#include "platform/shared_section.h"
#include "temp_dir.h"

namespace {

class Driver : public trx9::test::DriverLibrary {
 public:
  Driver() : DriverLibrary(TRX9_DRIVER_LIBRARY) {}
};

class AbiTest : public ::testing::Test {
 protected:
  AbiTest()
      : instance_("TRX9_INSTANCE", "abi" + std::to_string(getpid()) + "x" + std::to_string(counter_++)),
        registry_("TRX9_REGISTRY", dir_.File("registry.reg")) {
    WriteRegistry("\"DEBUGLEVEL\"=dword:00000001\r\n");
  }
  ~AbiTest() override { trx9::test::RemoveGuardObjects(); }
  void WriteRegistry(const std::string& extra) {
    // No USB/IP server is listening on port 1: the search finds nothing, quickly.
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"USBIP\"=\"127.0.0.1:1\"\r\n" + extra);
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  static pid_t Spawn(const std::function<void()>& body) { return trx9::test::SpawnChild(body); }
  static int Wait(pid_t pid) { return trx9::test::WaitChild(pid); }
  static int Run(const std::function<void()>& body) { return trx9::test::RunChild(body); }

  // This test process's own view of the shared section (it never attaches as a driver).
  std::unique_ptr<platform::SharedSection> Section() {
    auto section =
        platform::SharedSection::Attach("TRX9-5C1E93B0-7A4F-4c2d-9E60-D84B17A2F3C5", sizeof(trx9::SharedData),
                                        [](void*) { ADD_FAILURE() << "no driver process is attached"; });
    section->EndAttach();
    return section;
  }

  static inline int counter_ = 0;
  trx9::test::TempDir dir_;
  trx9::test::ScopedEnv instance_;
  trx9::test::ScopedEnv registry_;
};

TEST_F(AbiTest, ExactlyTheSeventyExportsAndTheExtensionsAreVisible) {
  std::string command = std::string("nm -D --defined-only ") + TRX9_DRIVER_LIBRARY;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400] = {};
    if (sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
  }
  pclose(nm);
  std::set<std::string> expected;
  for (const auto& e : trx9::kExportTable) expected.insert(e.name);
  ASSERT_EQ(expected.size(), 70u);
  for (const char* name : trx9::kExtensionExports) expected.insert(name);
  EXPECT_EQ(names.size(), 71u);
  EXPECT_EQ(names, expected);
}

TEST_F(AbiTest, CallSequenceGuard) {
  EXPECT_EQ(Run([] {
              Driver d;
              CHILD_CHECK(1, d.Loaded());
              BYTE flag = 0, buffer[16];
              CHILD_CHECK(2, !d.Get<BOOL(BYTE*, BYTE*, DWORD)>("ReadScan")(&flag, buffer, 16));
              CHILD_CHECK(3, d.Status() == 150);
              // StopScan while idle goes the GENERALIO way (no scanner: the operation answers FALSE).
              CHILD_CHECK(4, !d.Get<BOOL()>("StopScan")());
              CHILD_CHECK(5, d.Status() == 129);
              // A failed StartScan still leaves the page open: the next StartScan is refused.
              d.Get<BOOL()>("StartScan")();
              CHILD_CHECK(6, !d.Get<BOOL()>("StartScan")());
              CHILD_CHECK(7, d.Status() == 150);
              d.Get<BOOL()>("StopScan")();
              ScannerAbility a;
              CHILD_CHECK(8, !d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(nullptr));
              CHILD_CHECK(9, d.Status() == 151);
              CHILD_CHECK(10, !d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&a));
              CHILD_CHECK(11, d.Status() == 129);  // admitted, but there is no scanner yet
              // Stubs answer without a scanner.
              CHILD_CHECK(12, d.Get<BOOL(DWORD)>("ShadingCalibration")(0));
              CHILD_CHECK(13, !d.Get<BOOL(DWORD)>("FlatbedTransLightSwitch")(0));
              CHILD_CHECK(14, !d.Get<BOOL(DWORD, DWORD)>("SendAsicRegister")(0, 0));
              CHILD_CHECK(15, d.Get<BOOL(DWORD, DWORD)>("GetLCD_String")(0, 0));
            }),
            0);
  std::string log = Log();
  EXPECT_EQ(log.find("API:ReadScan"), std::string::npos);  // a level 2 line
  EXPECT_NE(log.find("Calling Sequence illegal"), std::string::npos);
  EXPECT_NE(log.find("Try do stopscan in GENERALIO"), std::string::npos);
  EXPECT_NE(log.find("Because RM51 is not a flatbed scanner we return false"), std::string::npos);
}

TEST_F(AbiTest, GeneralCallsAreRefusedDuringABatchJobButSetupCallsAreAdmitted) {
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = Spawn([&] {
    Driver d;
    char c;
    CHILD_CHECK(1, write(done[1], "a", 1) == 1);
    CHILD_CHECK(2, read(go[0], &c, 1) == 1);  // the parent sets BatchScanActive meanwhile
    ScannerAbility a;
    CHILD_CHECK(3, !d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&a));
    CHILD_CHECK(4, d.Status() == 150);
    ScanParameter p{};
    d.Get<BOOL(ScanParameter*)>("SetScanParameter")(&p);
    CHILD_CHECK(5, d.Status() == 129);  // admitted; no scanner, so the operation itself fails
    BYTE status;
    d.Get<BOOL(BYTE*)>("GetADFStatus")(&status);
    CHILD_CHECK(6, d.Status() == 129);
  });
  char c;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  auto section = Section();
  static_cast<trx9::SharedData*>(section->Data())->BatchScanActive = 1;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(AbiTest, NoScannerAnywhere) {
  EXPECT_EQ(Run([] {
              Driver d;
              CHILD_CHECK(1, !d.Get<BOOL()>("InitializeDriver")());
              CHILD_CHECK(2, d.Status() == 129);
              CHILD_CHECK(3, !d.Get<BOOL()>("InitializeScanner")());
            }),
            0);
  std::string log = Log();
  size_t pos = 0;
  for (const char* line :
       {"Process attached", "One process attach --> Create event",
        "============<CPU Information>==============", "InitializeDriver",
        "Search Regisistry for LLDCustomModule", "Rigistry value=\"\"", "CR4Scanner : Multi thread disabled",
        "Can not find USB scanner", "Finding Scsi scanner with Scsi IO", "Can not find device with Scsi IO",
        "Finding Scsi scanner with Aspi IO", "Can not find device with Aspi IO", "Initiailize Driver out = 0",
        "InitializeScanner", "Process Detach"}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = at;
  }
  EXPECT_EQ(log.find("AP does not terminate driver"), std::string::npos);
  // Every line ends in CR LF and carries a time stamp.
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_NE(log.find(" : Process attached\r\n"), std::string::npos);
}

TEST_F(AbiTest, ABrokenRegistryLineIsLoggedOnceAndTheRestApplies) {
  WriteRegistry("\"DEBUGLEVEL\"=dword:00000001\r\n\"IOOPTION\"=dword:1x\r\n");
  EXPECT_EQ(Run([] {
              Driver d;
              CHILD_CHECK(1, !d.Initialize());  // reads the registry again, and says nothing more
              CHILD_CHECK(2, d.Status() == 129);
            }),
            0);
  const std::string log = Log();  // the lines around it still apply: SAVEPATH, DEBUGLEVEL
  const std::string line = "Process attach: the registry file " + dir_.File("registry.reg") +
                           " has 1 line that cannot be parsed (the first is line 6); it is ignored\r\n";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// The scheduler state of a process ('S': asleep in a system call), from /proc.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

TEST_F(AbiTest, TwoProcessesShareOneGuard) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t first = Spawn([&] {
    Driver d;
    char c;
    CHILD_CHECK(1, write(ready[1], "1", 1) == 1);
    CHILD_CHECK(2, read(go[0], &c, 1) == 1);
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Hold the access event as another process's running call would.
  auto section = Section();
  ASSERT_TRUE(section->WaitEvent(1000));
  int loaded[2], released[2];
  ASSERT_EQ(pipe(loaded), 0);
  ASSERT_EQ(pipe2(released, O_NONBLOCK), 0);
  pid_t second = Spawn([&] {
    Driver d;
    CHILD_CHECK(3, write(loaded[1], "l", 1) == 1);
    ScannerAbility a;
    d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&a);
    // The call came back only after the event was given back.
    char r = 0;
    CHILD_CHECK(1, read(released[0], &r, 1) == 1);
    CHILD_CHECK(2, d.Status() == 129);  // admitted after the wait; no scanner object
  });
  ASSERT_EQ(read(loaded[0], &c, 1), 1);
  // Give the event back once the second process sleeps in its call (bounded: a call that
  // does not wait fails the check above either way).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcessState(second) != 'S' && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_EQ(write(released[1], "r", 1), 1);
  section->SetEvent();
  EXPECT_EQ(Wait(second), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_NE(Log().find("2 process attached --> Open event"), std::string::npos);
}

TEST_F(AbiTest, AWaitThatTimesOutIs150AndFreesTheLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = Spawn([&] {
    Driver d;
    CHILD_CHECK(1, write(ready[1], "r", 1) == 1);
    pause();
  });
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      Wait(pid);
    }
  } reaper{holder};
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto section = Section();
  ASSERT_TRUE(section->WaitEvent(2000));  // never given back
  EXPECT_EQ(Run([] {
              Driver d;
              ScannerAbility a;
              CHILD_CHECK(1, !d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&a));
              CHILD_CHECK(2, d.Status() == 150);
            }),
            0);
  EXPECT_NE(Log().find("Wait for Event Error"), std::string::npos);
  EXPECT_NE(Log().find("wait set event"), std::string::npos);
  EXPECT_TRUE(section->WaitEvent(0));  // set again by the timed-out caller
}

TEST_F(AbiTest, AProcessKilledMidPageDoesNotLockOutTheNextOne) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t victim = Spawn([&] {
    Driver d;
    d.Get<BOOL()>("StartScan")();  // CallState 4: a page in progress
    CHILD_CHECK(1, write(ready[1], "r", 1) == 1);
    pause();
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(victim, SIGKILL);
  Wait(victim);
  EXPECT_EQ(Run([] {
              Driver d;
              ScannerAbility a;
              d.Get<BOOL(ScannerAbility*)>("GetScannerAbility")(&a);
              CHILD_CHECK(1, d.Status() == 129);  // admitted: the guard started afresh
            }),
            0);
}

}  // namespace
