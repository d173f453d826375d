// SPDX-License-Identifier: MIT
// The application's side of batch scanning: the decision per job, and StartScan, ReadScan,
// GetADFStatus, GetEOPStatus and StopScan answered from the ring the batch thread fills.
#include "api/bsr4_scan.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <system_error>

#include "api/option_entry.h"
#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "platform/sysinfo.h"

namespace trx9 {

namespace {

constexpr uint16_t kPreview = 0x4000;
constexpr uint32_t kBeyondData = status::kBeyondData;
// With memory for fewer pages than this, the job runs without batch; StartBatchJob allocates three
// buffers at once outside delay mode.
constexpr uint32_t kMinBatchPages = 4;
// The ring's limit however large the budget is: room for 40 pages still gives 16 buffers.
constexpr uint32_t kMaxBatchBuffers = 16;

bool AdfMethod(uint8_t method) {
  return method == 1 || method == 4 || method == 5;
}

unsigned Address(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

CBSR4Scan::CBSR4Scan() : CBSR4Scan(BatchMemory::FromPhysical(platform::sysinfo::PhysicalMemoryBytes())) {}

CBSR4Scan::CBSR4Scan(const BatchMemory& memory)
    : MemoryBudget_(memory.budget), pageMemoryLimit_(memory.pageMemoryLimit) {
  const auto virtualMemory = platform::sysinfo::VirtualMemoryBytes();
  DebugPrintf(1, "BSR4Scan: __constructor : I want to use how much memory : %llu bytes",
              static_cast<unsigned long long>(MemoryBudget_));
  DebugPrintf(1, "BSR4Scan: __constructor : Total physical memory : %llu bytes",
              static_cast<unsigned long long>(platform::sysinfo::PhysicalMemoryBytes()));
  DebugPrintf(1, "BSR4Scan: __constructor : Available physical memory : %llu bytes",
              static_cast<unsigned long long>(platform::sysinfo::AvailableMemoryBytes()));
  DebugPrintf(1, "BSR4Scan: __constructor : Total Virtual memory : %llu bytes",
              static_cast<unsigned long long>(virtualMemory.total));
  DebugPrintf(1, "BSR4Scan: __constructor : Available Virtual memory : %llu bytes",
              static_cast<unsigned long long>(virtualMemory.available));
  // Batch needs the letter B in the I/O option setting. SetScanParameter decides this again, so
  // the value here is a starting point.
  ForceDisabled_ = !Settings().IoOptionHas('B');
  DebugPrint(1, ForceDisabled_ ? "BSR4Scan: Batch scan is force disabled."
                               : "BSR4Scan: Batch scan is Automatic enabled.");
}

CBSR4Scan::~CBSR4Scan() {
  // Stop, join, release the ring, hand the scanner back to the exports.
  if (thread_.joinable()) {
    // A thread held in ThreadWait leaves when its record is freed or cancel is set; without the
    // cancel, join could wait forever.
    ring_.With([&] { param_.cancel = true; });
    thread_.join();
  }
  // Released after the join, since the thread writes into these buffers.
  ring_.Release();
  if (JobRunning_) Shared().BatchScanActive.store(0);
}

bool CBSR4Scan::BatchActive() const {
  // BatchStarted_ falls as soon as the thread is seen to have ended, while JobRunning_ holds until
  // EndJob. Between the two, finished pages may still wait in the ring, and calls must go on being
  // answered from there.
  return (BatchEnabled_ && BatchStarted_) || JobRunning_;
}

// A zero code becomes kSystem, so the result alone does not show that anything failed; ask
// ThreadFailed() for that.
uint32_t CBSR4Scan::ThreadError() const {
  const uint32_t code = param_.errorCode.load();
  return code != 0 ? code : status::kSystem;
}

// Prepares the buffer for the page at once, so a lack of memory shows here and not in mid-scan.
// Null means failure, with the reason in *error. The application's side uses it to build the ring
// and the batch thread to grow it.
std::unique_ptr<PageBuffer> CBSR4Scan::NewPageBuffer(const ScanParameter& p, uint32_t* error) const {
  std::unique_ptr<PageBuffer> buffer(new (std::nothrow) PageBuffer(pageMemoryLimit_));
  if (!buffer) {
    *error = status::kOutOfMemory;
    return nullptr;
  }
  if (!buffer->Prepare(p)) {
    *error = buffer->ErrorCode();
    return nullptr;
  }
  return buffer;
}

// Decides whether the next job runs in batch: first the reasons to force it off, then delay mode,
// then scan method and memory. During a job the call is dropped but reports success, because the
// batch thread is driving the scanner with its own copy of the parameters.
bool CBSR4Scan::SetScanParameter(ScanParameter* p) {
  if (JobRunning_) {
    DebugPrint(1, "--discard set scan param");
    return true;
  }
  if (p == nullptr) return CR4Scanner::SetScanParameter(p);

  if (!state_.optionSeamOn) {
    ForceDisabled_ = !Settings().IoOptionHas('B');
    DebugPrintf(1, "CBSR4 SetScanParameter : Check BatchScan Option in registry disable is %i",
                ForceDisabled_ ? 1 : 0);
  } else {
    // The option module chooses 1 for off, 2 for on and 3 for the registry setting. If it leaves
    // the answer at 0, the default case turns batch off.
    uint8_t mode = 0;
    OptionEntry(kOptionVersion, 23, &mode, nullptr);
    switch (mode) {
      case 1:
        DebugPrint(1, "CBSR4 SetScanParameter Option Module disable Batch Scan");
        ForceDisabled_ = true;
        break;
      case 2:
        DebugPrint(1, "CBSR4 SetScanParameter Option Module enable Batch Scan");
        ForceDisabled_ = false;
        break;
      case 3:
        DebugPrint(1, "CBSR4 SetScanParameter Option Module want us check registry");
        ForceDisabled_ = !Settings().IoOptionHas('B');
        break;
      default:
        ForceDisabled_ = true;
        break;
    }
  }
  if (p->ExtScanParam & kPreview) {
    ForceDisabled_ = true;
    DebugPrint(1, "BSR4Scan - SetScanParameter : It is a preview mode. I disable batch scan");
  }
  if (p->EnableBatchScan == 0) {
    ForceDisabled_ = true;
    DebugPrint(1, "BSR4Scan - SetScanParameter : It is a single page mode. I disable batch scan");
  }
  DelayMode_ = false;
  if (state_.optionSeamOn) {
    uint16_t limit = 0;
    OptionEntry(kOptionVersion, 19, &limit, p);
    // A speed limit turns a forced-off batch back on with a one-record ring. The test comes after
    // the preview and single-page checks and so overrides them too; moved above them, it would
    // lose its effect for those jobs.
    if (limit != 0 && ForceDisabled_) {
      DebugPrintf(1, "BSR4Scan - SetScanParameter : speed limit %i PPM turn on batch delay mode", limit);
      DelayMode_ = true;
      ForceDisabled_ = false;
    }
  }
  DebugPrint(1, ForceDisabled_ ? "BSR4Scan - SetScanParameter: Batch scan is force disabled."
                               : "BSR4Scan - SetScanParameter: Batch scan is Automatic enabled.");
  if (DebugLevel() >= 3) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "AP Raw \r\nWidth = %i\n\nLength = %i\r\n",
                                static_cast<int>(p->PixelNum), static_cast<int>(p->LineNum));
    DumpToFile("APRaw.txt", text, static_cast<uint32_t>(std::max(n, 0)), kDumpReplace | kDumpInSavePath);
  }

