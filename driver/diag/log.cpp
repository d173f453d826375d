// SPDX-License-Identifier: MIT
#include "diag/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "diag/cpu_info.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"
#include "platform/thread_annotations.h"

namespace trx9 {

namespace {

constexpr size_t kDirectLineBytes = 500;
constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kBufferHeader = 8;
constexpr size_t kBufferData = kBufferBytes - kBufferHeader;
constexpr size_t kHeadroom = 512;
constexpr int kThreadSlots = 16;
// Another process appending to the same log holds its lock for one line; one that holds
// it longer is stuck, and the line is written anyway.
constexpr uint32_t kCrossProcessLockWaitMs = 200;

// One logger per process. Thread-safe: producers hold `life` shared while they write,
// start and stop hold it exclusively, so stopping waits for lines in flight and frees
// nothing a producer still uses. Direct lines of this process are serialised by
// `directMutex`; the file lock only orders this process against others.
struct Logger {
  std::atomic<uint32_t> failed{0};
  std::atomic<int32_t> level{0};
  std::atomic<bool> buffered{false};
  std::shared_mutex life;
  // Written under `life` held exclusively, read under it shared.
  uint32_t flags = 0;
  std::string path;
  double frequencyMHz = 0;
  std::array<std::atomic<uint64_t>, kThreadSlots> threads{};

  std::mutex directMutex;

  // Buffered mode: four 64 KB buffers in a ring, guarded by ringMutex. end[i] is 0 while
  // buffer i is open, else where its data ends. The writer sleeps on ringCv until there
  // is something to write; a producer waiting for the writer to free a buffer sleeps on it too.
  std::unique_ptr<char[]> block;
  platform::Mutex ringMutex;
  std::condition_variable ringCv;
  std::array<size_t, 4> end TRX9_GUARDED_BY(ringMutex){};
  int writeBuffer TRX9_GUARDED_BY(ringMutex) = 0;
  size_t writePos TRX9_GUARDED_BY(ringMutex) = 0;
  int readBuffer TRX9_GUARDED_BY(ringMutex) = 0;
  size_t readPos TRX9_GUARDED_BY(ringMutex) = 0;
  bool running TRX9_GUARDED_BY(ringMutex) = false;
  std::thread writer;

