#include "platform/shared_section.h"

#include "platform/clock.h"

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

#include "platform/folders.h"

namespace platform {

namespace {
constexpr uint32_t kMagic = 0x54525839;  // "TRX9"
constexpr uint32_t kVersion = 1;
constexpr mode_t kMode = 0660;

int OpenObject(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kMode);
  if (fd >= 0) fchmod(fd, kMode);  // the umask must not widen or narrow the group's access
  return fd;
}

bool LockFile(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void LockRobust(pthread_mutex_t* mutex) {
  if (pthread_mutex_lock(mutex) == EOWNERDEAD) pthread_mutex_consistent(mutex);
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
  std::string base = "/" + name + folders::InstanceSuffix();
  std::unique_ptr<SharedSection> section(new SharedSection());
  section->attachFd_ = OpenObject(base + ".attach");
  if (section->attachFd_ < 0 || !LockFile(section->attachFd_, LOCK_EX)) return nullptr;
  section->attachLocked_ = true;

  // Every attached process holds a shared lock here; getting it exclusively means no
  // attached process is alive, whatever the section's counters say.
  section->presenceFd_ = OpenObject(base + ".alive");
  if (section->presenceFd_ < 0) return nullptr;
  section->reset_ = flock(section->presenceFd_, LOCK_EX | LOCK_NB) == 0;
  if (!LockFile(section->presenceFd_, LOCK_SH)) return nullptr;

  int fd = OpenObject(base);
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
  if (attachFd_ >= 0 && !attachLocked_) attachLocked_ = LockFile(attachFd_, LOCK_EX);
  if (layout_ != nullptr) munmap(layout_, mappedSize_);
  if (presenceFd_ >= 0) {
    flock(presenceFd_, LOCK_UN);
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
      LockRobust(&layout->mutex);
      bool taken = layout->signalled != 0;
      if (taken) layout->signalled = 0;
      pthread_mutex_unlock(&layout->mutex);
      return taken;
    };
    if (take()) return true;
    clock.Sleep(std::chrono::milliseconds(timeoutMs));
    return take();
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  LockRobust(&layout->mutex);
  while (layout->signalled == 0) {
    int rc = pthread_cond_timedwait(&layout->cond, &layout->mutex, &deadline);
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
  LockRobust(&layout->mutex);
  layout->signalled = 1;
  pthread_cond_signal(&layout->cond);
  pthread_mutex_unlock(&layout->mutex);
}

}  // namespace platform
