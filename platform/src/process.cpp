// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>

// Starts child programs and collects their exit codes. Spawn returns a pid that the caller passes
// to Wait, which blocks, or to Poll until it returns true; without that an ended child stays a
// zombie. Once collected, the pid must not be used again, as the system may give it to another
// process.
extern char** environ;

namespace platform::process {
namespace {

// Death by a signal maps to 128 plus its number, as in a shell: signal 9 gives 137.
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<int> Spawn(const std::string& program, const std::vector<std::string>& args, int& error,
                         const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto replaced = [&](const std::string& v) {
      const size_t eq = v.find('=');
      // The comparison includes the '=', so "PATH=x" replaces PATH but leaves PATHEXT alone.
      return eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(v).substr(0, eq + 1);
    };
    if (std::none_of(environment.begin(), environment.end(), replaced)) envp.push_back(*e);
  }
  // envp and argv only borrow these strings, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program starts as from a shell: no signal blocked, SIGPIPE as by default, whatever
  // the caller's threads block or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawnp returns its error code instead of setting errno.
    error = rc;
    return std::nullopt;
  }
  return static_cast<int>(pid);
}

int Wait(int pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return CodeOf(status);
    if (errno != EINTR) return -1;
  }
}

bool Poll(int pid, int& code) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    code = CodeOf(status);
    return true;
  }
  // A pid that cannot be waited for is reported as ended with -1, so a polling loop stops.
  if (r < 0 && errno != EINTR) {
    code = -1;
    return true;
  }
  return false;
}

}  // namespace platform::process
