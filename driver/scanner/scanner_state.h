// SPDX-License-Identifier: MIT
// The scanner object's state, split by who owns it and which thread may touch it. The
// service operations (scanner/) and the scan engine (engine/) work on it; CR4Scanner owns one.
//
//  - DeviceIdentity: the device found at construction. Set by construction and
//    InitialScanner, read-only afterwards. The transport itself has no lock: one user at a
//    time, the caller's thread under the call guard or the data-in stage thread while it holds
//    IoReadyEvent (engine/pipeline.h).
//  - JobConfig: the job's parameters and everything derived from them. Written only by
//    SetScanParameter on the caller's thread; the pipeline takes copies of what it needs
//    when it is configured, so stage threads never read it.
//  - PageCycleState: the page cycle and the service operations' state. The caller's thread
//    only, under the call guard; the line counters are atomics because GetEOPStatus may
//    come from a second thread.
//  - ScanRuntime: what other threads touch: DoCancel's flag (any thread) and the two events
//    shared with the pipeline threads. Thread-safe members only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/event.h"
#include "transport/io_interface.h"
#include "trx9driver.h"

namespace trx9 {

class PageBuffer;

struct DeviceIdentity {
  std::unique_ptr<CIOInterface> io;
  const uint8_t* inquiry = nullptr;  // 96 bytes, owned by the scanner object
  int32_t debugLevel = 1;            // the scanner's own level (1 when the registry has none)
  bool optionSeamOn = false;

  // The option bits of the current device row (0 without one).
  uint32_t Options() const;
};

struct JobConfig {
  ScanParameter ap = {};  // the application's parameters, as given
  ScanParameter fw = {};  // the device's copy, as the window carries it
  bool multiThreadEnabled = false;
  uint8_t lineDiffAmount = 0;  // lines between a single-stream sensor's colour rows
  double sensorOffset = 0;     // inches the rear sensor leads the front one (-0.5 or 0)
  int32_t frontLeftCut = 0, frontRightCut = 0, rearLeftCut = 0, rearRightCut = 0;  // pixels
  uint8_t pixelBound = 1;         // alignment unit of dev.PixelNum
  bool singlePassDuplex = false;  // IsSinglePassDuplex for this job
};

// An 8-bit tone table goes out inverted for line art and halftone and as given for the
// other modes; a 16-bit one the caller sends itself goes out as given whatever the mode.
enum class GammaShape : uint8_t { kAsGiven, kBilevel, kTonal };
inline GammaShape GammaShapeFor(uint8_t scanMode) {
  return scanMode <= 1 ? GammaShape::kBilevel : GammaShape::kTonal;
}

struct PageCycleState {
  bool Stopped = true;
  bool ParametersSet = false;
  bool RearPageInMemory = false;
  std::atomic<bool> ScanFromMemory{false};  // GetEOPStatus reads it from any thread
  bool BackgroundRead = false;
  uint32_t PageCount = 0;  // sides acquired in this job

  ColorMatrix colorMatrix[2] = {};
  bool colorMatrixSent = false;
  bool gammaMarks[3] = {};           // the table of that colour is in the scanner
  GammaShape gammaShapes[3] = {};    // how the table in the scanner was shaped when it was sent
  uint8_t gammaTables[3][256] = {};  // the last table the caller set per colour
  std::vector<uint8_t> BackgroundRaster;
  uint8_t PaddingFront[3] = {};  // what lines after the end of the paper hold, per colour
  uint8_t PaddingRear[3] = {};

  std::atomic<uint32_t> LinesBuffered{0};         // of the current output block
  std::atomic<uint32_t> LinesRemaining{0};        // of the page, not yet taken from the pipeline
  std::atomic<uint32_t> MemoryLinesRemaining{0};  // of the stored rear page
  const uint8_t* ReadCursor = nullptr;

  std::unique_ptr<PageBuffer> RearPageBuffer;
};

struct ScanRuntime {
  std::atomic<bool> CancelRequested{false};
  std::unique_ptr<platform::Event> RearDataReadyEvent;  // manual-reset: the rear page is stored
  std::unique_ptr<platform::Event> IoReadyEvent;        // auto-reset: the device gate
};

struct ScannerState : DeviceIdentity, JobConfig, PageCycleState, ScanRuntime {
  ScannerState();
  ~ScannerState();
};

}  // namespace trx9
