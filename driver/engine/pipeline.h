// SPDX-License-Identifier: MIT
// The image pipeline between the device and the caller's ReadScan: DATAIN reads blocks from
// the scanner, DUPLEXUNPACK separates the sides of a single-stream duplex scanner, FILTER and
// FILTER_REAR turn the scanner's image into the caller's, REAR_WRITEFILE stores the rear side
// of a single-pass duplex page, and READSCAN is the caller's ReadScan.
//
// Ownership. The scanner's engine owns one Pipeline for the life of the scanner object. The
// Pipeline owns, for one job, the one allocation that holds every stage buffer, the stage
// records (ThreadParam), the slot table and the stage threads. It borrows the transport, the
// device gate (IoReadyEvent), the rear page buffer and RearDataReadyEvent from the scanner
// state; they outlive every thread it starts.
//
// Threads. Configuration, the per-page reset, thread start and stop, and everything READSCAN
// does run on the caller's thread (one call at a time, under the export guard). In
// multi-threaded mode every enabled stage but READSCAN runs in a thread of its own, from the
// first StartScan of a job to the job's thread stop; single-threaded, ReadScan runs the stages
// itself, one after the other, on slot 0 (DATAIN's front lines straight into the caller's
// buffer where they fit).
//
// Hand-over. Each stage's input has 4 slots (1 single-threaded). A slot's free and ready flags,
// the lines each producer wrote into it, every stage's remaining lines, its current slot and
// its busy mark are guarded by `mutex_`; a stage decides under the lock that it has work, runs
// its stage function on its slot without the lock, and publishes the result under the lock.
// A producer writes only a slot its consumers have freed and a consumer reads only a ready
// slot, so every slot has one writer or one reader at a time and the image bytes themselves
// need no lock. Stages walk the slots 0, 1, 2, 3, 0, ... in the same order, so slot k of a
// consumer holds slot k of its producer.
//
// The device gate. DATAIN holds IoReadyEvent for each device read; the caller's thread holds
// it while StartScan and StopScan send commands. No other lock is ever held while waiting for
// the gate, and the pipeline lock is never held while a stage function runs, so nothing nests.
//
// Stopping. At the end of a page (EndPage) the ready flags are cleared, DATAIN is told it has
// no lines left, the gate is opened and the caller waits until no stage is busy: the threads
// stay, idle, for the job's next page, and a SetScanParameter between two pages reconfigures
// the records and buffers under them while they are paused (new threads only when the set of
// stages changes or a thread has ended). The job's thread stop is the ordered sequence stop
// (terminate marks, wake-ups, the gate opened), join, drain (the shared stage error code into
// LastStatus), hand back (buffers freed, stages disabled).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/data_in.h"
#include "engine/filter_stage.h"
#include "platform/event.h"
#include "platform/thread_annotations.h"
#include "transport/io_interface.h"
#include "trx9driver.h"

namespace trx9 {
class PageBuffer;
}

