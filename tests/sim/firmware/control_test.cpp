// SPDX-License-Identifier: MIT
// The control interface, in-process and over TCP, and the trx9-sim program end to end
// with the real usbip tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "host.h"
#include "simulator.h"

namespace trx9::sim::test {
namespace {

// Control commands are tested at three levels: as direct calls that take a line and return its
// reply, over TCP to a Simulator, and through the built program run as a child process. Replies
// end in "ok" or consist of one error line. Device numbers in commands start at 1, whereas
// Simulator::Device() counts from 0. The child's output comes back through a pipe, which the tests
// read before they collect its exit code.
TEST(ControlCommandsTest, CommandsReachTheDeviceAndBadOnesAreRefused) {
  Firmware fw(*FindModel(0x0001), "T");
  ControlCommands control({&fw});
  struct Case {
    const char* line;
    const char* reply;  // whole reply
  };
  // The rows run in order on one device and build on each other: "paper" sets the count and "add"
  // raises it, so 5 and then add 2 gives 7. The press and the fault armed here are still needed
  // after the loop, so the refused presses further down must not replace button 3.
  const Case cases[] = {
      {"paper 1 5", "sheets 5\nok\n"},
      {"add 1 2", "sheets 7\nok\n"},
      {"paper 1 2", "sheets 2\nok\n"},
      {"add 1 5", "sheets 7\nok\n"},
      {"paper 1 10000", "sheets 10000\nok\n"},  // a full feeder takes no more
      {"remove-paper 1", "sheets 0\nok\n"},
      {"press 1 3", "ok\n"},
      {"fault 1 nostatus cmd=0x00", "ok\n"},
      {"fault 1 list", "nostatus cmd=0x00\nok\n"},
      {"lamp-warmup 1 0", "ok\n"},
      {"devices", "1 1-1 1209:0001 simplex Tarnquill TQ-1000S\nok\n"},
      {"press 2 3", "error: no device '2'\n"},
      {"press 0 3", "error: no device '0'\n"},
      {"press 1 4", "error: usage: press DEV CODE (1-3)\n"},
      {"press 1 0", "error: usage: press DEV CODE (1-3)\n"},
      {"rate 1 35", "ok\n"},
      {"rate 1 0", "ok\n"},
      {"rate 1 x", "error: usage: rate DEV MB/S (0 unlimited)\n"},
      {"paper 1 -1", "error: usage: paper DEV N (0-10000)\n"},
      {"fault 1 melt", "error: unknown fault kind 'melt'\n"},
      {"launch 1", "error: unknown command 'launch'; try help\n"},
      {"", "error: empty command\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(control.Execute(c.line), c.reply) << c.line;

  Host host(fw);
  // This READ does not use up the fault, which is aimed at opcode 0x00. The TEST UNIT READY after
  // it does, and that is why "status" then reports no faults.
  EXPECT_EQ(host.Run(Read(0xA1, 16)).data->data[0], 3) << "the press reached the firmware";
  EXPECT_EQ(host.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), std::nullopt) << "the fault was armed";
  EXPECT_EQ(control.Execute("status 1"), "sheets 0\nled 0\nrevision 1.00\nfaults 0\nok\n");

  std::string log = control.Execute("log 1");
  // A log line has the ten command bytes, the data lengths out and in, and the status; 0x10 in the
  // command matches "in 16". A command hit by a fault has the fault's text added, and its status
  // is logged even though the host never received it.
  EXPECT_NE(log.find("28 00 A1 00 0A 0D 00 00 10 00 | out 0 | in 16 | status 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("00 00 00 00 00 00 00 00 00 00 | out 0 | in 0 | status 0 | nostatus cmd=0x00\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(control.Execute("log 1 clear"), "ok\n");
  EXPECT_EQ(control.Execute("log 1"), "ok\n");
}

TEST(ControlServerTest, ServesCommandsOverTcp) {
  Simulator::Options options;
  options.models = {0x0001, 0x0003};
  options.exportUsb = false;
  options.controlHost = "127.0.0.1";
  options.paper = 1;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  // The options name no control port, so the one in use has to be asked for.
  ASSERT_NE(sim.ControlPort(), 0);

  auto reply = SendControlCommand("127.0.0.1", sim.ControlPort(), "add 2 4", &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(*reply, "sheets 5\nok\n");
  // Each device started with one sheet, so adding 4 to device 2 makes 5 at index 1 and leaves
  // index 0 at 1.
  EXPECT_EQ(sim.Device(1).SheetCount(), 5u);
  EXPECT_EQ(sim.Device(0).SheetCount(), 1u);
  reply = SendControlCommand("127.0.0.1", sim.ControlPort(), "help", &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->substr(reply->size() - 3), "ok\n");
  sim.Stop();
  EXPECT_FALSE(SendControlCommand("127.0.0.1", sim.ControlPort(), "devices", &error));
}

TEST(SimulatorTest, UnknownModelIsRefusedAtStart) {
  Simulator::Options options;
  options.models = {0x0001, 0x0099};
  options.exportUsb = false;
  Simulator sim(options);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  // One unknown model is enough to refuse the start, even next to a known one, and the message has
  // to name it as four hex digits.
  EXPECT_NE(error.find("0099"), std::string::npos) << error;
}

// A child process with its stdout on a pipe.
class Child {
 public:
  // Starts argv[0] with its stdout on the pipe; stderr stays that of the test. execv does not
  // search PATH, so argv[0] must be a path. If the pipe cannot be made, both members stay -1 and
  // the destructor has nothing to do.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only if execv failed. _exit ends the forked copy without running the test
      // program's exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    // The parent gives up its write end, or ReadAll would never see the end of the output.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // Covers a test that returns early on a failed assertion: the child is killed and then reaped.
    // Once waited for, its pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe. At the end of the
  // output it returns what it has, possibly an empty string.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Returns the exit code, or -1 if a signal ended the child, so a caller can tell a handled
  // SIGTERM from a fatal one.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
};

int RunToEnd(std::vector<std::string> argv, std::string& out) {
  Child child(std::move(argv));
  // Output is drained before the wait: a child that filled the pipe would block in its write and
  // never exit.
  out = child.ReadAll();
  return child.Wait();
}

TEST(TrxSimProgramTest, ServesUsbipListingAndControlAndStopsOnSigterm) {
  const std::string usbip = "/usr/sbin/usbip";
  if (!std::filesystem::exists(usbip)) GTEST_SKIP() << usbip << " is not installed";
  // Port 0 lets the system choose free ports, so the real ones have to be taken from the ready
  // line. Reading that line also holds the test back until the program has announced itself.
  Child sim({TRX9_SIM_BINARY, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--model", "duplex",
             "--model", "0004", "--paper", "2"});
  std::string ready = sim.ReadLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ready, m,
                                std::regex(R"(2 device\(s\) on 127\.0\.0\.1:(\d+), control on )"
                                           R"(127\.0\.0\.1:(\d+))")))
      << ready;
  const std::string port = m[1], control = "127.0.0.1:" + m[2].str();

  std::string out;
  EXPECT_EQ(RunToEnd({usbip, "--tcp-port", port, "list", "-r", "127.0.0.1"}, out), 0);
  for (const char* expected : {"1-1:", "(1209:0002)", "1-2:", "(1209:0004)"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " not in:\n" << out;

  // The same binary acts as the client here. A refused command shows up as exit code 1, with the
  // error text still on stdout.
  EXPECT_EQ(RunToEnd({TRX9_SIM_BINARY, "control", control, "add", "2", "3"}, out), 0);
  EXPECT_EQ(out, "sheets 5\nok\n");  // two from --paper
  EXPECT_EQ(RunToEnd({TRX9_SIM_BINARY, "control", control, "press", "9", "1"}, out), 1);
  EXPECT_EQ(out, "error: no device '9'\n");

  sim.Signal(SIGTERM);
  // Exit code 0 shows that the program handled SIGTERM; death by the signal would give -1.
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace trx9::sim::test
