// SPDX-License-Identifier: MIT
#include "pages/page_buffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "diag/status.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"

namespace trx9 {

namespace {

constexpr uint32_t kBeyondData = status::kBeyondData;
constexpr uint32_t kDiskFull = status::kDiskFull;
// The temporary folder's path must leave room for a file name in the 256-byte buffer the
// callers of this store have always used.
constexpr size_t kMaxTempFolderLength = 240;

// Bytes of one page side: whole bytes per line first, then times the lines. 24 bits and 2550
// pixels give 7650 bytes a line, and 3300 lines give 25,245,000. The uint64_t start matters, since
// 48-bit pages at the largest WORD sizes exceed 32 bits.
uint64_t PageBytes(const ScanParameter& page) {
  return uint64_t{page.BitPerPixel} * page.PixelNum / 8 * page.LineNum;
}

}  // namespace

void PageBuffer::FreeDeleter::operator()(uint8_t* p) const {
  std::free(p);
}

// Pages larger than a fifth of physical memory go to a spill file.
PageBuffer::PageBuffer() : PageBuffer(platform::sysinfo::PhysicalMemoryBytes() / 5) {}

PageBuffer::PageBuffer(uint64_t memoryLimit) : memoryLimit_(memoryLimit) {}

PageBuffer::~PageBuffer() {
  Release();
}

// Records the code and returns false so callers can fail in one statement. Success never clears
// errorCode_, so it keeps the latest recorded failure. Callers hold mutex_.
bool PageBuffer::Fail(uint32_t code) {
  errorCode_ = code;
  return false;
}

bool PageBuffer::Prepare(const ScanParameter& page) {
  return Prepare(PageBytes(page));
}

bool PageBuffer::Prepare(uint64_t size) {
  platform::MutexLock lock(mutex_);
  if (size == 0) return Fail(status::kBadParameter);
  // With end_ at 0, ReadAt refuses the previous page's bytes until new data is written.
  end_ = 0;
  // A page of exactly memoryLimit_ bytes still stays in memory.
  if (size > memoryLimit_) {
    // Must come before inMemory_ is cleared, because ReleaseLocked sets it back to true.
    if (memory_) ReleaseLocked();
    inMemory_ = false;
    const std::string folder = platform::folders::TempDir();
    if (folder.empty() || folder.size() > kMaxTempFolderLength) {
      inMemory_ = true;
      return Fail(status::kSystem);
    }
    std::optional<uint64_t> free = platform::sysinfo::FreeDiskBytes(folder);
    if (!free) {
      inMemory_ = true;
      return Fail(status::kSystem);
    }
    if (*free < size) {
      DebugPrintf(1, "PageBuffer: %llu bytes free in %s, the page needs %llu",
                  static_cast<unsigned long long>(*free), folder.c_str(),
                  static_cast<unsigned long long>(size));
      inMemory_ = true;
      return Fail(kDiskFull);
    }
    // A spill file left open by the previous large page is used again.
    if (file_ < 0) {
      platform::files::UnnamedWay way{};
      file_ = platform::files::CreateUnnamedFile(folder, &way);
      if (file_ < 0) {
        inMemory_ = true;
        return Fail(status::kSystem);
      }
      DebugPrintf(3, "PageBuffer: spill file in %s (%s)", folder.c_str(),
                  way == platform::files::UnnamedWay::TmpFile ? "unnamed" : "unlinked");
    }
    capacity_ = size_ = size;
    position_ = 0;
    return true;
  }
  if (size == capacity_ && inMemory_ && memory_) {
    position_ = 0;
    size_ = size;
    return true;
  }
  ReleaseLocked();
  inMemory_ = true;
  // Zeroed: a page read before it is complete shows zeros, never old memory.
  memory_.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
  // ReleaseLocked has already set capacity_ to 0, so after this failure later transfers are
  // refused by their range checks.
  if (!memory_) return Fail(status::kOutOfMemory);
  capacity_ = size_ = size;
  position_ = 0;
  return true;
}

// Needs mutex_ held by the caller, as Prepare and Release do. errorCode_ survives, so the reason
// for a failure can still be read afterwards.
void PageBuffer::ReleaseLocked() {
  memory_.reset();
  if (file_ >= 0) {
    platform::files::CloseFile(file_);
    file_ = -1;
  }
  position_ = end_ = capacity_ = size_ = 0;
  inMemory_ = true;
}

bool PageBuffer::Release() {
  platform::MutexLock lock(mutex_);
  ReleaseLocked();
  return true;
}

// Does no range check: callers validate n and offset and hold mutex_. It leaves position_ and end_
// to them.
bool PageBuffer::Transfer(bool write, uint8_t* data, uint64_t n, uint64_t offset) {
  if (inMemory_) {
    if (write) {
      std::memcpy(memory_.get() + offset, data, n);
    } else {
      std::memcpy(data, memory_.get() + offset, n);
    }
    return true;
  }
  bool ok = write ? platform::files::WriteAt(file_, data, n, offset)
                  : platform::files::ReadAt(file_, data, n, offset);
  return ok || Fail(status::kSystem);
}

bool PageBuffer::Append(const void* data, uint64_t n) {
  platform::MutexLock lock(mutex_);
  // Subtracting after the n test avoids the overflow position_ + n could have. With capacity 100
  // and n 30, position 70 passes and 71 is refused.
  if (n > capacity_ || position_ > capacity_ - n) return Fail(kBeyondData);
  if (n == 0 || data == nullptr) return Fail(status::kBadParameter);
  if (!Transfer(true, static_cast<uint8_t*>(const_cast<void*>(data)), n, position_)) return false;
  position_ += n;
  // Sets the end even when that lowers it: after Seek(20), appending 10 bytes to a 90-byte page
  // leaves end_ at 30.
  end_ = position_;
  return true;
}

bool PageBuffer::ReadNext(void* data, uint64_t n) {
  platform::MutexLock lock(mutex_);
  // Bounded by capacity_, not end_, unlike ReadAt.
  if (n > capacity_ || position_ > capacity_ - n) return Fail(kBeyondData);
  if (n == 0 || data == nullptr) return Fail(status::kBadParameter);
  if (!Transfer(false, static_cast<uint8_t*>(data), n, position_)) return false;
  position_ += n;
  return true;
}

bool PageBuffer::WriteAt(const void* data, uint64_t n, uint64_t offset) {
  platform::MutexLock lock(mutex_);
  if (n > capacity_ || offset > capacity_ - n) return Fail(kBeyondData);
  if (n == 0 || data == nullptr) return Fail(status::kBadParameter);
  position_ = offset;
  if (!Transfer(true, static_cast<uint8_t*>(const_cast<void*>(data)), n, offset)) return false;
  position_ = offset + n;
  // Rewriting earlier bytes never shortens the page, in contrast to Append.
  if (position_ > end_) end_ = position_;
  return true;
}

bool PageBuffer::ReadAt(void* data, uint64_t n, uint64_t offset) {
  platform::MutexLock lock(mutex_);
  // Only the extent up to end_ is readable: with end_ at 90, 10 bytes at offset 80 pass and 11
  // fail.
  if (n > end_ || offset > end_ - n) return Fail(kBeyondData);
  if (n == 0 || data == nullptr) return Fail(status::kBadParameter);
  position_ = offset;
  if (!Transfer(false, static_cast<uint8_t*>(data), n, offset)) return false;
  position_ = offset + n;
  return true;
}

// Lets a caller fill the memory block directly, then call Commit. Null for a spilled page or a bad
// range, with no error code recorded. The lock covers only the lookup, so the pointer must not be
// used after a Prepare or Release that frees the block.
uint8_t* PageBuffer::WritableAt(uint64_t offset, uint64_t n) {
  platform::MutexLock lock(mutex_);
  if (!inMemory_ || !memory_ || n > capacity_ || offset > capacity_ - n) return nullptr;
  return memory_.get() + offset;
}

bool PageBuffer::Commit(uint64_t n) {
  platform::MutexLock lock(mutex_);
  if (n > capacity_ || position_ > capacity_ - n) return Fail(kBeyondData);
  if (n == 0 || !inMemory_ || !memory_) return Fail(status::kBadParameter);
  // Counts from position_, not from the offset given to WritableAt, so the two must agree.
  position_ += n;
  end_ = position_;
  return true;
}

bool PageBuffer::Seek(uint64_t offset) {
  platform::MutexLock lock(mutex_);
  // Seeking exactly to capacity_ is allowed. A refusal leaves ErrorCode unchanged.
  if (offset > capacity_) return false;
  position_ = offset;
  return true;
}

uint32_t PageBuffer::ErrorCode() const {
  platform::MutexLock lock(mutex_);
  return errorCode_;
}
bool PageBuffer::InMemory() const {
  platform::MutexLock lock(mutex_);
  return inMemory_;
}
bool PageBuffer::HasFile() const {
  platform::MutexLock lock(mutex_);
  return file_ >= 0;
}
uint64_t PageBuffer::Position() const {
  platform::MutexLock lock(mutex_);
  return position_;
}
// End of the written data, which Seek does not move, so Position may lie beyond it.
uint64_t PageBuffer::End() const {
  platform::MutexLock lock(mutex_);
  return end_;
}
uint64_t PageBuffer::Capacity() const {
  platform::MutexLock lock(mutex_);
  return capacity_;
}
uint64_t PageBuffer::Size() const {
  platform::MutexLock lock(mutex_);
  return size_;
}

}  // namespace trx9
