// SPDX-License-Identifier: MIT
#include "platform/shared_section.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/folders.h"

namespace platform {

namespace {
constexpr uint32_t kMagic = 0x54525839;  // "TRX9"
constexpr uint32_t kVersion = 2;

// How long attach waits for another process of this user that is attaching or
// detaching: a process stopped half-way must not hang every later library load.
constexpr uint32_t kAttachWaitMs = 6000;
// The event's own mutex is held only for a few instructions; a holder that does not let
// go within this bound is stopped or stuck, and the caller treats it as a failed wait.
constexpr uint32_t kMutexWaitMs = 6000;

// Opens (creating) one of the section's files in the private folder: a regular file of
// ours, mode 0600, never through a link.
int OpenObject(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes `operation` on fd within the bound, polling on the clock.
bool LockFileBounded(int fd, int operation, uint32_t boundMs) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (MonotonicMs() - start >= boundMs) return false;
    SleepMs(5);
  }
}

timespec DeadlineAfter(uint32_t ms, clockid_t clock = CLOCK_MONOTONIC) {
  timespec deadline{};
  clock_gettime(clock, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// A robust lock with a bound (the realtime clock: what pthread_mutex_timedlock takes).
bool LockRobust(pthread_mutex_t* mutex, uint32_t boundMs) {
  timespec deadline = DeadlineAfter(boundMs, CLOCK_REALTIME);
  int rc = pthread_mutex_timedlock(mutex, &deadline);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mutex);
    return true;
  }
  return rc == 0;
}
}  // namespace

struct SharedSection::Layout {
  uint32_t magic;
  uint32_t version;
  uint64_t dataSize;
  std::atomic<uint32_t> eventCreated;
  uint32_t signalled;  // guarded by mutex
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  alignas(64) unsigned char data[1];
};

std::unique_ptr<SharedSection> SharedSection::Attach(const std::string& name, size_t size,
                                                     const std::function<void(void*)>& initialise) {
  const std::string dir = folders::PrivateRuntimeDir();
  if (dir.empty()) return nullptr;
  std::unique_ptr<SharedSection> section(new SharedSection());
  section->base_ = folders::Join(dir, name + folders::InstanceSuffix());
  const std::string attachPath = section->base_ + ".attach";
  // The attach lock serialises attach and detach. A detaching last process removes the
  // files, so a lock taken on a file that is no longer at its path is taken again.
  for (;;) {
    section->attachFd_ = OpenObject(attachPath);
    if (section->attachFd_ < 0 || !LockFileBounded(section->attachFd_, LOCK_EX, kAttachWaitMs))
      return nullptr;
    if (SameFile(section->attachFd_, attachPath)) break;
    close(section->attachFd_);
    section->attachFd_ = -1;
  }
  section->attachLocked_ = true;

  // Every attached process holds a shared lock here; getting it exclusively means no
  // attached process is alive, whatever the section's counters say.
  section->presenceFd_ = OpenObject(section->base_ + ".alive");
  if (section->presenceFd_ < 0) return nullptr;
  section->reset_ = flock(section->presenceFd_, LOCK_EX | LOCK_NB) == 0;
  if (!LockFileBounded(section->presenceFd_, LOCK_SH, kAttachWaitMs)) return nullptr;

  int fd = OpenObject(section->base_);
  if (fd < 0) return nullptr;
  size_t total = offsetof(Layout, data) + size;
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      (static_cast<size_t>(st.st_size) < total && ftruncate(fd, static_cast<off_t>(total)) != 0)) {
    close(fd);
    return nullptr;
  }
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  section->layout_ = static_cast<Layout*>(mapped);
  section->mappedSize_ = total;
  section->data_ = section->layout_->data;

  Layout* layout = section->layout_;
  if (!section->reset_ &&
      (layout->magic != kMagic || layout->version != kVersion || layout->dataSize != size)) {
    section->reset_ = true;  // never initialised, or left by another build: start afresh
  }
  if (section->reset_) {
    std::memset(static_cast<void*>(layout), 0, total);
    layout->magic = kMagic;
    layout->version = kVersion;
    layout->dataSize = size;
    initialise(section->data_);
  }
  return section;
}