  // Copied before the base call, which gets a non-const pointer: the batch side keeps the values
  // the application passed.
  ap_ = *p;
  if (!AdfMethod(p->ScanMethod)) {
    DebugPrint(1, "BSR4Scan : SetScanParameter disable Batch Scan for not ADF mode");
    BatchEnabled_ = false;
  } else {
    const uint64_t pageBytes = BatchPageBytes(*p);
    DebugPrintf(1, "BSR4Scan : SetScanParameter report image size = %llu bytes",
                static_cast<unsigned long long>(pageBytes));
    // Room for 3 pages turns batch off, room for 10 lets the ring grow to 10 buffers, and room for
    // 40 is cut to 16.
    const uint64_t count = BatchPageCapacity(MemoryBudget_, pageBytes);
    if (count < kMinBatchPages) {
      DebugPrint(1, "BSR4Scan : SetScanParameter disable Batch scan mode for memory is too small");
      BatchEnabled_ = false;
    } else if (ForceDisabled_) {
      DebugPrint(1, "BSR4Scan : SetScanParameter disable Batch scan mode for AP force disable it");
      BatchEnabled_ = false;
    } else {
      DebugPrint(1, "BSR4Scan : SetScanParameter enable Batch scan mode ^^");
      MaxBuffers_ = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxBatchBuffers));
      DebugPrintf(1, "BSR4Scan : SetScanParameter set Maximum count of buffer to %i",
                  static_cast<int>(MaxBuffers_));
      BatchEnabled_ = true;
    }
  }
  // The result is kept so that StartScan can send the parameters again, both after a failure here
  // and after EndJob has cleared it.
  ParameterResult_ = CR4Scanner::SetScanParameter(p);
  singlePassDuplex_ = state_.singlePassDuplex;
  // The scanner's side count is 0 after the last sheet's front too, while its stored rear is
  // still to come: that rear keeps its place in the job's count (and so its pacing).
  if (state_.PageCount == 0 && !state_.ScanFromMemory) JobPageCount_ = 0;
  return ParameterResult_;
}

