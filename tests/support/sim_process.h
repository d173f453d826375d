// SPDX-License-Identifier: MIT
// The simulator as its own process (trx9-sim), for tests whose driver runs in forked
// children: no simulator thread lives in the test process, so forking stays safe under
// the sanitizers.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace trx9::test {

class SimProcess {
 public:
  // Starts `program` listening on a free loopback port with the given extra arguments.
  SimProcess(const std::string& program, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    args.insert(args.begin(), {program, "--listen", "127.0.0.1:0"});
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256];
    // "trx9-sim: N device(s) on HOST:PORT[, control on HOST:PORT]"
    if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      std::string text = line;
      const size_t control = text.find(", control on ");
      const std::string devices = text.substr(0, control);
      size_t colon = devices.rfind(':');
      if (devices.find("device(s) on") != std::string::npos && colon != std::string::npos) {
        port_ = std::stoi(devices.substr(colon + 1));
      }
      if (control != std::string::npos && (colon = text.rfind(':')) != std::string::npos)
        controlPort_ = std::stoi(text.substr(colon + 1));
    }
    if (in != nullptr) std::fclose(in);
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int Port() const { return port_; }  // 0 when it did not start
  int ControlPort() const { return controlPort_; }  // 0 without --control

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
};

}  // namespace trx9::test
