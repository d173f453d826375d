// SPDX-License-Identifier: MIT
// Clang's thread-safety annotations, checked by the clang-tsa build (-Wthread-safety), and a
// mutex and a lock the analysis understands (std::mutex carries no annotations in libstdc++).
// The macros are empty for other compilers. Mutex and MutexLock are as thread-safe as
// std::mutex and std::unique_lock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TRX9_TSA(x) __attribute__((x))
#else
#define TRX9_TSA(x)
#endif

#define TRX9_CAPABILITY(name) TRX9_TSA(capability(name))
#define TRX9_SCOPED_CAPABILITY TRX9_TSA(scoped_lockable)
#define TRX9_GUARDED_BY(m) TRX9_TSA(guarded_by(m))
#define TRX9_PT_GUARDED_BY(m) TRX9_TSA(pt_guarded_by(m))
#define TRX9_REQUIRES(...) TRX9_TSA(requires_capability(__VA_ARGS__))
#define TRX9_ACQUIRE(...) TRX9_TSA(acquire_capability(__VA_ARGS__))
#define TRX9_RELEASE(...) TRX9_TSA(release_capability(__VA_ARGS__))
#define TRX9_TRY_ACQUIRE(...) TRX9_TSA(try_acquire_capability(__VA_ARGS__))
#define TRX9_EXCLUDES(...) TRX9_TSA(locks_excluded(__VA_ARGS__))
#define TRX9_NO_THREAD_SAFETY_ANALYSIS TRX9_TSA(no_thread_safety_analysis)

namespace platform {

class TRX9_CAPABILITY("mutex") Mutex {
 public:
  void lock() TRX9_ACQUIRE() { mutex_.lock(); }
  void unlock() TRX9_RELEASE() { mutex_.unlock(); }
  bool try_lock() TRX9_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex for its life, like std::unique_lock.
class TRX9_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TRX9_ACQUIRE(m) : lock_(m.mutex_) {}
  ~MutexLock() TRX9_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void lock() TRX9_ACQUIRE() { lock_.lock(); }
  void unlock() TRX9_RELEASE() { lock_.unlock(); }

  // For condition variables and the clock seam's waits: they give the mutex up while they
  // wait and hold it again when they return, so the analysis may treat it as held.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
