// SPDX-License-Identifier: MIT
// The scanner object and the logger under threads, as applications use them: a second
// thread cancelling or polling while the first terminates and re-initialises the driver,
// and threads still logging while the process exits and the library detaches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver_child.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace {

// Loads the driver library in a child process and calls it from several threads at once, so a
// failed step comes back to the test as a non-zero result of RunChild. WriteRegistry has to run
// before the child starts, because the registry file carries the log level and the scanner's
// address. What the child did is then judged from its result and, in the second test, from the log
// it left in the shared temporary folder.
class LifetimeTest : public ::testing::Test {
 protected:
  LifetimeTest()
      : instance_("TRX9_INSTANCE", "life" + std::to_string(getpid())),
        registry_("TRX9_REGISTRY", dir_.File("registry.reg")) {}
  // The body runs before the members are destroyed, so the instance variable is still set and the
  // log can still be read from dir_.
  ~LifetimeTest() override {
    trx9::test::RemoveGuardObjects();
    if (HasFailure()) std::fprintf(stderr, "%s\n", dir_.Read("TRX9Dbg.txt").c_str());
  }
  // The extra text lands under the same key as SAVEPATH and USBIP, so it must consist of complete
  // value lines, each with its own \r\n.
  void WriteRegistry(int port, const std::string& extra) {
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"USBIP\"=\"127.0.0.1:" + std::to_string(port) + "\"\r\n" + extra);
  }
  trx9::test::TempDir dir_;
  trx9::test::ScopedEnv instance_;
  trx9::test::ScopedEnv registry_;
};

TEST_F(LifetimeTest, CancelAndPollFromAnotherThreadWhileTheDriverTerminates) {
  trx9::test::SimProcess sim(TRX9_SIM_PROGRAM, {"--paper", "1"});
  ASSERT_NE(sim.Port(), 0);
  WriteRegistry(sim.Port(), "\"DEBUGLEVEL\"=dword:00000001\r\n");
  EXPECT_EQ(trx9::test::RunChild([] {
              trx9::test::DriverLibrary d(TRX9_DRIVER_LIBRARY);
              CHILD_CHECK(1, d.Loaded());
              CHILD_CHECK(2, d.Initialize());
              auto cancel = d.Get<void()>("DoCancel");
              auto eop = d.Get<BOOL()>("GetEOPStatus");
              auto button = d.Get<BOOL(BYTE*)>("ReadPushButton");
              std::atomic<bool> done{false};
              std::thread other([&] {
                BYTE record[8];
                // There is no pause in this loop, so the three calls can fall at any moment of the
                // terminate and initialise cycle below.
                while (!done) {
                  cancel();
                  eop();
                  button(record);
                }
              });
              for (int i = 0; i < 10; ++i) {
                d.Terminate();
                if (!d.Initialize()) {
                  std::fprintf(stderr, "InitializeDriver %d failed with %u\n", i, unsigned(d.Status()));
                  // Returning here would destroy a thread that is still joinable, which calls
                  // std::terminate; _exit ends the child at once with a distinct code.
                  _exit(3);
                }
              }
              // The second thread uses done and the driver by reference, so it is stopped and
              // joined before the last Terminate and before either goes out of scope.
              done = true;
              other.join();
              CHILD_CHECK(4, d.Terminate());
            }),
            0);
}

TEST_F(LifetimeTest, ThreadsStillLoggingWhenTheProcessExits) {
  for (const char* buffered : {"00000001", "00000000"}) {
    SCOPED_TRACE(buffered);
    WriteRegistry(1, std::string("\"DEBUGLEVEL\"=dword:00000003\r\n\"DEBUGBUFFERWRITEMODE\"=dword:") +
                         buffered + "\r\n");
    EXPECT_EQ(trx9::test::RunChild([] {
                auto* d = new trx9::test::DriverLibrary(TRX9_DRIVER_LIBRARY);  // unloaded by exit
                CHILD_CHECK(1, d->Loaded());
                auto logs = d->Get<BOOL()>("InitializeScanner");  // logs a line, takes no lock
                // The detached threads hold references to calls and logs. They stay valid because
                // std::exit does not unwind this stack frame.
                std::atomic<int> calls{0};
                for (int t = 0; t < 4; ++t) {
                  std::thread([&] {
                    for (;;) {
                      logs();
                      ++calls;
                    }
                  }).detach();
                }
                while (calls < 1000) std::this_thread::yield();
                std::exit(0);  // the library detaches while the threads go on logging
              }),
              0);
    std::string log = dir_.Read("TRX9Dbg.txt");
    EXPECT_NE(log.find("InitializeScanner\r\n"), std::string::npos);
    EXPECT_NE(log.find("Process Detach"), std::string::npos);
  }
}

}  // namespace
