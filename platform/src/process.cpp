#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace platform::process {
namespace {

int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<int> Spawn(const std::string& program, const std::vector<std::string>& args, int& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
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
  if (r < 0 && errno != EINTR) {
    code = -1;
    return true;
  }
  return false;
}

}  // namespace platform::process
