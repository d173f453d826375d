#include "diag/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "diag/cpu_info.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"

namespace trx9 {

namespace {

constexpr size_t kDirectLineBytes = 500;
constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kBufferHeader = 8;
constexpr size_t kBufferData = kBufferBytes - kBufferHeader;
constexpr size_t kHeadroom = 512;
constexpr int kThreadSlots = 16;

// One logger per process. Level, flags and the failed code are set before any other
// thread runs; the thread table is written only by registration.
struct Logger {
  std::atomic<uint32_t> failed{0};
  std::atomic<int32_t> level{0};
  uint32_t flags = 0;
  std::string path;
  double frequencyMHz = 0;
  std::array<std::atomic<uint64_t>, kThreadSlots> threads{};
  bool buffered = false;

  // Buffered mode: four 64 KB buffers in a ring. The lock event serialises producers
  // and the writer; end[i] is 0 while buffer i is open, else where its data ends.
  std::unique_ptr<char[]> block;
  std::array<size_t, 4> end{};
  int writeBuffer = 0;
  size_t writePos = 0;
  int readBuffer = 0;
  size_t readPos = 0;
  std::unique_ptr<platform::Event> lock;
  std::atomic<bool> running{false};
  std::atomic<bool> writerBusy{false};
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
std::mutex g_lifecycleMutex;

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

void WriterLoop() {
  Logger& log = TheLogger();
  log.writerBusy = true;
  for (;;) {
    log.lock->Wait();
    bool pending = log.readBuffer != log.writeBuffer || log.readPos != log.writePos;
    if (!pending) {
      log.lock->Set();
      if (!log.running.load()) break;
      platform::SleepMs(10);
      continue;
    }
    int buffer = log.readBuffer;
    size_t from = log.readPos;
    bool finished = log.end[buffer] != 0;
    size_t to = finished ? log.end[buffer] : log.writePos;
    log.lock->Set();
    DumpToFile(log.path, log.Data(buffer) + from, static_cast<uint32_t>(to - from), kDumpAppend);
    log.lock->Wait();
    if (finished) {
      log.end[buffer] = 0;
      log.readBuffer = (buffer + 1) % 4;
      log.readPos = 0;
    } else {
      log.readPos = to;
    }
    log.lock->Set();
  }
  log.writerBusy = false;
}

}  // namespace

uint32_t LoggerStart(const std::string& logFilePath, uint32_t flags, int32_t level, bool buffered) {
  std::lock_guard lifecycle(g_lifecycleMutex);
  Logger& log = TheLogger();
  log.failed = 0;
  log.path = logFilePath;
  log.flags = flags;
  log.buffered = buffered;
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
    log.end.fill(0);
    log.writeBuffer = log.readBuffer = 0;
    log.writePos = log.readPos = 0;
    log.lock = std::make_unique<platform::Event>(false, true);
    log.running = true;
    try {
      log.writer = std::thread(WriterLoop);
    } catch (...) {
      log.running = false;
      log.failed = status::kSystem;
      return log.failed;
    }
  }
  log.level = level;
  return 0;
}

void LoggerStop() {
  std::lock_guard lifecycle(g_lifecycleMutex);
  Logger& log = TheLogger();
  if (log.buffered && log.writer.joinable()) {
    log.running = false;
    log.lock->Set();
    log.writer.join();
    log.block.reset();
    log.lock.reset();
  }
  log.buffered = false;
  log.level = 0;
  JoinFrequencyMeasurement();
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
  if (!log.buffered) {
    char line[kDirectLineBytes];
    size_t n = AssembleLine(line, sizeof line, format, args);
    DumpToFile(log.path, line, static_cast<uint32_t>(n), kDumpAppend);
    return static_cast<int>(n);
  }
  log.lock->Wait();
  // Move on to the next buffer before writing when this one has less than a line's
  // head-room left. Checking before the write (not only after it) matters with several
  // producers: one waiting for the writer releases the lock, and the others must not
  // append past the end of the full buffer meanwhile.
  while (kBufferData - log.writePos < kHeadroom) {
    int next = (log.writeBuffer + 1) % 4;
    if (log.end[next] != 0) {  // the writer has not emptied it yet
      log.lock->Set();
      platform::SleepMs(10);
      log.lock->Wait();
      continue;
    }
    log.end[log.writeBuffer] = log.writePos;
    log.writeBuffer = next;
    log.writePos = 0;
  }
  size_t n = AssembleLine(log.Data(log.writeBuffer) + log.writePos, kHeadroom, format, args);
  log.writePos += n;
  log.lock->Set();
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