bool CBSR4Scan::SetGammaTable(BYTE* table, BYTE color, DWORD length) {
  if (JobRunning_) {
    DebugPrint(1, "--discard set gammatable");
    return true;
  }
  const bool sent = CR4Scanner::SetGammaTable(table, color, length);
  // Colours 1 to 3 each mark their own table; colour 0 stands for all three.
  if (color >= 1 && color <= 3) GammaSent_[color - 1] = sent;
  if (color == 0) std::fill(std::begin(GammaSent_), std::end(GammaSent_), sent);
  return sent;
}

void CBSR4Scan::InitialisePacing() {
  if (state_.optionSeamOn) {
    // Asked as the option module expects; the pacing has its own figures.
    uint16_t limit = 0;
    OptionEntry(kOptionVersion, 19, &limit, &ap_);
  }
  // Run once for each page, after the callers have raised JobPageCount_, so the pacing counts the
  // page now starting.
  pacing_.Initialise(ap_, JobPageCount_, ap_.ScanMethod == TRX9_METHOD_ADF_DUPLEX && singlePassDuplex_);
}

// Begins a page for the application. Within a job it starts nothing on the scanner and waits for
// the batch thread's record; otherwise it starts a job, or an ordinary scan when batch is off or
// the job cannot be set up.
bool CBSR4Scan::StartScan() {
  // EndJob clears ParameterResult_ and BatchEnabled_, so the first StartScan after a job comes
  // through here, sends the stored parameters again and makes a new decision on batch.
  if (!ParameterResult_ && !JobRunning_) {
    ScanParameter again = state_.ap;
    if (!SetScanParameter(&again)) return false;
  }
  PageLinesRemaining_ = ap_.LineNum;
  ReadOffset_ = 0;

  if (!BatchEnabled_) {
    if (!CR4Scanner::StartScan()) return false;
    ++JobPageCount_;
    InitialisePacing();
    return true;
  }
  if (JobRunning_) {
    ThreadEndCheck();
    if (ThreadFailed()) {
      SetLastStatus(ThreadError());
      return false;
    }
    if (!WaitReaderReady()) return false;
    const uint8_t paper = ring_.With([&] { return ReaderPage_->paperStatus; });
    DebugPrintf(1, "BSR4Scan: Start scan Page %i Control @ %X", static_cast<int>(ReaderPageNo_),
                Address(ReaderPage_));
    // An end-of-job record is ready like a page. If the feeder ran empty, its paper bit is clear,
    // and that becomes the paper-empty status.
    if (!(paper & 1)) {
      SetLastStatus(status::kPaperEmpty);
      return false;
    }
  } else if (!StartBatchJob()) {
    // No batch thread: the job runs without batch.
    BatchEnabled_ = false;
    if (!CR4Scanner::StartScan()) return false;
  }
  ++JobPageCount_;
  InitialisePacing();
  return true;
}

