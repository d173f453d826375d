// SPDX-License-Identifier: MIT
// A named shared-memory section shared by every process that has the driver loaded,
// with one named auto-reset event inside it (the cross-process lock of the call guard).
//
// The section is a file of mode 0600 in this user's private runtime folder (no other
// user can create, replace, open or lock it), mapped shared. Attached processes hold a
// shared lock on a companion presence file; a process that attaches while no other
// attached process is alive starts the section from its initial image, so a process
// that died while attached never leaves the others locked out for good, and the last
// process to detach removes the files. Attach waits a bounded time for another process
// half-way through attaching or detaching. The event is a robust process-shared mutex, a
// condition variable on the monotonic clock and a signalled flag. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class SharedSection {
 public:
  // Maps the section `name` (no leading slash) with `size` bytes of caller data, and
  // holds the attach lock until EndAttach(). `initialise` writes the initial image into
  // the data area; it runs when no other attached process is alive. Null on failure.
  // Null when there is no private folder for this user, a file there is not this user's,
  // or the bounded wait runs out.
  static std::unique_ptr<SharedSection> Attach(const std::string& name, size_t size,
                                               const std::function<void(void*)>& initialise);
  ~SharedSection();  // drops this process's presence and unmaps

  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  void* Data() const { return data_; }
  // True when this process found no other live attached process and reset the section.
  bool WasReset() const { return reset_; }
  void EndAttach();

  // The named event. CreateEvent initialises it (auto-reset) in the given state;
  // OpenEvent succeeds when some process has created it.
  bool CreateEvent(bool initialState);
  bool OpenEvent();
  // Waits at most `timeoutMs` for the event and takes it. False on time-out or failure.
  bool WaitEvent(uint32_t timeoutMs);
  void SetEvent();

 private:
  struct Layout;
  SharedSection() = default;
  std::string base_;  // path of the section file; the lock files add a suffix
  int attachFd_ = -1;
  int presenceFd_ = -1;
  Layout* layout_ = nullptr;
  void* data_ = nullptr;
  size_t mappedSize_ = 0;
  bool reset_ = false;
  bool attachLocked_ = false;
};

}  // namespace platform