namespace trx9::engine {

enum StageId : uint16_t {
  kStageFilter = 0,
  kStageFilterRear = 1,
  kStageDataIn = 2,
  kStageRearWriteFile = 3,
  kStageReadScan = 4,
  kStageDuplexUnpack = 5,
  kNoStage = 0xFF,
};
inline constexpr int kStageCount = 6;
inline constexpr int kSlotCount = 4;

// "FILTER", …, "INVALID!!" for anything else.
const char* StageName(uint16_t id);

// One stage's record. The links, areas, sizes and formats are set by Configure and read by
// the stage's thread; `dwRemainingLine` and the terminate mark are also written by the
// caller's thread at a page's end, hence atomic (their writers hold the pipeline lock).
struct ThreadParam {
  std::condition_variable* phEventList = nullptr;  // the stages' wake-ups, indexed by stage id
  uint32_t dwThreadID = 0;
  uint16_t wID = kNoStage;
  uint16_t wIDPrev = kNoStage;
  uint16_t wIDNext = kNoStage;
  uint16_t wIDNext2 = kNoStage;
  uint8_t (*arFreeStatus)[kSlotCount] = nullptr;   // [consumer][slot], guarded by the pipeline lock
  uint8_t (*arReadyStatus)[kSlotCount] = nullptr;  // [consumer][slot], guarded by the pipeline lock
  uint8_t* pSrc = nullptr;
  uint8_t* pDest = nullptr;
  uint8_t* pDest2 = nullptr;
  std::atomic<uint32_t>* pdwErrorCode = nullptr;
  std::atomic<bool> blIsThreadNeedToTerminate{false};
  bool blDuplex = false;
  bool blEnable = false;
  uint16_t wCurrentSlot = 0;
  uint32_t dwBlockSize = 0;
  std::atomic<uint32_t> dwRemainingLine{0};
  uint32_t (*arOutputLines)[kSlotCount] = nullptr;  // [producer][slot], guarded by the pipeline lock
  uint32_t dwSrcWidth = 0, dwSrcLength = 0;
  uint32_t dwDestWidth = 0, dwDestLength = 0;
  uint8_t bSrcMode = 0, bDestMode = 0;
  uint8_t bSrcBitPerPixel = 0, bDestBitPerPixel = 0;
  void* pProcParam = nullptr;
};

// REAR_WRITEFILE's parameters.
struct RearWriterParam {
  PageBuffer* buffer = nullptr;
  platform::Event* readyEvent = nullptr;
  uint32_t ApRemainThreshold = 0;  // guarded by the pipeline lock; 0 = not in use
  bool inPlace = false;            // DATAIN wrote the lines into the page: only publish them
};

// Everything the pipeline takes from scan setup (InitializeThreadVars' inputs).
struct PipelineSetup {
  ScanParameter ap = {};
  ScanParameter dev = {};
  const uint8_t* inquiry = nullptr;
  DeviceTraits traits;
  uint32_t options = 0;  // the row's option bits, for the log only
  uint32_t bufferSizeKB = 0;
  uint16_t vendorId = 0, productId = 0;
  bool multiThread = false;
  bool singlePassDuplex = false;
  uint8_t lineDiffAmount = 0;
  double sensorOffset = 0;
  int32_t frontLeftCut = 0, frontRightCut = 0, rearLeftCut = 0, rearRightCut = 0;
  int bufferKnob = 0, transLineUnitKnob = 0, tranBlockKnob = 0, q7eopKnob = 0;
  CIOInterface* io = nullptr;
  platform::Event* ioGate = nullptr;
  PageBuffer* rearPage = nullptr;
  platform::Event* rearReady = nullptr;
  uint8_t padFront[3] = {};
  uint8_t padRear[3] = {};
};

class Pipeline {
 public:
  Pipeline();
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // InitializeThreadVars: configures the stages and allocates the buffers. The job's threads
  // stay, paused, when they fit the new stages, and are stopped otherwise. False with
  // LastStatus set (kBadParameter, kOutOfMemory).
  bool Configure(const PipelineSetup& setup);
  bool Configured() const { return image_ != nullptr; }
  bool MultiThreaded() const { return multiThread_; }
  uint32_t BlockSize() const { return blockSize_; }
  uint64_t AllocatedBytes() const { return allocated_; }
  // The buffer allocation with flag FALSE. Threads must be stopped or paused.
  void FreeBuffers();

  // Per-page reset (StartScan). `rearPage` is the scanner's current rear page buffer. False
  // with LastStatus set.
  bool ResetPage(PageBuffer* rearPage);
  // The padding values the data-in stage writes after the end of the paper.
  void SetPadding(const uint8_t front[3], const uint8_t rear[3]);
  bool StartThreads();  // false with LastStatus kSystem
  // Ordered thread stop; false when a stage had failed (its code is in LastStatus).
  bool StopThreads();
  bool ThreadsStarted() const { return threadsStarted_; }

  // READSCAN: the next output block. Single-threaded it runs the stages; multi-threaded it
  // waits for the producer. False with LastStatus set (a stage's code; kDeviceFailure when the
  // pipeline can produce nothing more).
  //
  // `room` is the caller's buffer for the lines it still wants (null when it skips them).
  // Single-threaded, when DATAIN feeds READSCAN unchanged and its whole turn fits, DATAIN
  // reads the front lines straight into it (one copy fewer) and `inPlace` says so.
  struct Block {
    const uint8_t* data = nullptr;
    uint32_t lines = 0;
    bool inPlace = false;
  };
  struct Room {
    uint8_t* data = nullptr;
    uint32_t lines = 0;
    uint32_t lineBytes = 0;
  };
  bool NextBlock(Block* block, Room room);
  // Hands the current READSCAN slot back to its producer (multi-threaded).
  void ReleaseBlock();