// Builds the ring, fills param_ and starts the thread. False means the ring has been released
// again and no job exists, so StartScan can go on without batch.
bool CBSR4Scan::StartBatchJob() {
  ReaderPageNo_ = 0;
  // Three records cover the page being read, the one filled next and the spare that
  // ThreadGoNextBuffer looks for; delay mode makes do with one.
  const int records = DelayMode_ ? 1 : 3;
  BatchPage* last = nullptr;
  for (int i = 0; i < records; ++i) {
    uint32_t error = 0;
    std::unique_ptr<PageBuffer> buffer = NewPageBuffer(ap_, &error);
    if (!buffer) {
      DebugPrintf(1, "__Start scan cannot allocate block %i (%i)__", i, static_cast<int>(error));
      ring_.Release();
      return false;
    }
    last = ring_.Insert(last, std::move(buffer));
  }
  ReaderPage_ = ring_.First();
  DebugPrintf(1, "__Start scan Allocate %i blocks__", records);

  // Plain stores are enough while the thread does not exist. All of param_ must be set before
  // std::thread is created, including the flags a former job left behind.
  param_.ap = ap_;
  param_.writer = ReaderPage_;
  param_.pagesDone = 0;
  param_.maxPages = ap_.byPagesThisJob;
  param_.maxBuffers = DelayMode_ ? 1 : MaxBuffers_;
  param_.delayMode = DelayMode_;
  std::copy(std::begin(TuneDirection_), std::end(TuneDirection_), param_.tuneDirection);
  std::copy(std::begin(TuneLines_), std::end(TuneLines_), param_.tuneLines);
  param_.cancel = false;
  param_.done = false;
  param_.error = false;
  param_.errorCode = 0;
  CancelPending_ = false;
  // The exports and the base class see the batch thread driving the scanner from now on.
  Shared().BatchScanActive.store(1);
  try {
    thread_ = std::thread([this] { BatchThread(); });
  } catch (const std::system_error&) {
    Shared().BatchScanActive.store(0);
    ring_.Release();
    ReaderPage_ = nullptr;
    return false;
  }
  DebugPrintf(1, "Create BatchScan Help Thread ID=%x",
              static_cast<unsigned>(std::hash<std::thread::id>{}(thread_.get_id())));
  JobRunning_ = true;
  DebugPrint(1, "BSR4Scan: Start scan Page 0");
  BatchStarted_ = true;
  return true;
}

// Joins the thread once it has reported done or error, and returns whether it is still at work.
// False does not mean the ring is empty: the last pages may still be unread. For the application's
// side only, as a thread cannot join itself.
bool CBSR4Scan::ThreadEndCheck() {
  if (param_.error || param_.done) {
    BatchStarted_ = false;
    if (thread_.joinable()) thread_.join();
  }
  return BatchStarted_;
}

// Waits for the record the reader stands on. The wait also ends when the thread has stopped, so a
// thread that dies cannot leave the application hanging. No record at all means no job, which is a
// call out of sequence.
bool CBSR4Scan::WaitReaderReady() {
  if (ReaderPage_ == nullptr) {
    SetLastStatus(status::kCallSequence);
    return false;
  }
  const bool ready = ring_.Wait([&] { return ReaderPage_->ready != 0; },
                                [&] { return param_.done.load() || param_.error.load(); });
  if (!ready) SetLastStatus(ThreadFailed() ? ThreadError() : status::kSystem);
  return ready;
}

bool CBSR4Scan::ReadScan(BYTE* status, BYTE* buffer, DWORD bytes) {
  const uint32_t lineSize = engine::LineBytes(ap_);
  if (!BatchEnabled_) {
    if (!CR4Scanner::ReadScan(status, buffer, bytes)) return false;
    const uint32_t lines = lineSize != 0 ? bytes / lineSize : 0;
    // The min keeps the unsigned count from wrapping round when more lines are asked for than the
    // page has left.
    PageLinesRemaining_ -= std::min(lines, PageLinesRemaining_);
    pacing_.Step(PageLinesRemaining_);
    return true;
  }
  // The page is counted in lines, so a part of a line would upset the end-of-page tests. With
  // lines of 2480 bytes, 4960 bytes are two lines and 5000 are refused.
  if (lineSize == 0 || bytes % lineSize != 0) {
    DebugPrint(1, "CBR4::ReadScan AP do not request lines in integer");
    SetLastStatus(status::kBadParameter);
    return false;
  }
  const uint32_t lines = bytes / lineSize;
  DebugPrintf(2, "CBR4::ReadScan AP need %i bytes (%i lines)", static_cast<int>(bytes),
              static_cast<int>(lines));
  if (PageLinesRemaining_ == 0 && lines != 0) {
    // The application reads on past the page: the next page continues the read.
    if (!StopScan()) {
      SetLastStatus(status::kBadParameter);
      return false;
    }
    DebugPrint(1, "KX740 re-readScan");
    if (!StartScan()) return false;
    // StartScan has set PageLinesRemaining_ to a full page and ReadOffset_ to 0, so the same
    // request now reads from the top of the next page.
    return ReadScan(status, buffer, bytes);
  }
  // A request may not run across the page's end: with 10 lines left, 16 are refused and not cut to
  // 10.
  if (lines > PageLinesRemaining_) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  if (!JobRunning_) {
    SetLastStatus(status::kCallSequence);
    return false;
  }
  if (status != nullptr) *status = 0;
  return ReadBatch(buffer, bytes, lines);
}

