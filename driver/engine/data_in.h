// SPDX-License-Identifier: MIT
// The DATAIN stage: reads one block of image data per call from the scanner, recognises the
// end of the paper, pads the rest of the page, and records how many lines at the end of the
// page are padding. The only stage that talks to the device during a page.
//
// Thread-bound: its parameters are used by the DATAIN thread (or, single-threaded, by
// ReadScan on the caller's thread) while a page runs, and by the caller's thread only while
// the stage is idle (configuration, the per-page reset, padding values). The padding-line
// counts are atomics: ReadScanEx and GetEOPStatus read them while the page runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/scan_setup.h"
#include "platform/event.h"
#include "transport/io_interface.h"

namespace trx9::engine {

struct ThreadParam;

struct DataInParams {
  bool EopSeen = false;
  bool SinglePass = false;    // both sides of a duplex page come in one transfer, by turns
  bool SingleStream = false;  // each device line pair holds a front and a rear line
  uint8_t PadFront[3] = {};
  uint8_t PadRear[3] = {};
  std::atomic<uint32_t> FrontMissingLines{0};  // device lines of the front that did not arrive
  std::atomic<uint32_t> RearMissingLines{0};
  std::atomic<uint32_t> FrontPadLines{0};  // the same in the caller's lines
  std::atomic<uint32_t> RearPadLines{0};
  uint32_t TopDroppedLines = 0;  // lines the filters drop at the top of the page
  platform::Event* IoGate = nullptr;
  // The rear page's memory when the rear side needs no filter step: the rear lines are read
  // straight into the page (REAR_WRITEFILE only publishes them), null otherwise.
  uint8_t* RearDirect = nullptr;
  // Single-threaded only, for one turn: the caller's buffer that takes this turn's front
  // lines instead of the slot (set by Pipeline::NextBlock where READSCAN takes DATAIN's output
  // unchanged, the stream is not a single one and the turn fits).
  uint8_t* FrontDirect = nullptr;
  uint32_t CarryBytes = 0;  // the next page's start, kept after an end of page
  uint8_t* CarryBuffer = nullptr;
  CIOInterface* Transport = nullptr;
  // Device traits and tuning values, fixed for the job.
  DeviceTraits Traits;
  int TranBlock = 0;  // debug value "tranBlock": mark each block's first line
  int Q7Eop = 0;      // debug value "q7eop": mark the end of the paper instead of padding

  void ResetPage() {
    EopSeen = false;
    FrontMissingLines = RearMissingLines = FrontPadLines = RearPadLines = 0;
  }
};

// The stage function (contract of pipeline.h): reads slot r.wCurrentSlot.
bool StageDataIn(ThreadParam& r, uint32_t* linesOut);

// Bytes of one device line of r's side, and the lines its next turn reads with `remaining`
// lines left (a block's worth at most; 0 when there is nothing to read). The caller reads
// r.dwRemainingLine once, so that the turn and what it is checked against agree.
uint32_t DataInLineBytes(const ThreadParam& r);
uint32_t DataInTurnLines(const ThreadParam& r, uint32_t remaining);

}  // namespace trx9::engine
