// SPDX-License-Identifier: MIT
// CBSR4Scan: the scanner InitializeDriver creates. In a batch job (a multi-page feeder job
// with memory for at least four pages) a batch thread drives the scanner page after page
// into a ring of page buffers while the application's StartScan, ReadScan, GetADFStatus and
// StopScan are answered from the ring; outside a batch job it behaves as CR4Scanner.
//
// Thread-bound to the application's thread (one guarded call at a time), except DoCancel,
// which may come from any thread. During a batch job only the batch thread calls the base
// class's scan and device operations; the two threads meet in the ring (its own mutex), the
// page buffers (their own locks) and the atomics of BatchThreadParam. Stopping the batch
// thread: cancel request, join, release the ring, clear BatchScanActive.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "api/r4_scanner.h"
#include "batch/batch_memory.h"
#include "batch/batch_ring.h"
#include "batch/pacing.h"

namespace trx9 {

// What the batch thread gets: its own copy of the job's parameters and the flags both
// sides read.
struct BatchThreadParam {
  ScanParameter ap = {};
  BatchPage* writer = nullptr;  // the batch thread's record
  uint32_t pagesDone = 0;       // batch thread only
  uint32_t maxPages = 0;        // byPagesThisJob; 0 = no limit
  uint32_t maxBuffers = 0;      // MaxBuffers of the job
  bool delayMode = false;
  uint16_t tuneDirection[2] = {};  // TuneScanLength's last arguments, replayed per page
  uint16_t tuneLines[2] = {};
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  std::atomic<bool> error{false};
  std::atomic<uint32_t> errorCode{0};  // the status the thread failed with
  bool waitingForReader = false;       // guarded by the ring's mutex
};

class CBSR4Scan : public CR4Scanner {
 public:
  // The memory figures come from the machine unless given (tests force small ones).
  CBSR4Scan();
  explicit CBSR4Scan(const BatchMemory& memory);
  ~CBSR4Scan() override;

  bool SetGammaTable(BYTE* table, BYTE color, DWORD length) override;
  bool SetScanParameter(ScanParameter* parameter) override;
  bool StopScan() override;
  bool ReadScan(BYTE* status, BYTE* buffer, DWORD bytes) override;
  bool StartScan() override;
  bool DoCancel() override;
  bool GetEOPStatus() override;

  // Reached directly by the exports.
  bool ReadScanEx(ReadScanExParam* parameter);
  bool GetADFStatus(BYTE* status);
  bool TuneScanLength(WORD direction, WORD lines, BYTE byPortion) override;
  bool SwitchStrip(WORD qualifier) override;

  // For tests and the log.
  bool BatchEnabled() const { return BatchEnabled_; }
  bool BatchActive() const;
  uint64_t MemoryBudget() const { return MemoryBudget_; }
  uint32_t MaxBuffers() const { return MaxBuffers_; }
  uint32_t BufferCount() const { return ring_.Count(); }
  const TransferPacing& Pacing() const { return pacing_; }
  // Waits until the batch thread waits for the reader to free a record (the ring is full),
  // or has ended; answers the pages scanned completely and not yet released by the reader.
  uint32_t WaitUntilRingFull();

 private:
  bool StartBatchJob();
  bool ReadBatch(BYTE* buffer, DWORD bytes, uint32_t lines);
  bool StopBatchPage();
  bool StopBatchCancel();
  void EndJob();
  // True while the batch thread runs; joins it once it has said it is done.
  bool ThreadEndCheck();
  bool ThreadFailed() const { return param_.error.load(); }
  uint32_t ThreadError() const;
  // Waits for the reader's record to be ready; false when the thread ended without it.
  bool WaitReaderReady();
  std::unique_ptr<PageBuffer> NewPageBuffer(const ScanParameter& p, uint32_t* error) const;
  void InitialisePacing();
  void LogRing(bool withFlags);

  // The batch thread (bsr4_batch_thread.cpp).
  void BatchThread();
  bool ScanOnePage(BatchPage* w, const std::vector<uint8_t>& transfer, uint32_t chunkLines,
                   uint32_t lineSize);
  bool ThreadGoNextBuffer();
  BatchPage* ChooseFree(BatchPage* after, bool nextNext);
  bool ThreadWait(BatchPage* record);
  void ThreadFail(uint32_t code, bool endScannerJob);
  bool SendGammaAgain();

  // Application side (the application's thread; DoCancel reads the atomics).
  std::atomic<bool> BatchEnabled_{false};
  bool DelayMode_ = false;
  std::atomic<bool> BatchStarted_{false};
  std::atomic<bool> JobRunning_{false};
  bool ForceDisabled_ = false;
  std::atomic<bool> CancelPending_{true};
  bool GammaSent_[3] = {};
  bool ParameterResult_ = false;
  ScanParameter ap_ = {};  // the caller's parameters of the job (state_ is the batch thread's in a job)
  bool singlePassDuplex_ = false;
  BatchPage* ReaderPage_ = nullptr;
  uint32_t PageLinesRemaining_ = 0;
  uint32_t ReaderPageNo_ = 0;
  uint64_t ReadOffset_ = 0;
  uint64_t MemoryBudget_ = 0;
  uint64_t pageMemoryLimit_ = 0;
  uint32_t MaxBuffers_ = 4;
  uint16_t TuneDirection_[2] = {};
  uint16_t TuneLines_[2] = {};
  uint32_t JobPageCount_ = 0;
  TransferPacing pacing_;

  // Shared with the batch thread.
  BatchRing ring_;
  BatchThreadParam param_;
  std::thread thread_;
};

}  // namespace trx9