// Tries to read first and waits only if the bytes are not there yet. An error of the thread comes
// before the data: once it has failed, even bytes already in the ring are no longer handed out.
bool CBSR4Scan::ReadBatch(BYTE* buffer, DWORD bytes, uint32_t lines) {
  ThreadEndCheck();
  if (ThreadFailed()) {
    SetLastStatus(ThreadError());
    return false;
  }
  if (!WaitReaderReady()) return false;
  PageBuffer* page = ring_.With([&] { return ReaderPage_->buffer.get(); });
  // The byte count the page must reach for this request. At offset 4960, a read of 2480 bytes has
  // to wait until 7440 are written.
  const uint64_t wanted = ReadOffset_ + bytes;
  while (bytes != 0 && !page->ReadAt(buffer, bytes, ReadOffset_)) {
    // Any other code is a failure of the page buffer itself, which waiting would not cure.
    if (page->ErrorCode() != kBeyondData) {
      SetLastStatus(page->ErrorCode());
      return false;
    }
    // Not written that far yet: wait for the batch thread's next write.
    bool complete = false;
    const bool written = ring_.Wait(
        [&] {
          complete = ReaderPage_->complete;
          return complete || ReaderPage_->written >= wanted;
        },
        [&] { return param_.done.load() || ThreadFailed(); });
    if (!written) {
      SetLastStatus(ThreadError());
      return false;
    }
    // The page is complete and still shorter than the request, so no further write will come and
    // another wait would be in vain.
    if (complete && ring_.With([&] { return ReaderPage_->written < wanted; })) {
      SetLastStatus(kBeyondData);
      return false;
    }
  }
  // Both move only after a successful read, so a failed one can be repeated at the same place.
  PageLinesRemaining_ -= lines;
  ReadOffset_ += bytes;
  pacing_.Step(PageLinesRemaining_);
  return true;
}

