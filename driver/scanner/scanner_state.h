// What the service operations of the scanner need of the scanner object: its transport,
// the device's INQUIRY data and the state the operations share. Owned by CR4Scanner;
// used under the call guard (one call at a time), except where a field says otherwise.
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

struct ScannerState {
  std::unique_ptr<CIOInterface> io;
  const uint8_t* inquiry = nullptr;  // 96 bytes, owned by the scanner object
  int32_t debugLevel = 1;

  bool optionSeamOn = false;
  bool multiThreadEnabled = false;
  bool RearPageInMemory = false;
  bool ScanFromMemory = false;
  bool Stopped = true;
  bool ThreadsStarted = false;

  ColorMatrix colorMatrix[2] = {};
  bool colorMatrixSent = false;
  bool gammaMarks[3] = {};

  ScanParameter ap = {};  // the application's parameters, as given
  ScanParameter fw = {};  // the device's copy
  std::vector<uint8_t> BackgroundRaster;
  uint8_t PaddingFront[3] = {};  // what lines after the end of the paper hold, per colour
  uint8_t PaddingRear[3] = {};
  bool ParametersSet = false;
  uint32_t PageCount = 0;
  std::atomic<bool> CancelRequested{false};  // DoCancel may set it from any thread

  std::unique_ptr<PageBuffer> RearPageBuffer;
  std::unique_ptr<platform::Event> RearDataReadyEvent;
  std::unique_ptr<platform::Event> IoReadyEvent;
  std::unique_ptr<platform::Event> stageEvents[6];
};

}  // namespace trx9
