// SPDX-License-Identifier: MIT
// The batch thread: scans page after page into the ring while the feeder has paper, and
// chooses the next record to fill.
#include <algorithm>
#include <new>
#include <vector>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "protocol/inquiry.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {

// INQUIRY byte 50 bit 2: the scanner keeps the gamma tables across the pages of a job.
constexpr protocol::Capability kKeepsGamma{50, 0x04};
// Transfer size used when there is no current device configuration; BatchThread turns it into
// whole lines.
constexpr uint32_t kDefaultBufferKB = 64;

// Cuts a pointer down to what %X prints. Where pointers are wider than unsigned the upper bits are
// lost, so the value tells records apart in the log and must not be turned back into a pointer.
unsigned Address(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// Ends the job with an error; the callers return right after it. They pass endScannerJob as false
// where they have already called StopScan. LastStatus() is evaluated as an argument, before
// DoCancel and StopScan below can raise a code of their own.
void CBSR4Scan::ThreadFail(uint32_t code, bool endScannerJob) {
  if (code == 0) code = status::kSystem;
  if (endScannerJob) {
    // Leave the scanner released: paper withdrawn, the job's threads and buffers freed.
    CR4Scanner::DoCancel();
    CR4Scanner::StopScan();
  }
  SetLastStatus(code);
  // The reader's waits end on done or error and then fetch the code, so the code is stored first
  // and all three change in one step.
  ring_.With([&] {
    param_.errorCode = code;
    param_.error = true;
    param_.done = true;
  });
}

bool CBSR4Scan::SendGammaAgain() {
  const ScanParameter& ap = param_.ap;
  const int f = ap.ColorFilter;
  // Up to grey mode, a filter of 1 to 3 needs that colour's table alone: ColorFilter 2 runs the
  // loop once with c = 2 and sends gammaTables[1]. ColorFilter 0, or a colour mode, sends tables
  // 1, 2 and 3.
  const bool single = ap.ScanMode <= TRX9_MODE_GREY && f >= 1 && f <= 3;
  for (int c = single ? f : 1; c <= (single ? f : 3); ++c) {
    // The base call is needed here: this class's own SetGammaTable drops the table while a job
    // runs.
    if (!CR4Scanner::SetGammaTable(state_.gammaTables[c - 1], static_cast<BYTE>(c), 256)) return false;
  }
  return true;
}

// Blocks until the reader frees the record; false means the job was cancelled first. The flag
// raised around the wait is what WaitUntilRingFull looks for.
bool CBSR4Scan::ThreadWait(BatchPage* record) {
  ring_.With([&] { param_.waitingForReader = true; });
  const bool freed = ring_.Wait([&] { return record->free != 0; }, [&] { return param_.cancel.load(); });
  ring_.With([&] { param_.waitingForReader = false; });
  return freed;
}

// Finds the record to use behind `after`: the next one if it is free, else a new one while the
// ring may grow, else the next one once the reader frees it. Null means that wait was cancelled.
BatchPage* CBSR4Scan::ChooseFree(BatchPage* after, bool nextNext) {
  BatchPage* n = ring_.With([&] { return after->next; });
  if (ring_.With([&] { return n->free != 0; })) {
    DebugPrint(1, nextNext ? "____Next Next buffer is free we can use old buffer"
                           : "____Next buffer is free we can use old buffer");
    return n;
  }
  bool wait = true;
  // With 3 records, a limit of 4 and a next record still unread, the first call from
  // ThreadGoNextBuffer adds the fourth record; the second call finds the limit reached and waits
  // for the reader.
  if (ring_.Count() >= param_.maxBuffers) {
    DebugPrint(
        1, nextNext ? "____Next Next : Exceed the max buffer count." : "____Exceed the max buffer count.");
  } else {
    uint32_t error = 0;
    // A failed allocation does not end the job: the error code is dropped and the thread waits for
    // an existing record instead.
    std::unique_ptr<PageBuffer> buffer = NewPageBuffer(param_.ap, &error);
    if (buffer) {
      BatchPage* added = ring_.Insert(after, std::move(buffer));
      DebugPrintf(1, "___Allocate New buffer , Count=%i", static_cast<int>(ring_.Count()));
      return added;
    }
    DebugPrint(1, nextNext ? "____Next Next Buffer : Can not create next next buffer. we use old buffer"
                           : "___Use Old for we can not create new buffer.");
  }
  if (wait) {
    DebugPrint(1, nextNext ? "___NextNext : We wait next to free and no create new."
                           : "___We wait next to free and no create new.");
    if (!ThreadWait(n)) return nullptr;
    DebugPrintf(1, "___Use old buffer , Count=%i", static_cast<int>(ring_.Count()));
  }
  return n;
}

bool CBSR4Scan::ThreadGoNextBuffer() {
  BatchPage* w = param_.writer;
  if (param_.delayMode) {
    DebugPrint(1, "CBSR4Scan::ThreadGoNextBuffer wait one block to free");
    // Delay mode has a single record, so the writer stays where it is and the next page cannot
    // start before the reader has given this one back.
    const bool freed = ring_.Wait([&] { return w->free != 0; },
                                  [&] { return param_.cancel.load() || state_.CancelRequested.load(); });
    if (!freed) {
      DebugPrint(1,
                 "CBSR4Scan::ThreadGoNextBuffer detect do cancel return (no scan anymore -- no need wait)");
    }
    DebugPrint(1, "CBSR4Scan::ThreadGoNextBuffer wait OK");
    return true;
  }
  BatchPage* c = ChooseFree(w, false);
  // A cancel while waiting: the loop's next turn ends the thread.
  if (c == nullptr) return true;
  // One more free record beyond the one filled next, so the reader never waits on the writer's turn.
  if (ChooseFree(c, true) == nullptr) return true;
  if (LogEnabled(1)) {
    LogRing(true);
    DebugPrintf(1, "Let it use %X", Address(c));
  }
  param_.writer = c;
  return true;
}

// The producer side of the ring: each turn fills the writer's record with one side, then moves on.
// Every exit sets done, directly or through ThreadFail, because StopBatchPage and StopBatchCancel
// wait for done or error with no other way out.
void CBSR4Scan::BatchThread() {
  // The codes the thread's base operations raise stay the thread's; ThreadFail hands the
  // one that ends the job to the reader through the thread's record.
  OwnStatus own;
  BatchThreadParam& t = param_;
  const uint32_t lineSize = engine::LineBytes(t.ap);
  const DeviceConfig* row = CurrentDeviceConfig();
  const uint64_t bufferBytes = uint64_t{row != nullptr ? row->BufferSizeKB : kDefaultBufferKB} * 1024;
  // Whole lines per transfer, at least one and at most a page. 64 KB with lines of 2480 bytes
  // gives 65536 / 2480 = 26 lines; a 20-line page lowers that to 20, and a line longer than the
  // buffer raises 0 to 1. The inner max keeps the upper bound from falling below the lower, which
  // std::clamp does not allow.
  const uint32_t chunkLines = static_cast<uint32_t>(std::clamp<uint64_t>(
      lineSize != 0 ? bufferBytes / lineSize : 1, 1, std::max<uint32_t>(t.ap.LineNum, 1)));
  std::vector<uint8_t> transfer;
  try {
    transfer.resize(size_t{chunkLines} * lineSize);
  } catch (const std::bad_alloc&) {
    ThreadFail(status::kOutOfMemory, true);
    return;
  }
  bool endJob = false;
  DebugPrint(1, "[BST] --> GetADFStatus in Entry");
  uint8_t paper = 0;
  // Checked once before the loop and then at the end of each turn, so at the loop's top `paper`
  // describes the page about to be scanned.
  if (!CR4Scanner::MediaCheck(&paper)) {
    DebugPrint(1, "[BST] --> GetADFStatus error");
    ThreadFail(LastStatus(), true);
    return;
  }
  for (;;) {
    if (t.cancel) {
      DebugPrint(1, "[BST] --> Exit thread for user cancel (issue DoCancel and stopscan)");
      // The scanner is released before done is set, because the reader may drive it itself as soon
      // as it has seen done and joined the thread.
      CR4Scanner::DoCancel();
      CR4Scanner::StopScan();
      ring_.With([&] { t.done = true; });
      return;
    }
    BatchPage* w = t.writer;
    // StartScan and GetADFStatus answer from this stored status, so it has to be in the record
    // before ready is set.
    PageBuffer* page = ring_.With([&] {
      w->paperStatus = paper;
      return w->buffer.get();
    });
    if (!page->Prepare(t.ap)) {
      DebugPrintf(1, "[BST] --> Prepare buffer fail %i", static_cast<int>(page->ErrorCode()));
      ThreadFail(page->ErrorCode(), true);
      return;
    }
    // The end of a job is a record without an image. When the page limit ends the job, bit 0 of
    // `paper` may still be set, which is why endOfJob is stored as well and StopBatchPage tests
    // both.
    if (!(paper & 1) || endJob) {
      DebugPrint(1, !(paper & 1) ? "[BST] --> -->NoPaper" : "[BST] --> --> EndJob");
      ring_.With([&] {
        w->endOfJob = 1;
        w->free = 0;
        w->ready = 1;
        t.done = true;
      });
      return;
    }
    DebugPrint(1, "[BST] --> -->HasPaper");
    // pagesDone counts sides. In duplex 0 is the first sheet's front, 1 its rear and 2 the next
    // front, so odd numbers are rears.
    const bool rear = t.ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX && t.pagesDone % 2 == 1;
    // Records are reused: the old byte count and complete mark must go in the same step that sets
    // ready, or the reader would take the last page's figures for this one's.
    ring_.With([&] {
      w->free = 0;
      w->endOfJob = 0;
      w->written = 0;
      w->complete = false;
      w->padLines = 0;
      // A front or simplex page may be read while it is scanned; a rear page once it is in.
      w->ready = rear ? 0 : 1;
    });

    DebugPrint(1, "[BST] --> TuneScanLength");
    for (BYTE portion = 0; portion < 2; ++portion) {
      CR4Scanner::TuneScanLength(t.tuneDirection[portion], t.tuneLines[portion], portion);
    }
    // The first page uses what was sent before the job. Later pages get the window and the gamma
    // tables again unless the scanner's INQUIRY data says it keeps them.
    if (t.pagesDone > 0) {
      bool ok = true;
      if (!protocol::HasCapability(Inquiry(), protocol::capability::kKeepsWindow)) {
        // The call takes a non-const pointer, so it gets a copy: lineSize and chunkLines were
        // worked out from t.ap, which has to stay as it is for the whole job.
        ScanParameter again = t.ap;
        ok = CR4Scanner::SetScanParameter(&again);
      }
      if (ok && !protocol::HasCapability(Inquiry(), kKeepsGamma)) ok = SendGammaAgain();
      if (!ok) {
        DebugPrint(1, "[BST] --> parameters of the next page fail");
        ThreadFail(LastStatus(), true);
        return;
      }
    }

    DebugPrint(1, "[BST] --> StartScan(new Page)");
    DebugPrintf(1, "[BST] --> Start scan Page %i Control @ %X", static_cast<int>(t.pagesDone), Address(w));
    if (!CR4Scanner::StartScan()) {
      DebugPrint(1, "[BST] --> StartScan fail");
      ThreadFail(LastStatus(), true);
      return;
    }

    if (rear) {
      const uint16_t pad = static_cast<uint16_t>(engine_->RearPadLines());
      DebugPrint(1, "[BST] --> Rear page Readscan [Swap buffer by secret protocol]");
      // The exchange takes the pointer by reference and may leave another buffer, or none, in it,
      // so `page` must not be used afterwards. The record has no buffer meanwhile, but its ready
      // is still 0 and the reader keeps waiting.
      std::unique_ptr<PageBuffer> mine = ring_.With([&] { return std::move(w->buffer); });
      const bool exchanged = CR4Scanner::ExchangeRearPage(mine);
      const uint64_t end = mine ? mine->End() : 0;
      ring_.With([&] {
        w->buffer = std::move(mine);
        w->padLines = pad;
        // A rear page arrives in one piece, so its byte count, complete and ready are set
        // together. After a failure the record stays unready and ThreadFail ends the reader's
        // wait.
        if (exchanged) {
          w->written = end;
          w->complete = true;
          w->ready = 1;
        }
      });
      if (!exchanged) {
        DebugPrint(1, "[BST] --> ReadScan fail(rear)");
        ThreadFail(LastStatus(), true);
        return;
      }
    } else {
      uint64_t offset = 0;
      // 100 lines with chunkLines 26 are read as 26, 26, 26 and 22. Cancel is tested before each
      // of these reads.
      for (uint32_t left = t.ap.LineNum; left > 0;) {
        if (t.cancel) {
          DebugPrint(1, "[BST] --> Exit thread for user cancel(in scanning)");
          CR4Scanner::DoCancel();
          const bool stopped = CR4Scanner::StopScan();
          const uint32_t code = LastStatus();
          ring_.With([&] {
            // A cancel that stops the scanner properly is no error. Only a failed StopScan sets
            // error, which StopBatchCancel then returns to the application.
            if (!stopped) {
              t.errorCode = code != 0 ? code : status::kSystem;
              t.error = true;
            }
            t.done = true;
          });
          return;
        }
        const uint32_t n = std::min(chunkLines, left);
        uint8_t flag = 0;
        if (!CR4Scanner::ReadScan(&flag, transfer.data(), n * lineSize)) {
          // Saved before StopScan, which may put its own code in place of the one that explains
          // the failure.
          const uint32_t code = LastStatus();
          DebugPrint(1, "[BST] --> ReadScan fail(front),call stopscan");
          if (!CR4Scanner::StopScan()) DebugPrint(1, "[BST] --> call stopscan fail");
          ThreadFail(code, false);
          return;
        }
        const uint16_t pad = static_cast<uint16_t>(engine_->FrontPadLines());
        // Stored before `written` grows, so a reader that sees the new bytes also sees the pad
        // count that goes with them.
        ring_.With([&] { w->padLines = pad; });
        DebugPrintf(3, "[BST] --> front page EOP @ %i line", pad);
        if (!page->WriteAt(transfer.data(), uint64_t{n} * lineSize, offset)) {
          DebugPrint(1, "[BST] --> WriteBuffer fail");
          ThreadFail(page->ErrorCode(), true);
          return;
        }
        offset += uint64_t{n} * lineSize;
        left -= n;
        // Advanced only after WriteAt has stored the bytes; ReadBatch waits on these two fields.
        ring_.With([&] {
          w->written = offset;
          w->complete = left == 0;
        });
      }
    }

    DebugPrint(1, "[BST] --> StopScan");
    ++t.pagesDone;
    DebugPrintf(1, "[BST] --> MaxPages=%i  Current Page=%i", static_cast<int>(t.maxPages),
                static_cast<int>(t.pagesDone));
    // A limit of 0 means none. With maxPages 2, the second side sets endJob and the next turn
    // writes the end record instead of scanning.
    if (t.maxPages != 0 && t.maxPages == t.pagesDone) endJob = true;
    if (!CR4Scanner::StopScan()) {
      ThreadFail(LastStatus(), false);
      return;
    }
    DebugPrint(1, "[BST] --> GetADFStatus in End of one page's scan");
    if (!CR4Scanner::MediaCheck(&paper)) {
      DebugPrint(1, "[BST] --> GetADFStatus error");
      ThreadFail(LastStatus(), true);
      return;
    }
    DebugPrint(1, "[BST] --> Request Next Buffer");
    if (!ThreadGoNextBuffer()) {
      ThreadFail(LastStatus(), true);
      return;
    }
    DebugPrintf(1, "[BST] --> Use buffer @ %X", Address(t.writer));
  }
}

}  // namespace trx9