bool CBSR4Scan::ReadScanEx(ReadScanExParam* p) {
  if (!BatchActive()) return CR4Scanner::ReadScanEx(p);
  if (p == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  BYTE flag = 0;
  if (!ReadScan(&flag, p->pBuffer, p->dwRequestBytes)) {
    DebugPrint(2, "CBR4::ReadScanEx return false ~ *^^*");
    return false;
  }
  const uint32_t lineSize = engine::LineBytes(ap_);
  const uint32_t lines = p->dwRequestBytes / lineSize;
  // The record can be gone here: a read that ran on into the next page may have ended the job and
  // gone on without batch.
  const uint32_t pad = ReaderPage_ != nullptr ? ring_.With([&] { return ReaderPage_->padLines; }) : 0;
  const uint32_t remaining = PageLinesRemaining_;
  // Pad lines lie at the page's end, and `remaining` is already counted after this read. Take 20
  // lines read and a pad of 30: with 50 remaining all 20 are image, with 20 remaining 20 + 20 - 30
  // = 10 are, and with 5 remaining none are, since 25 is less than 30.
  if (remaining >= pad) {
    p->dwEffectiveLines = lines;
  } else if (remaining + lines < pad) {
    p->dwEffectiveLines = 0;
  } else {
    p->dwEffectiveLines = remaining + lines - pad;
  }
  p->dwEffectiveBytes = p->dwEffectiveLines * lineSize;
  pacing_.Step(PageLinesRemaining_);
  DebugPrint(2, "CBR4::ReadScanEX return ");
  DebugPrintf(2, "  dwRequestBytes=%i", static_cast<int>(p->dwRequestBytes));
  DebugPrintf(2, "  dwEffectiveBytes=%i", static_cast<int>(p->dwEffectiveBytes));
  DebugPrintf(2, "  dwEffectiveLines=%i", static_cast<int>(p->dwEffectiveLines));
  return true;
}

// During a job the answer is the status stored in the reader's record, not the feeder's present
// state: the thread may be several pages ahead, with the feeder already empty while pages are
// still unread.
bool CBSR4Scan::GetADFStatus(BYTE* status) {
  if (!BatchActive()) return MediaCheck(status);
  if (status == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  ThreadEndCheck();
  if (!WaitReaderReady()) return false;
  *status = ring_.With([&] { return ReaderPage_->paperStatus; });
  DebugPrint(1, (*status & 1) ? "MADFstatus has paper" : "MADFstatus No paper");
  return true;
}

bool CBSR4Scan::GetEOPStatus() {
  if (!BatchActive()) return CR4Scanner::GetEOPStatus();
  if (!WaitReaderReady()) return false;
  // The page has ended once nothing but padding is left. With 30 pad lines, 31 lines to go give
  // false and 30 give true.
  const bool eop = PageLinesRemaining_ <= ring_.With([&] { return ReaderPage_->padLines; });
  DebugPrint(1, eop ? "BS:EOPStatus in EOP" : "BS:EOPStatus not in EOP");
  return eop;
}

bool CBSR4Scan::TuneScanLength(WORD direction, WORD lines, BYTE byPortion) {
  if (byPortion > 1) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // Kept as well as sent: StartBatchJob copies both portions to the batch thread, which sends them
  // before each page.
  TuneDirection_[byPortion] = direction;
  TuneLines_[byPortion] = lines;
  return CR4Scanner::TuneScanLength(direction, lines, byPortion);
}

bool CBSR4Scan::SwitchStrip(WORD qualifier) {
  // Reported as done without touching the scanner, which the batch thread is driving.
  if (BatchActive()) return true;
  return CR4Scanner::SwitchStrip(qualifier);
}

// During a batch job the scanner is left alone and the cancel is only noted. The job ends when the
// application calls StopScan, which sees CancelPending_ and goes through StopBatchCancel.
bool CBSR4Scan::DoCancel() {
  pacing_.Interrupt();
  if (!BatchActive()) CR4Scanner::DoCancel();
  CancelPending_ = true;
  return true;
}

// Returns once the thread is waiting for the reader, or has ended. The pages are counted inside
// the wait's condition, so the number belongs to the same moment as the answer. It needs another
// thread than the reader's to go on reading.
uint32_t CBSR4Scan::WaitUntilRingFull() {
  uint32_t scanned = 0;
  auto full = [&] {
    scanned = 0;
    BatchPage* first = ring_.FirstLocked();
    BatchPage* r = first;
    while (r != nullptr) {
      // Leaves out a front page still being scanned, which is ready but not complete, and the end
      // record, which holds no page.
      if (r->ready && r->complete && !r->endOfJob) ++scanned;
      r = r->next;
      // The records form a circle, so coming back to the first one ends the walk.
      if (r == first) break;
    }
    return param_.waitingForReader;
  };
  ring_.Wait(full, [&] { return param_.done.load() || param_.error.load() || !JobRunning_; });
  return scanned;
}

void CBSR4Scan::LogRing(bool withFlags) {
  if (!LogEnabled(1)) return;
  ring_.With([&] {
    BatchPage* first = ring_.FirstLocked();
    if (first == nullptr) return;
    int i = 0;
    BatchPage* r = first;
    do {
      if (withFlags) {
        DebugPrintf(1, "*AL(%i) @ %X Free:%i Ready: %i", i, Address(r), r->free, r->ready);
      } else {
        DebugPrintf(1, "*(%i) @ %X", i, Address(r));
      }
      r = r->next;
      ++i;
    } while (r != first && r != nullptr);
  });
}

// Without a job this is the base class's stop. In a job it moves on to the next page, unless a
// cancel is pending or the thread has failed; then the whole job is taken down.
bool CBSR4Scan::StopScan() {
  if (!JobRunning_) return CR4Scanner::StopScan();
  if (!CancelPending_ && !ThreadFailed()) return StopBatchPage();
  return StopBatchCancel();
}

// Hands the record just read back to the writer and steps to the next one. True means that another
// page is ready or that the job came to its normal end, in which case it has already been cleaned
// up.
bool CBSR4Scan::StopBatchPage() {
  ++ReaderPageNo_;
  LogRing(false);
  // Clearing ready and setting free in one step passes the record to the writer. In delay mode
  // `next` is this same record, so ready must be 0 before the wait below, or the old page would be
  // taken for the new one.
  BatchPage* next = ring_.With([&] {
    BatchPage* page = ReaderPage_;
    page->paperStatus = 0;
    page->ready = 0;
    page->free = 1;
    return page->next;
  });
  DebugPrintf(1, "__Stopscan current pos=%X  next=%X", Address(ReaderPage_), Address(next));
  const bool ready = ring_.Wait([&] { return next->ready != 0; }, [&] { return !ThreadEndCheck(); });
  if (!ready) {
    // The batch thread ended without another page.
    const uint32_t code = ThreadFailed() ? ThreadError() : status::kSystem;
    EndJob();
    SetLastStatus(code);
    return false;
  }
  ReaderPage_ = next;
  const auto [paper, endOfJob] =
      ring_.With([&] { return std::pair<uint8_t, uint8_t>(next->paperStatus, next->endOfJob); });
  DebugPrintf(1, "BSR4Scan: End of scan next ctrl @ %X ADFStatus=%i", Address(next), paper);
  // A page follows only if there is paper and no end mark. An empty feeder fails the first test; a
  // reached page limit fails the second even with paper left.
  if ((paper & 1) && !endOfJob) return true;

  ring_.Wait([&] { return param_.done.load() || param_.error.load(); }, {});
  ThreadEndCheck();
  EndJob();
  DebugPrintf(1, "BSR4Scan: End of scan REAL END & FreeBuffers Total scan page = %i",
              static_cast<int>(ReaderPageNo_));
  return true;
}

// Ends a job early. An error the thread had before this call does not make the stop fail; one that
// turns up while stopping does, and its code becomes the last status.
bool CBSR4Scan::StopBatchCancel() {
  const bool failedBefore = ThreadFailed();
  DebugPrint(1, "BSR4Scan: StopScan cancel scan");
  if (failedBefore) DebugPrint(1, "BSRM51: Do Error Cancel");
  // Cancel is set and the record freed together, so a writer waiting for this record is let go and
  // finds the cancel on its next turn.
  ring_.With([&] {
    param_.cancel = true;
    if (ReaderPage_ != nullptr) {
      ReaderPage_->paperStatus = 0;
      ReaderPage_->ready = 0;
      ReaderPage_->free = 1;
    }
  });
  ring_.Wait([&] { return param_.done.load() || param_.error.load(); }, {});
  ThreadEndCheck();
  const bool failed = ThreadFailed();
  // Taken before EndJob and set after it, so that the clean-up cannot replace the code the
  // application is to see.
  const uint32_t code = ThreadError();
  EndJob();
  DebugPrintf(1, "BSR4Scan: End of scan by user cancel REAL END & FreeBuffers Total scan page = %i",
              static_cast<int>(ReaderPageNo_));
  if (failedBefore) return true;
  if (failed) SetLastStatus(code);
  return !failed;
}

// Returns to the state before a job. The thread is joined before the ring goes, because it writes
// into the buffers. The cleared ParameterResult_ makes the next StartScan send the parameters
// again. BatchScanActive falls last, when nothing of the job is left to drive the scanner.
void CBSR4Scan::EndJob() {
  if (thread_.joinable()) thread_.join();
  ring_.Release();
  ReaderPage_ = nullptr;
  JobRunning_ = false;
  BatchEnabled_ = false;
  BatchStarted_ = false;
  std::fill(std::begin(GammaSent_), std::end(GammaSent_), false);
  ParameterResult_ = false;
  Shared().BatchScanActive.store(0);
}

}  // namespace trx9
