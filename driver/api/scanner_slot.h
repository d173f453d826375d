// SPDX-License-Identifier: MIT
// The process's one scanner object and who is using it. Thread-safe: any thread may
// acquire the object (guarded exports, and DoCancel, ReadPushButton or GetEOPStatus from
// a second thread at any time); replacing or removing it waits until every user of the
// old object has let go, then destroys it on the replacing thread. Nobody ever reaches
// a destroyed scanner.
#pragma once

#include <condition_variable>
#include <memory>

#include "platform/thread_annotations.h"

namespace trx9 {

class CBSR4Scan;

class ScannerSlot {
 public:
  // A use of the object; empty when there is none. Let go by destruction.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept = default;
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return scanner_ != nullptr; }
    CBSR4Scan* operator->() const { return scanner_.get(); }
    CBSR4Scan& operator*() const { return *scanner_; }

   private:
    friend class ScannerSlot;
    Use(ScannerSlot* slot, std::shared_ptr<CBSR4Scan> scanner) : slot_(slot), scanner_(std::move(scanner)) {}
    ScannerSlot* slot_ = nullptr;
    std::shared_ptr<CBSR4Scan> scanner_;
  };

  Use Acquire();
  bool Present();
  // Installs `next` (null removes the object). The previous object is destroyed here once
  // its last use ends; if a use outlives `waitMs` (a call stuck in the device), the
  // object is left alive rather than destroyed under it. False in that case.
  bool Replace(std::unique_ptr<CBSR4Scan> next, uint32_t waitMs = 60000);

 private:
  void Release(std::shared_ptr<CBSR4Scan>& scanner);

  platform::Mutex mutex_;
  std::condition_variable released_;
  std::shared_ptr<CBSR4Scan> scanner_ TRX9_GUARDED_BY(mutex_);  // copies are made and dropped under it
};

}  // namespace trx9
