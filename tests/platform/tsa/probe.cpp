// SPDX-License-Identifier: MIT
// Compiled by clang with -Wthread-safety -Werror: fine as it stands, an error with
// TRX9_PROBE_UNLOCKED (a guarded member read without its mutex).
#include "platform/thread_annotations.h"

class Counter {
 public:
  int Get() {
#ifndef TRX9_PROBE_UNLOCKED
    platform::MutexLock lock(mutex_);
#endif
    return value_;
  }

 private:
  platform::Mutex mutex_;
  int value_ TRX9_GUARDED_BY(mutex_) = 0;
};

int main() {
  Counter c;
  return c.Get();
}
