// SPDX-License-Identifier: MIT
// The scan engine of CR4Scanner: scan setup (SetScanParameter), the page cycle (StartScan,
// ReadScan, the effective lines of ReadScanEx, GetEOPStatus, StopScan) and the pipeline
// behind it. CR4Scanner owns one and forwards its scan operations here; the batch scanner
// calls these same operations, from its own thread, one call at a time.
//
// Thread-bound to the caller of the scan operations (one call at a time, under the export
// guard or from the batch thread), except GetEOPStatus and the padding-line queries, which
// read atomics and may come from any thread, and DoCancel (the scanner's flag, any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/pipeline.h"
#include "scanner/scanner_state.h"
#include "trx9driver.h"

namespace trx9::engine {

// What the engine asks of the scanner object above it.
struct EngineHooks {
  std::function<bool(uint8_t*)> mediaCheck;  // the scanner's MediaCheck
  std::function<uint8_t()>
      optionMultiThread;  // the option module's answer to code 24; empty when the seam is off
};

class ScanEngine {
 public:
  ScanEngine(ScannerState& state, EngineHooks hooks);
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  // Each answers false with LastStatus set by this call.
  bool SetScanParameter(const ScanParameter& p);
  bool StartScan();
  bool ReadScan(uint8_t* status, uint8_t* buffer, uint32_t bytes);
  bool StopScan();
  // ReadScanEx's count of real lines among the `lines` just read (padding after the end of
  // the paper is not real).
  uint32_t EffectiveLines(uint32_t lines) const;
  bool GetEOPStatus() const;

  // The batch scanner takes the stored rear page without a copy: `page` and the scanner's
  // rear page buffer change places (the scanner keeps `page`, empty or not, for the next
  // rear page). Only while a rear page is being served from memory; kBadParameter otherwise.
  bool ExchangeRearPage(std::unique_ptr<PageBuffer>& page);

  uint32_t FrontPadLines() const { return pipeline_.DataIn().FrontPadLines.load(); }
  uint32_t RearPadLines() const { return pipeline_.DataIn().RearPadLines.load(); }
  const Pipeline& GetPipeline() const { return pipeline_; }

  // Stops the stage threads and frees the buffers (the scanner's destruction).
  void Shutdown();

 private:
  bool SetScanParameterSteps(const ScanParameter& p);
  bool StartFromDevice();
  bool SendGammaTables();
  void MeasurePadding();
  bool CaptureRearPage();
  bool ReleaseAfterFailedStart();

  ScannerState& s_;
  EngineHooks hooks_;
  Pipeline pipeline_;
};

}  // namespace trx9::engine