  char* Data(int buffer) { return block.get() + buffer * kBufferBytes + kBufferHeader; }
};

// Constructed on first use and never destroyed: the library's load hook logs before
// static initialisers of other files may have run, and its unload hook logs after exit
// handlers have run.
Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

int ThreadIndent() {
  uint64_t self = platform::sysinfo::CurrentThreadId();
  for (int i = 0; i < kThreadSlots; ++i) {
    if (TheLogger().threads[i].load(std::memory_order_relaxed) == self) return i;
  }
  return 0;
}

// Formats one line into dst (capacity >= 3): time stamp, indentation, text, CR LF.
size_t AssembleLine(char* dst, size_t capacity, const char* format, va_list args) {
  size_t budget = capacity - 2;  // room for CR LF
  size_t n = 0;
  if (TheLogger().flags & 1) {
    double ms =
        static_cast<double>(platform::sysinfo::TimeStampCounter()) / (TheLogger().frequencyMHz * 1000.0);
    int w = std::snprintf(dst, budget + 1, "%.2f : ", ms);
    n = std::min(budget, static_cast<size_t>(std::max(w, 0)));
  }
  size_t indent = std::min(budget - n, static_cast<size_t>(ThreadIndent()) * 4);
  std::memset(dst + n, ' ', indent);
  n += indent;
  if (n < budget) {
    int w = std::vsnprintf(dst + n, budget - n + 1, format, args);
    n += std::min(budget - n, static_cast<size_t>(std::max(w, 0)));  // a long line is cut
  }
  dst[n++] = '\r';
  dst[n++] = '\n';
  return n;
}

void AppendToLog(const char* data, size_t length) {
  platform::files::AppendToOwnFile(TheLogger().path, data, length, kCrossProcessLockWaitMs);
}

void WriterLoop() {
  Logger& log = TheLogger();
  platform::MutexLock lock(log.ringMutex);
  for (;;) {
    log.ringCv.wait(lock.native(), [&]() TRX9_REQUIRES(log.ringMutex) {
      return !log.running || log.readBuffer != log.writeBuffer || log.readPos != log.writePos ||
             log.end[log.readBuffer] != 0;
    });
    bool pending = log.readBuffer != log.writeBuffer || log.readPos != log.writePos;
    if (!pending) {
      if (!log.running) break;
      continue;
    }
    int buffer = log.readBuffer;
    size_t from = log.readPos;
    bool finished = log.end[buffer] != 0;
    size_t to = finished ? log.end[buffer] : log.writePos;
    lock.unlock();
    AppendToLog(log.Data(buffer) + from, to - from);
    lock.lock();
    if (finished) {
      log.end[buffer] = 0;
      log.readBuffer = (buffer + 1) % 4;
      log.readPos = 0;
      log.ringCv.notify_all();  // a producer may be waiting for this buffer
    } else {
      log.readPos = to;
    }
  }
}

void StopWriter(Logger& log) {
  if (!log.writer.joinable()) return;
  {
    platform::MutexLock lock(log.ringMutex);
    log.running = false;
  }
  log.ringCv.notify_all();
  log.writer.join();
}

}  // namespace

uint32_t LoggerStart(const std::string& logFilePath, uint32_t flags, int32_t level, bool buffered) {
  Logger& log = TheLogger();
  std::unique_lock life(log.life);
  log.level.store(0);
  StopWriter(log);
  log.failed = 0;
  log.path = logFilePath;
  log.flags = flags;
  log.buffered = false;
  // Time stamps need the clock rate; measuring it is pointless while nothing is logged.
  log.frequencyMHz = level != 0 ? CpuFrequencyMHz() : 1000.0;
  if (log.frequencyMHz <= 0) log.frequencyMHz = 1000.0;
  log.threads[0] = platform::sysinfo::CurrentThreadId();
  for (int i = 1; i < kThreadSlots; ++i) log.threads[i] = 0;
  if (buffered) {
    log.block.reset(new (std::nothrow) char[4 * kBufferBytes]);
    if (!log.block) {
      log.failed = status::kSystem;
      return log.failed;
    }
    {
      platform::MutexLock lock(log.ringMutex);
      log.end.fill(0);
      log.writeBuffer = log.readBuffer = 0;
      log.writePos = log.readPos = 0;
      log.running = true;
    }
    try {
      log.writer = std::thread(WriterLoop);
    } catch (...) {
      log.failed = status::kSystem;
      return log.failed;
    }
    log.buffered = true;
  }
  log.level.store(level);
  return 0;
}

void LoggerStop() {
  Logger& log = TheLogger();
  // No new line starts once the level is 0; the exclusive hold waits for lines in flight.
  log.level.store(0);
  {
    std::unique_lock life(log.life);
    StopWriter(log);
    log.block.reset();
    log.buffered = false;
  }
}

int32_t LoggerLevel() {
  return TheLogger().level.load(std::memory_order_relaxed);
}

bool LogEnabled(int level) {
  if (TheLogger().failed.load(std::memory_order_relaxed) != 0) return false;
  int32_t configured = TheLogger().level.load(std::memory_order_relaxed);
  if (configured == 0) return false;
  return configured < 0 || level <= configured;
}

int DebugVPrintf(int level, const char* format, va_list args) {
  if (!LogEnabled(level)) return 0;
  Logger& log = TheLogger();
  std::shared_lock life(log.life);
  if (!LogEnabled(level)) return 0;  // stopped meanwhile
  if (!log.buffered.load(std::memory_order_relaxed)) {
    char line[kDirectLineBytes];
    size_t n = AssembleLine(line, sizeof line, format, args);
    std::lock_guard direct(log.directMutex);
    AppendToLog(line, n);
    return static_cast<int>(n);
  }
  platform::MutexLock lock(log.ringMutex);
  // Move on to the next buffer before writing when this one has less than a line's
  // head-room left, waiting for the writer to empty the next one if need be.
  while (kBufferData - log.writePos < kHeadroom) {
    int next = (log.writeBuffer + 1) % 4;
    if (log.end[next] != 0) {
      log.ringCv.wait(lock.native());
      continue;
    }
    log.end[log.writeBuffer] = log.writePos;
    log.writeBuffer = next;
    log.writePos = 0;
  }
  size_t n = AssembleLine(log.Data(log.writeBuffer) + log.writePos, kHeadroom, format, args);
  log.writePos += n;
  lock.unlock();
  log.ringCv.notify_all();
  return static_cast<int>(n);
}

int DebugPrintf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = DebugVPrintf(level, format, args);
  va_end(args);
  return n;
}

int DebugPrint(int level, const char* text) {
  return DebugPrintf(level, "%s", text);
}

bool RegisterLogThread(uint64_t threadId) {
  for (int i = 0; i < kThreadSlots; ++i) {
    uint64_t expected = 0;
    if (TheLogger().threads[i].compare_exchange_strong(expected, threadId)) return true;
  }
  return false;
}

bool UnregisterLogThread(uint64_t threadId) {
  for (int i = 0; i < kThreadSlots; ++i) {
    uint64_t expected = threadId;
    if (TheLogger().threads[i].compare_exchange_strong(expected, 0)) return true;
  }
  return false;
}

}  // namespace trx9