  // StopScan.
  bool RearWriterEnabled() const { return params_[kStageRearWriteFile].blEnable; }
  // Lets REAR_WRITEFILE report the rear page complete once it is `lines` from its end.
  void SetRearThreshold(uint32_t lines);
  // Waits until the rear page is stored; false when a stage failed or nothing can arrive.
  bool WaitRearPage();
  // Stops all work and waits until no stage is busy; the gate must not be held by the caller.
  void Pause();
  // The end of a page (the caller holds the gate): ready flags cleared, DATAIN without lines,
  // the gate opened, then the stages drained.
  void EndPage();
  // DATAIN does no more reads in this job.
  void TerminateDataIn();

  uint32_t StageError() const { return errorCode_.load(); }
  const DataInParams& DataIn() const { return dataIn_; }
  // After a second-pass capture the stored rear page has the capture's padding lines.
  void SetRearPadLines(uint32_t lines) { dataIn_.RearPadLines.store(lines); }
  // "ThreadParam[%s]…" lines for the enabled stages and READSCAN (level 3).
  void DumpThreadParams() const;

 private:
  struct Areas;
  bool ConfigureStages(const PipelineSetup& setup, const std::vector<uint8_t>& carried);
  // The running threads can serve the next configuration's page (none has ended).
  bool ThreadsReusable() const;
  // A thread runs for exactly the enabled stages.
  bool ThreadsMatchStages() const;
  // Stops and joins every running thread; the records and buffers stay. False on a stage error.
  bool JoinThreads();
  bool AllocateBuffers(const PipelineSetup& setup);
  // Wake-ups a stage thread owes: one bit per stage, and the idle waiters.
  struct WakeSet {
    uint32_t stages = 0;
    bool idle = false;
  };
  void ThreadFunction(ThreadParam& r);
  // Sends and clears `owed`; with or without the lock (the state it signals is already written).
  void Wake(WakeSet& owed);
  bool RunStage(ThreadParam& r, uint32_t* linesOut);
  bool StageDuplexUnpack(ThreadParam& r, uint32_t* linesOut);
  bool StageRearWrite(ThreadParam& r, uint32_t* linesOut);
  bool RunSingleThreaded();
  // Work is possible for r now (the lock is held).
  bool WorkPossible(const ThreadParam& r) const TRX9_REQUIRES(mutex_);
  // No stage is busy or able to work (the lock is held).
  bool Dry() const TRX9_REQUIRES(mutex_);
  void WaitIdle(platform::MutexLock& lock) TRX9_REQUIRES(mutex_);
  void CheckRearThreshold(ThreadParam& r) TRX9_REQUIRES(mutex_);
  void ClearReadyFlags() TRX9_REQUIRES(mutex_);
  uint16_t ReadScanProducer() const { return params_[kStageReadScan].wIDPrev; }

  mutable platform::Mutex mutex_;
  std::condition_variable wake_[kStageCount];           // per stage; READSCAN's also hears every completion
  std::condition_variable idle_;                        // a stage finished its turn
  bool busy_[kStageCount] TRX9_GUARDED_BY(mutex_) = {};
  bool paused_ TRX9_GUARDED_BY(mutex_) = false;
  bool rearDone_ TRX9_GUARDED_BY(mutex_) = false;
  uint8_t free_[kStageCount][kSlotCount] TRX9_GUARDED_BY(mutex_) = {};
  uint8_t ready_[kStageCount][kSlotCount] TRX9_GUARDED_BY(mutex_) = {};
  uint32_t outputLines_[kStageCount][kSlotCount] TRX9_GUARDED_BY(mutex_) = {};
  std::atomic<uint32_t> errorCode_{0};
  ThreadParam params_[kStageCount];
  std::thread threads_[kStageCount];
  bool threadsStarted_ = false;  // caller's thread only

  // The job's configuration (caller's thread; stage threads read it while they run).
  bool multiThread_ = false;
  bool singlePassDuplex_ = false;
  uint32_t blockSize_ = 0;
  uint64_t allocated_ = 0;
  std::unique_ptr<uint8_t[]> image_;
  CIOInterface* io_ = nullptr;
  platform::Event* ioGate_ = nullptr;
  platform::Event* rearReady_ = nullptr;
  DataInParams dataIn_;
  FilterStage filters_;
  RearWriterParam rearWriter_;
  uint32_t lastDeviceLineBytes_ = 0;  // the carry-over buffer's line format
};

}  // namespace trx9::engine
