// SPDX-License-Identifier: MIT
// Running the driver as an application does: a child process loads the built library
// and calls its exports; the child's exit code says which check failed (0 = none).
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "guard_objects.h"
#include "trx9driver.h"

#define CHILD_CHECK(n, cond) \
  if (!(cond)) _exit(n)

namespace trx9::test {

class DriverLibrary {
 public:
  explicit DriverLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~DriverLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  template <typename F>
  F* Get(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  BOOL Initialize() { return Get<BOOL()>("InitializeDriver")(); }
  BOOL Terminate() { return Get<BOOL()>("TerminateDriver")(); }
  DWORD Status() {
    DWORD status = 0;
    Get<BOOL(void*, void*, void*, DWORD*)>("GetScannerStatusEx")(nullptr, nullptr, nullptr, &status);
    return status;
  }

 private:
  void* handle_;
};

inline pid_t SpawnChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

// The child's exit code, or 100 + the signal that ended it.
inline int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

inline int RunChild(const std::function<void()>& body) { return WaitChild(SpawnChild(body)); }

}  // namespace trx9::test