SharedSection::~SharedSection() {
  // Only a section that was attached detaches under the attach lock; a failed attach
  // has already waited its bound.
  if (layout_ != nullptr && attachFd_ >= 0 && !attachLocked_) {
    attachLocked_ = LockFileBounded(attachFd_, LOCK_EX, kAttachWaitMs);
  }
  if (layout_ != nullptr) munmap(layout_, mappedSize_);
  if (presenceFd_ >= 0) {
    // The last process out removes the section's files; under the attach lock nobody
    // is half-way in, and an exclusive presence lock means nobody else is attached.
    flock(presenceFd_, LOCK_UN);
    if (attachLocked_ && flock(presenceFd_, LOCK_EX | LOCK_NB) == 0) {
      unlink(base_.c_str());
      unlink((base_ + ".alive").c_str());
      unlink((base_ + ".attach").c_str());
      flock(presenceFd_, LOCK_UN);
    }
    close(presenceFd_);
  }
  if (attachFd_ >= 0) {
    if (attachLocked_) flock(attachFd_, LOCK_UN);
    close(attachFd_);
  }
}

void SharedSection::EndAttach() {
  if (attachLocked_) {
    flock(attachFd_, LOCK_UN);
    attachLocked_ = false;
  }
}

bool SharedSection::CreateEvent(bool initialState) {
  Layout* layout = layout_;
  // Like a named event that already exists: opened, its state left alone.
  if (layout->eventCreated.load(std::memory_order_acquire) != 0) return true;
  pthread_mutexattr_t mattr;
  pthread_condattr_t cattr;
  if (pthread_mutexattr_init(&mattr) != 0) return false;
  pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
  bool ok = pthread_mutex_init(&layout->mutex, &mattr) == 0;
  pthread_mutexattr_destroy(&mattr);
  if (!ok || pthread_condattr_init(&cattr) != 0) return false;
  pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  ok = pthread_cond_init(&layout->cond, &cattr) == 0;
  pthread_condattr_destroy(&cattr);
  if (!ok) return false;
  layout->signalled = initialState ? 1 : 0;
  layout->eventCreated.store(1, std::memory_order_release);
  return true;
}

bool SharedSection::OpenEvent() {
  return layout_->eventCreated.load(std::memory_order_acquire) != 0;
}

bool SharedSection::WaitEvent(uint32_t timeoutMs) {
  Layout* layout = layout_;
  if (layout->eventCreated.load(std::memory_order_acquire) == 0) return false;
  // Under a test's clock the bound passes on that clock: take the event if it is free,
  // else let the bound elapse there and try once more.
  Clock& clock = CurrentClock();
  if (!clock.IsReal()) {
    auto take = [layout] {
      if (!LockRobust(&layout->mutex, kMutexWaitMs)) return false;
      bool taken = layout->signalled != 0;
      if (taken) layout->signalled = 0;
      pthread_mutex_unlock(&layout->mutex);
      return taken;
    };
    if (take()) return true;
    clock.Sleep(std::chrono::milliseconds(timeoutMs));
    return take();
  }
  if (!LockRobust(&layout->mutex, timeoutMs)) return false;
  timespec deadline = DeadlineAfter(timeoutMs);
  int rc = 0;
  while (layout->signalled == 0) {
    rc = pthread_cond_timedwait(&layout->cond, &layout->mutex, &deadline);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&layout->mutex);
    } else if (rc == ETIMEDOUT) {
      break;
    } else if (rc != 0 && rc != EINTR) {
      break;
    }
  }
  bool taken = layout->signalled != 0;
  if (taken) layout->signalled = 0;  // auto-reset
  pthread_mutex_unlock(&layout->mutex);
  return taken;
}

void SharedSection::SetEvent() {
  Layout* layout = layout_;
  if (layout->eventCreated.load(std::memory_order_acquire) == 0) return;
  if (!LockRobust(&layout->mutex, kMutexWaitMs)) return;
  layout->signalled = 1;
  pthread_cond_signal(&layout->cond);
  pthread_mutex_unlock(&layout->mutex);
}

}  // namespace platform
