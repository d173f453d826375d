// SPDX-License-Identifier: MIT
// A page store for one side of a sheet, in memory or, for a page larger than the memory
// limit, in a spill file in the temporary folder. The rear page of a duplex sheet waits here
// until the application reads it; the batch scanner keeps every page of a job in one.
//
// Thread-safe: every operation takes the buffer's own lock, so one thread may write a page
// (WriteAt, Append) while another reads what is already there (ReadAt answers kBeyondData for data
// not yet written). The sequential operations (Append, ReadNext, Seek) share one position.
//
// Sizes and positions are 64-bit. A spill file has no name (see platform::files::
// CreateUnnamedFile): nothing can open it from outside, and it is gone when the buffer is
// released, destroyed, or the process ends in any way.
//
// Failures answer false and leave the code in ErrorCode() (status::): kBadParameter bad
// arguments, kOutOfMemory, kDiskFull, kSystem a system call failed, kBeyondData.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/thread_annotations.h"
#include "trx9driver.h"

namespace trx9 {

class PageBuffer {
 public:
  // The memory limit is a fifth of physical memory.
  PageBuffer();
  explicit PageBuffer(uint64_t memoryLimit);
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  virtual ~PageBuffer();

  // Makes room for one page of (BitPerPixel × PixelNum / 8) × LineNum bytes, or of `size`
  // bytes, and rewinds. Nothing is written yet (End() 0). A size equal to the previous one
  // keeps the memory block or the file.
  bool Prepare(const ScanParameter& page);
  bool Prepare(uint64_t size);
  // Gives the memory or the file back; the buffer is empty afterwards.
  bool Release();

  bool Append(const void* data, uint64_t n);  // at Position(), which moves on
  bool ReadNext(void* data, uint64_t n);      // at Position(), which moves on
  bool WriteAt(const void* data, uint64_t n, uint64_t offset);
  bool ReadAt(void* data, uint64_t n, uint64_t offset);  // only what was written (kBeyondData otherwise)
  // False without an error code for an offset beyond the page.
  bool Seek(uint64_t offset);
  // Writing in place, for a writer that would otherwise fill a block of its own and Append it:
  // the page's memory at `offset` for n bytes, or null for a spill file or a range beyond the
  // page. The bytes count as written only once Commit publishes them (ReadAt does not see
  // them before); Prepare and Release end the address's life.
  uint8_t* WritableAt(uint64_t offset, uint64_t n);
  // The n bytes at Position() were written in place: Position() and End() move on as with Append.
  bool Commit(uint64_t n);

  uint32_t ErrorCode() const;
  bool InMemory() const;
  bool HasFile() const;
  uint64_t MemoryLimit() const { return memoryLimit_; }
  uint64_t Position() const;
  uint64_t End() const;  // bytes written (the highest written position)
  uint64_t Capacity() const;
  uint64_t Size() const;

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  bool Fail(uint32_t code) TRX9_REQUIRES(mutex_);  // records the code
  void ReleaseLocked() TRX9_REQUIRES(mutex_);
  bool Transfer(bool write, uint8_t* data, uint64_t n, uint64_t offset) TRX9_REQUIRES(mutex_);

  const uint64_t memoryLimit_;
  mutable platform::Mutex mutex_;
  uint32_t errorCode_ TRX9_GUARDED_BY(mutex_) = 0;
  bool inMemory_ TRX9_GUARDED_BY(mutex_) = true;
  std::unique_ptr<uint8_t, FreeDeleter> memory_ TRX9_GUARDED_BY(mutex_);
  int file_ TRX9_GUARDED_BY(mutex_) = -1;
  uint64_t position_ TRX9_GUARDED_BY(mutex_) = 0;
  uint64_t end_ TRX9_GUARDED_BY(mutex_) = 0;
  uint64_t capacity_ TRX9_GUARDED_BY(mutex_) = 0;
  uint64_t size_ TRX9_GUARDED_BY(mutex_) = 0;
};

}  // namespace trx9
