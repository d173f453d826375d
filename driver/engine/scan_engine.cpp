// SPDX-License-Identifier: MIT
#include "engine/scan_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "diag/log.h"
#include "diag/operation.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "pages/page_buffer.h"
#include "platform/clock.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "scanner/calibration.h"
#include "scanner/commands.h"
#include "scanner/gamma.h"
#include "scanner/ramp.h"
#include "transport/device_table.h"

namespace trx9::engine {

namespace {

namespace option = protocol::device_option;
namespace cap = protocol::capability;

// This bit of ExtScanParam acts in three places: SetScanParameter turns multi-threading off for
// it, StartFromDevice adds the preview bit to the scan command, and StopScan ends the job after
// the page.
constexpr uint16_t kPreview = 0x4000;
// A target size, not a limit. CaptureRearPage divides it by the line size, so lines of 5100 bytes
// travel 12 at a time (61200 bytes), while a line longer than the target still travels alone.
constexpr uint32_t kCaptureChunkBytes = 65536;
constexpr uint32_t kMaxBackgroundLines = 50;

// Must stay in step with the test of the same name in scan_setup.cpp, which sets the window's ADF
// flag. Here it decides whether paper is checked before setup and after a page, and whether the
// background is measured.
bool AdfMethod(uint8_t method) {
  return method == 1 || method == 4 || method == 5;
}

// A failure whose code the failing step left in LastStatus.
[[noreturn]] void RaiseLastStatus() {
  // A step can fail and still leave LastStatus at 0. The fallback code keeps such a failure from
  // being raised as 0, which reads as success elsewhere in the engine.
  uint32_t code = LastStatus();
  Raise(code != 0 ? code : status::kDeviceFailure);
}

// The mean of a background raster line over its middle five sevenths.
uint8_t MiddleMean(const uint8_t* line, uint32_t width) {
  // For 2550 pixels the range runs from 364 up to but not including 2186, so 1822 pixels are
  // averaged and both edges stay out. The early return is met for a width of 0, which
  // MeasurePadding turns away before it calls here.
  const uint32_t first = width / 7, end = width - width / 7;
  if (end <= first) return line[0];
  uint64_t sum = 0;
  for (uint32_t x = first; x < end; ++x) sum += line[x];
  return static_cast<uint8_t>(sum / (end - first));
}

}  // namespace

// The state is held by reference and must outlive the engine, whose destructor still stops threads
// that were given pointers into it.
ScanEngine::ScanEngine(ScannerState& state, EngineHooks hooks) : s_(state), hooks_(std::move(hooks)) {}

ScanEngine::~ScanEngine() {
  Shutdown();
}

void ScanEngine::Shutdown() {
  // Threads stop before the buffers go, because a running stage could still be using them.
  pipeline_.StopThreads();
  pipeline_.FreeBuffers();
}

// Settles the threading mode, stores the application's parameters and then runs the steps that
// talk to the device. The steps raise their errors, and Operation stands between them and the
// caller, who gets a bool.
bool ScanEngine::SetScanParameter(const ScanParameter& p) {
  LogScanParameter(p, true);
  // While the stored rear page is being served, its sheet has already been scanned, so new
  // parameters have nothing to act on. Running threads on a device with kKeepsWindow likewise keep
  // the earlier setup. In both cases the call succeeds and s_.ap stays as it was.
  if (s_.ScanFromMemory ||
      (pipeline_.ThreadsStarted() && protocol::HasCapability(s_.inquiry, cap::kKeepsWindow))) {
    return true;
  }
  bool multiThread = Settings().IoOptionHas('M');
  if (hooks_.optionMultiThread) {
    // An answer of 2 turns threading on, 3 leaves the choice to the 'M' option, and other answers
    // turn it off. With answer 3 and no 'M' the scan is single-threaded. The preview and single
    // page tests come later and so override the hook.
    const uint8_t answer = hooks_.optionMultiThread();
    multiThread = answer == 2 || (answer == 3 && Settings().IoOptionHas('M'));
  }
  if (p.ExtScanParam & kPreview) {
    DebugPrint(1, "SetScanParameter : disable MT for it is a preview mode");
    multiThread = false;
  }
  if (p.EnableBatchScan == 0) {
    DebugPrint(1, "SetScanParameter : disable MT for it is single page mode");
    multiThread = false;
  }
  DebugPrint(1, multiThread ? "SetScanParameter : Multi thread enabled"
                            : "SetScanParameter : Multi thread disabled");
  s_.multiThreadEnabled = multiThread;
  // A table shaped for the other mode class (sent before any parameters, or under the
  // earlier ones) would invert this page: StartScan sends the stored one again, shaped for it.
  for (int c = 0; c < 3; ++c) {
    if (s_.gammaShapes[c] != GammaShape::kAsGiven && s_.gammaShapes[c] != GammaShapeFor(p.ScanMode))
      s_.gammaMarks[c] = false;
  }
  // Stored before the device steps run. StartFromDevice sends this copy again when a job starts
  // without fresh parameters, and ReadScan takes its line size from it.
  s_.ap = p;
  return Operation([&] { return SetScanParameterSteps(p); });
}

// The order matters: paper is checked before the device gets a window, the window goes out before
// the lamp check and calibration, and the pipeline is configured last from the derived values.
// ParametersSet goes up after the last step, so a first setup that fails part way does not count
// as done.
bool ScanEngine::SetScanParameterSteps(const ScanParameter& ap) {
  CIOInterface& io = *s_.io;
  const uint32_t options = s_.Options();
  if (AdfMethod(ap.ScanMethod)) {
    uint8_t paper = 0;
    if (!hooks_.mediaCheck(&paper)) return false;
    // Bit 0 of the hook's answer means paper is present. A false return from the hook is passed on
    // without a new code, whereas an empty feeder is raised as kPaperEmpty.
    if (!(paper & 1)) Raise(status::kPaperEmpty);
  }

  const SetupKnobs knobs = SetupKnobs::FromDebugValues();
  const DeviceParameters d = DeriveDeviceParameters(ap, s_.inquiry, options, knobs);
  s_.pixelBound = d.bound;
  s_.lineDiffAmount = d.lineDiffAmount;
  s_.sensorOffset = d.sensorOffset;
  s_.frontLeftCut = d.frontLeftCut;
  s_.frontRightCut = d.frontRightCut;
  s_.rearLeftCut = d.rearLeftCut;
  s_.rearRightCut = d.rearRightCut;
  // Judged from the application's parameters, not the adjusted ones, because
  // DeriveDeviceParameters may change the resolution that IsSinglePassDuplex tests.
  s_.singlePassDuplex = IsSinglePassDuplex(ap, s_.inquiry, options);

  s_.LinesRemaining = ap.LineNum;
  s_.MemoryLinesRemaining = ap.LineNum;
  // Padding measured from the background outlives a repeated setup within the job. Without a
  // measurement, line art and halftone start from 0 and the modes up to TRX9_MODE_5 from 220 in
  // each channel.
  if (!s_.BackgroundRead) {
    if (ap.ScanMode <= TRX9_MODE_HALFTONE) {
      s_.PaddingFront[0] = s_.PaddingRear[0] = 0;
    } else if (ap.ScanMode <= TRX9_MODE_5) {
      std::fill(std::begin(s_.PaddingFront), std::end(s_.PaddingFront), 220);
      std::fill(std::begin(s_.PaddingRear), std::end(s_.PaddingRear), 220);
    }
  }

  s_.fw = d.dev;
  const protocol::WindowDescription window = BuildWindow(s_.fw, s_.inquiry, options);
  const auto data = protocol::EncodeSetWindowData(window);
  // The dump skips the header and holds the window description alone.
  if (s_.debugLevel >= 3) {
    DumpToFile("WinDesc.dat", data.data() + protocol::kWindowHeaderLength, protocol::kWindowDescriptionLength,
               kDumpReplace | kDumpInSavePath);
  }
  LogScanParameter(s_.fw, false);
  LogWindow(window);
  const auto block = protocol::SetWindowBlock();
  if (uint32_t error = io.ExecuteOut(block.data(), block.size(), data.data(), data.size())) Raise(error);

  DebugPrint(3, "Check Light Status");
  // Starts at 0 so that a read which succeeds but delivers nothing still ends in kNotReady.
  uint8_t light = 0;
  uint32_t length = 1;
  if (uint32_t error = ScsiRead(io, protocol::dtc::kLamp, length, 0, &light, nullptr)) Raise(error);
  if (light != 1) Raise(status::kNotReady);

  s_.colorMatrixSent = false;
  DebugPrint(3, "Calibration start");
  if (protocol::HasCapability(s_.inquiry, cap::kCalibration)) {
    if (!DoCalibration(s_)) RaiseLastStatus();
  } else {
    DebugPrint(3, "Calibration: the scanner does not calibrate");
  }
  DebugPrint(3, "Calibration end");

  // Single-pass duplex fills this buffer while the front is being read, so it must be ready before
  // the pipeline is configured. For two-pass duplex CaptureRearPage prepares it later.
  if (ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX && s_.singlePassDuplex && !s_.RearPageBuffer->Prepare(ap)) {
    Raise(s_.RearPageBuffer->ErrorCode());
  }

  PipelineSetup setup;
  setup.ap = ap;
  setup.dev = s_.fw;
  setup.inquiry = s_.inquiry;
  setup.traits = DeriveTraits(options, s_.inquiry);
  setup.options = options;
  if (const DeviceConfig* row = CurrentDeviceConfig()) {
    setup.bufferSizeKB = row->BufferSizeKB;
    setup.vendorId = row->VendorId;
    setup.productId = row->ProductId;
  }
  setup.multiThread = s_.multiThreadEnabled;
  setup.singlePassDuplex = s_.singlePassDuplex;
  setup.lineDiffAmount = s_.lineDiffAmount;
  setup.sensorOffset = s_.sensorOffset;
  setup.frontLeftCut = s_.frontLeftCut;
  setup.frontRightCut = s_.frontRightCut;
  setup.rearLeftCut = s_.rearLeftCut;
  setup.rearRightCut = s_.rearRightCut;
  setup.bufferKnob = QueryDebugValue("Buffer");
  setup.transLineUnitKnob = QueryDebugValue("TransLineUnit");
  setup.tranBlockKnob = QueryDebugValue("tranBlock");
  setup.q7eopKnob = QueryDebugValue("q7eop");
  // The pipeline receives plain pointers, and ownership stays with the scanner state. The rear
  // page pointer can go stale when ExchangeRearPage swaps buffers, which is why StartFromDevice
  // hands it over again through ResetPage.
  setup.io = s_.io.get();
  setup.ioGate = s_.IoReadyEvent.get();
  setup.rearPage = s_.RearPageBuffer.get();
  setup.rearReady = s_.RearDataReadyEvent.get();
  std::memcpy(setup.padFront, s_.PaddingFront, 3);
  std::memcpy(setup.padRear, s_.PaddingRear, 3);
  if (!pipeline_.Configure(setup)) {
    // The code is read before the teardown so that stopping threads or freeing buffers cannot
    // replace it.
    const uint32_t code = LastStatus();
    pipeline_.StopThreads();
    pipeline_.FreeBuffers();
    Raise(code != 0 ? code : status::kOutOfMemory);
  }

  s_.ParametersSet = true;
  s_.PageCount = 0;
  s_.CancelRequested = false;
  return true;
}

// Sends the tables whose marks are down and then judges success by the marks, not by the calls. A
// table already marked is not sent again, so later pages of a job normally cost no transfer here.
bool ScanEngine::SendGammaTables() {
  uint32_t failure = 0;
  // Table and colour are numbered from 1, the arrays from 0. An error is kept rather than thrown
  // on, so the remaining colours are still tried and the last code seen is the one reported.
  auto send = [&](int table, int colour) {
    if (s_.gammaMarks[colour - 1]) return;
    try {
      SetGammaTable(s_, s_.gammaTables[table - 1], static_cast<uint8_t>(colour), 256);
    } catch (const DriverError& e) {
      failure = e.code;
    }
  };
  const int f = s_.ap.ColorFilter;
  bool present = true;
  // With a single colour filter on a non-colour scan, the filter's own table is the one that
  // counts. Filter 2 on a grey scan sends table 2 as colour 2 and then checks gammaMarks[1] alone.
  if (f >= 1 && f <= 3 && s_.ap.ScanMode < TRX9_MODE_COLOUR) {
    if (s_.fw.ScanMode <= TRX9_MODE_GREY) {
      send(f, f);
    } else if (s_.fw.ScanMode == TRX9_MODE_COLOUR_DEEP) {
      for (int c = 1; c <= 3; ++c) send(f, c);
    }
    present = s_.gammaMarks[f - 1];
  } else {
    for (int c = 1; c <= 3; ++c) send(c, c);
    present = s_.gammaMarks[0] && s_.gammaMarks[1] && s_.gammaMarks[2];
  }
  if (present) return true;
  // After a failure no table counts as present, so the next start sends the needed ones again
  // rather than relying on a partial set.
  std::fill(std::begin(s_.gammaMarks), std::end(s_.gammaMarks), false);
  SetLastStatus(failure != 0 ? failure : status::kDeviceFailure);
  return false;
}

// Takes the padding colour from the device's background raster. Failure is not fatal: the old
// values stay, BackgroundRead stays down so the next page tries again, and StartFromDevice clears
// the status once the page starts.
void ScanEngine::MeasurePadding() {
  const ScanParameter& dev = s_.fw;
  // The inquiry gives the width at 300 dpi, scaled here to the scan resolution: 2550 at 200 dpi
  // becomes 1700 pixels. With 24 bits per pixel a line is then 5100 bytes, so 8 background lines
  // make 40800 bytes for one side and 81600 for duplex.
  const uint32_t width =
      uint32_t{protocol::Be16(s_.inquiry + protocol::inquiry::kBackgroundWidth)} * dev.XRes / 300;
  const uint32_t b = dev.BitPerPixel / 8;
  const uint64_t line = uint64_t{dev.BitPerPixel} * width / 8;
  // The raster reader takes at most 50 lines; the rear raster follows that many.
  const uint32_t lines = std::clamp<uint32_t>(dev.byBackgroundLines, 1, kMaxBackgroundLines);
  const uint64_t side = line * lines;
  const uint64_t request = dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX ? 2 * side : side;
  // The product is built in 64 bits and checked here because the raster reader is given a 32-bit
  // size.
  if (width == 0 || request == 0 || request > UINT32_MAX) return;
  bool read = false;
  try {
    read = GetBackgroundRaster(s_, nullptr, static_cast<uint32_t>(request));
  } catch (const DriverError& e) {
    SetLastStatus(e.code);
  }
  if (!read || s_.BackgroundRaster.size() < request) {
    DebugPrintf(1, "Padding: no background raster (%u), the padding values stay",
                static_cast<unsigned>(LastStatus()));
    return;
  }
  s_.BackgroundRead = true;
  // Just the first line of each side is averaged. In a 24-bit raster that line holds three planes
  // one after another, so at a width of 1700 the second channel starts at byte 1700 and the third
  // at 3400.
  auto measure = [&](const uint8_t* raster, uint8_t* pad, bool rear) {
    if (b == 3) {
      static const char* const kFront[] = {"Padding(R) value =%i", "Padding(G) value =%i",
                                           "Padding(B) value =%i"};
      static const char* const kRear[] = {"rear-Pad(R) value =%i", "rear-Pad(G) value =%i",
                                          "rear-Pad(B) value =%i"};
      for (int c = 0; c < 3; ++c) {
        pad[c] = MiddleMean(raster + static_cast<size_t>(c) * width, width);
        DebugPrintf(1, rear ? kRear[c] : kFront[c], pad[c]);
      }
    } else {
      pad[0] = MiddleMean(raster, width);
      DebugPrintf(1, rear ? "rear-padding value =%i" : "padding value =%i", pad[0]);
    }
  };
  measure(s_.BackgroundRaster.data(), s_.PaddingFront, false);
  if (s_.ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX)
    measure(s_.BackgroundRaster.data() + side, s_.PaddingRear, true);
}

bool ScanEngine::StartScan() {
  if (s_.ScanFromMemory) {
    // Nothing is sent and PageCount is not raised, since the rear side was already counted when it
    // was stored.
    DebugPrintf(2, "CR4Scanner::StartScan --> ScanFromMemory page %i", static_cast<int>(s_.PageCount));
    return true;
  }
  return Operation([&] { return StartFromDevice(); });
}

// Gives the unit back after the scan command went out but a later step failed. The failing step's
// code is read first and restored afterwards, so the release cannot hide it.
bool ScanEngine::ReleaseAfterFailedStart() {
  // The unit is reserved and scanning; nothing will follow but the caller's StopScan, which
  // finds no page started.
  const uint32_t code = LastStatus();
  ReleaseUnit(*s_.io, false);
  SetLastStatus(code != 0 ? code : status::kDeviceFailure);
  return false;
}

// Serves two callers: StartScan for a page from the device, and CaptureRearPage for the second
// side of a sheet in two-pass duplex. The second arrives with RearPageInMemory set, which skips
// reserving the unit and the scan command because the running scan delivers that side too.
bool ScanEngine::StartFromDevice() {
  if (!s_.ParametersSet) {
    DebugPrint(1, "AP do net set scan parameter--> use old");
    const ScanParameter again = s_.ap;
    if (!SetScanParameter(again)) return false;
  }
  if (!SendGammaTables()) return false;
  const uint32_t options = s_.Options();
  if (AdfMethod(s_.ap.ScanMethod) && (options & option::kDynamicEopBackground) &&
      s_.ap.ScanMode > TRX9_MODE_HALFTONE) {
    if (!s_.BackgroundRead) MeasurePadding();
    // Stands outside the measurement test because later pages do not measure again but still need
    // the stored padding handed to the pipeline.
    pipeline_.SetPadding(s_.PaddingFront, s_.PaddingRear);
  }

  CIOInterface& io = *s_.io;
  // Records whether this call reserved the unit. The failure exits further down release it in that
  // case alone, so a failed rear capture leaves the release to StopScan.
  bool scanning = false;
  if (!s_.RearPageInMemory) {
    const auto reserve = protocol::ReserveUnitBlock();
    if (uint32_t error = io.ExecuteNoData(reserve.data(), reserve.size())) {
      SetLastStatus(error);
      return false;
    }
    const uint8_t control =
        protocol::kScanControl | ((s_.ap.ExtScanParam & kPreview) ? protocol::kScanPreview : 0);
    const auto scan = protocol::ScanBlock(control);
    if (uint32_t error = io.ExecuteNoData(scan.data(), scan.size())) {
      // The reservation already succeeded, so it has to be undone before the scan error is
      // reported.
      ReleaseUnit(io, false);
      SetLastStatus(error);
      return false;
    }
    scanning = true;
    // The ramp table follows the scan command. kRejected brings no code of its own and gets
    // kDeviceFailure, while kFailed keeps the status that is already set.
    if (options & option::kMotorRamp) {
      switch (BuildRampTable(s_)) {
        case RampOutcome::kDone:
          break;
        case RampOutcome::kRejected:
          SetLastStatus(status::kDeviceFailure);
          return ReleaseAfterFailedStart();
        case RampOutcome::kFailed:
          return ReleaseAfterFailedStart();
      }
    }
  }

  s_.LinesBuffered = 0;
  s_.LinesRemaining = s_.ap.LineNum;
  s_.MemoryLinesRemaining = s_.ap.LineNum;
  s_.ReadCursor = nullptr;
  if (s_.singlePassDuplex && !s_.RearPageBuffer->Prepare(s_.ap)) {
    SetLastStatus(s_.RearPageBuffer->ErrorCode());
    return scanning ? ReleaseAfterFailedStart() : false;
  }
  pipeline_.ResetPage(s_.RearPageBuffer.get());
  if (LogEnabled(3)) {
    DebugPrint(3, "CR4Scanner::StartScan Thread Parameters");
    pipeline_.DumpThreadParams();
  }

  DebugPrint(1, "Reset IO ready event (prevent data in go before allow)");
  // The gate is closed before the stages are started and opened once they are all set up, so no
  // data is taken for a page that is not ready. The failure exit opens it again, because StopScan
  // waits on this event while threads exist.
  s_.IoReadyEvent->Reset();
  if (pipeline_.MultiThreaded()) {
    if (s_.ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX && s_.singlePassDuplex) {
      DebugPrint(1, "Reset Rear data ready");
      s_.RearDataReadyEvent->Reset();
    }
    if (!pipeline_.StartThreads()) {
      s_.IoReadyEvent->Set();
      return scanning ? ReleaseAfterFailedStart() : false;
    }
  }
  DebugPrint(1, "set IO ready event");
  s_.IoReadyEvent->Set();
  // From here StopScan treats the page as started. A start that failed earlier does not reach this
  // line, so the flag keeps its former value.
  s_.Stopped = false;
  SetLastStatus(0);
  ++s_.PageCount;
  DebugPrintf(2, "CR4Scanner::StartScan --> ScanFrom IO page %i", static_cast<int>(s_.PageCount));
  return true;
}

// Delivers whole lines, from the stored rear page or from the pipeline. For a device page a null
// buffer means skip: the lines are consumed without being copied, which CaptureRearPage uses to
// get past an unread front.
bool ScanEngine::ReadScan(uint8_t* status, uint8_t* buffer, uint32_t bytes) {
  const uint32_t lineSize = LineBytes(s_.ap);
  // Tested first because the size is a divisor just below.
  if (lineSize == 0) {
    DebugPrint(1, "CR4::ReadScan AP do not request lines in integer");
    SetLastStatus(status::kBadParameter);
    return false;
  }
  const uint32_t lines = bytes / lineSize;
  DebugPrintf(2, "CR4::ReadScan AP need %i bytes (%i lines)", static_cast<int>(bytes),
              static_cast<int>(lines));
  if (bytes % lineSize != 0) {
    DebugPrint(1, "CR4::ReadScan AP do not request lines in integer");
    SetLastStatus(status::kBadParameter);
    return false;
  }

  if (s_.ScanFromMemory) {
    // Only a page from the device can be skipped: the stored page is read in order.
    if (lines > s_.MemoryLinesRemaining || (buffer == nullptr && bytes != 0)) {
      SetLastStatus(status::kBadParameter);
      return false;
    }
    if (status != nullptr) *status = 0;
    if (bytes == 0) return true;
    DebugPrintf(1, "Read Rear data %i bytes", static_cast<int>(bytes));
    if (!s_.RearPageBuffer->ReadNext(buffer, bytes)) {
      SetLastStatus(s_.RearPageBuffer->ErrorCode());
      return false;
    }
    s_.MemoryLinesRemaining -= lines;
    return true;
  }

  // Nothing is taken when the page cannot give all that is asked for.
  if (lines > s_.LinesRemaining.load() + s_.LinesBuffered.load()) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // Blocks and requests need not match in size. With blocks of 64 lines, a request for 100 takes
  // 64, releases that block, takes 36 from the next and leaves 28 buffered at ReadCursor for the
  // following call.
  uint32_t wanted = lines;
  uint8_t* out = buffer;
  bool inPlace = false;  // the current block was read into `out` (always taken whole)
  while (wanted > 0) {
    if (s_.LinesBuffered == 0) {
      if (s_.LinesRemaining == 0) {
        SetLastStatus(status::kBadParameter);
        return false;
      }
      Pipeline::Block block;
      // The pipeline is offered the caller's buffer so it can read straight into it. It then
      // reports inPlace and the copy below is skipped.
      if (!pipeline_.NextBlock(&block, {out, wanted, lineSize})) return false;
      s_.ReadCursor = block.data;
      inPlace = block.inPlace;
      s_.LinesBuffered = block.lines;
      DebugPrintf(3, "ReadScan: buffer has %i lines @ %X", static_cast<int>(block.lines),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(block.data)));
      // LinesBuffered was raised first, so GetEOPStatus on another thread may briefly count the
      // block twice but does not see its lines missing. The minimum keeps the unsigned count from
      // wrapping: a block of 64 with 40 lines outstanding leaves 0.
      s_.LinesRemaining -= std::min(block.lines, s_.LinesRemaining.load());
      // An empty block still has to be given back before the next one is requested.
      if (block.lines == 0) {
        pipeline_.ReleaseBlock();
        continue;
      }
    }
    const uint32_t n = std::min(s_.LinesBuffered.load(), wanted);
    const size_t size = size_t{n} * lineSize;
    if (out != nullptr) {
      if (!inPlace) std::memcpy(out, s_.ReadCursor, size);
      out += size;
    }
    s_.ReadCursor += size;
    s_.LinesBuffered -= n;
    wanted -= n;
    inPlace = false;
    // The block stays held while lines are left in it, since ReadCursor points into its memory.
    if (s_.LinesBuffered == 0) pipeline_.ReleaseBlock();
  }
  return true;
}

// Call it after the read, because it works from the lines still outstanding. With 100 padding
// lines and 80 outstanding, 20 padding lines have been handed out, so a read of 50 holds 30 real
// ones. With 40 outstanding the 60 exceed the read and the answer is 0.
uint32_t ScanEngine::EffectiveLines(uint32_t lines) const {
  bool padding = false;
  uint16_t ahead = 0;
  if (s_.ScanFromMemory) {
    const uint32_t remaining = s_.MemoryLinesRemaining, pad = RearPadLines();
    if (remaining <= pad) {
      padding = true;
      ahead = static_cast<uint16_t>(pad - remaining);
    }
  } else {
    const uint32_t remaining = s_.LinesRemaining + s_.LinesBuffered, pad = FrontPadLines();
    if (remaining <= pad) {
      padding = true;
      ahead = static_cast<uint16_t>(pad - remaining);
    }
  }
  if (!padding) return lines;
  return lines < ahead ? 0 : lines - ahead;
}

// True once nothing but padding is outstanding, the same limit that EffectiveLines uses. With no
// padding lines it turns true when the page is used up.
bool ScanEngine::GetEOPStatus() const {
  if (s_.ScanFromMemory) return s_.MemoryLinesRemaining <= RearPadLines();
  return s_.LinesRemaining + s_.LinesBuffered <= FrontPadLines();
}

bool ScanEngine::ExchangeRearPage(std::unique_ptr<PageBuffer>& page) {
  if (!s_.ScanFromMemory || !page) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  DebugPrintf(1, "ReadScan exchange buffer %x <-> %x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(page.get())),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(s_.RearPageBuffer.get())));
  std::swap(page, s_.RearPageBuffer);
  // Marks the page as consumed: GetEOPStatus now answers true and ReadScan refuses further lines
  // from it.
  s_.MemoryLinesRemaining = 0;
  return true;
}

// Two-pass duplex: drains what is left of the front page, then runs the rear side through the
// ordinary page path and stores it in RearPageBuffer. StopScan ignores the result and relies on
// LastStatus, which is set last here so that the cleanup cannot replace it.
bool ScanEngine::CaptureRearPage() {
  // Must be set before StartFromDevice is called, which would otherwise reserve the unit and start
  // another scan.
  s_.RearPageInMemory = true;
  DebugPrint(1, "NI Allocate Mem");
  const uint32_t lineSize = LineBytes(s_.ap);
  uint32_t code = 0;
  bool swapped = false;
  // The rear side passes through the pipeline as if it were a front, so the rear padding has to
  // sit in the front slot meanwhile. The flag lets the failure path swap back just when a swap is
  // outstanding.
  auto swapPadding = [&] {
    std::swap(s_.PaddingFront, s_.PaddingRear);
    pipeline_.SetPadding(s_.PaddingFront, s_.PaddingRear);
    swapped = !swapped;
  };
  try {
    // The rest of the front page is still on its way from the device; the rear follows it.
    uint8_t flag = 0;
    const uint32_t unread = s_.LinesRemaining + s_.LinesBuffered;
    if (unread != 0 && !ReadScan(&flag, nullptr, unread * lineSize)) Raise(LastStatus());
    const uint32_t chunkLines = std::max<uint32_t>(1, kCaptureChunkBytes / std::max<uint32_t>(lineSize, 1));
    std::vector<uint8_t> transfer(size_t{chunkLines} * lineSize);
    if (!s_.RearPageBuffer->Prepare(s_.ap)) Raise(s_.RearPageBuffer->ErrorCode());
    swapPadding();
    DebugPrint(1, "NI StartScan");
    if (!StartFromDevice()) Raise(LastStatus());
    for (uint32_t remaining = s_.ap.LineNum; remaining > 0;) {
      const uint32_t n = std::min(chunkLines, remaining);
      DebugPrintf(1, "NI ReadScan %i lines", static_cast<int>(n * lineSize));
      if (!ReadScan(&flag, transfer.data(), n * lineSize)) Raise(LastStatus());
      if (!s_.RearPageBuffer->Append(transfer.data(), uint64_t{n} * lineSize))
        Raise(s_.RearPageBuffer->ErrorCode());
      remaining -= n;
    }
    swapPadding();
    // The pass just finished counted its padding as front lines. They are moved to the rear count,
    // which EffectiveLines and GetEOPStatus read while the page is served from memory.
    pipeline_.SetRearPadLines(FrontPadLines());
    s_.RearDataReadyEvent->Set();
    DebugPrint(1, "NI finish scan successful");
    return true;
  } catch (const DriverError& e) {
    code = e.code != 0 ? e.code : status::kDeviceFailure;
    DebugPrintf(1, "NI Get error %i", static_cast<int>(code));
  } catch (const std::bad_alloc&) {
    code = status::kNoDevice;
    DebugPrint(1, "NI bad alloc");
  }
  if (swapped) swapPadding();
  s_.RearPageBuffer->Release();
  SetLastStatus(code);
  return false;
}

// Ends a page, and the job too when paper, page limit, mode, cancel or an error calls for it. For
// a duplex front it first secures the rear side in memory, so the next StartScan, ReadScan and
// StopScan serve that page without the device.
bool ScanEngine::StopScan() {
  SetLastStatus(0);
  // The job has already ended, but the rear page of its last sheet may still have been in use.
  // What was kept for that page is dropped now.
  if (!s_.ParametersSet) {
    DebugPrint(3, "ScanParameter is free");
    if (s_.ScanFromMemory) {
      s_.RearPageBuffer->Release();
      s_.ScanFromMemory = false;
    }
    if (s_.RearPageInMemory) {
      s_.RearPageInMemory = false;
      s_.BackgroundRead = false;
      s_.BackgroundRaster.clear();
    }
    return true;
  }

  const ScanParameter& ap = s_.ap;
  // A page whose pipeline failed ends the job: its stages cannot serve another page.
  const uint32_t stageError = s_.Stopped ? 0 : pipeline_.StageError();
  if (stageError != 0) {
    DebugPrintf(1, "StopScan: the page failed with %i", static_cast<int>(stageError));
    SetLastStatus(stageError);
  }
  if (!s_.CancelRequested && stageError == 0) {
    // The caller has finished the stored rear page and the job goes on. The buffer is rewound for
    // its next use, and the device needs no release because that was done when the front ended.
    if (s_.RearPageInMemory) {
      if (s_.ScanFromMemory) {
        s_.ScanFromMemory = false;
        if (!s_.RearPageBuffer->Seek(0)) {
          SetLastStatus(s_.RearPageBuffer->ErrorCode());
          return false;
        }
      }
      s_.RearPageInMemory = false;
      return true;
    }
    if (ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX && !s_.Stopped) {
      if (!s_.singlePassDuplex) CaptureRearPage();
      // Where the pipeline writes the rear page itself, the wait lets that writer finish before
      // the page is rewound and offered to the caller. An incomplete page is reported through
      // LastStatus, which ends the job below.
      if (pipeline_.ThreadsStarted() && pipeline_.RearWriterEnabled()) {
        pipeline_.SetRearThreshold(s_.LinesRemaining);
        DebugPrintf(2, "AP remain %i line To End", static_cast<int>(s_.LinesRemaining.load()));
        DebugPrint(1, "Wait rear data ready");
        if (!pipeline_.WaitRearPage()) {
          const uint32_t error = pipeline_.StageError();
          DebugPrintf(1, "Wait rear data ready: the rear page is incomplete (%i)", static_cast<int>(error));
          if (error != 0) SetLastStatus(error);
        }
        s_.RearDataReadyEvent->Reset();
      }
      // Nothing writes the rear page any more once it is read back.
      pipeline_.Pause();
      if (s_.singlePassDuplex) ++s_.PageCount;  // the rear side, now stored
      if (!s_.RearPageBuffer->Seek(0)) SetLastStatus(s_.RearPageBuffer->ErrorCode());
      s_.RearPageInMemory = true;
      s_.ScanFromMemory = true;
    }
  }

  // No page is open, so there is nothing to release. A cancel still goes on, because it has to
  // withdraw the paper and free the job's resources.
  if (s_.Stopped && !s_.CancelRequested) {
    DebugPrint(1, "CR4Scan::StopScan discard and return true");
    return true;
  }

  const bool threads = pipeline_.ThreadsStarted();
  if (threads) s_.IoReadyEvent->Wait();
  const bool preview = (ap.ExtScanParam & kPreview) != 0;
  // Both sides of a sheet count, the rear being added by StartFromDevice in two-pass duplex and by
  // this method in single-pass. A duplex job of 4 pages thus ends with its second sheet, the count
  // standing at 2 and then 4 here. A limit of 0 does not match a started page.
  const bool lastPage = s_.PageCount == ap.byPagesThisJob;
  const bool withdraw = s_.CancelRequested || preview || lastPage;
  if (withdraw) {
    platform::SleepMs(1000);
    DebugPrint(1, "Withdraw paper release");
    pipeline_.TerminateDataIn();
  }
  DebugPrint(1, "Send Release Unit");
  const uint32_t released = ReleaseUnit(*s_.io, withdraw);
  if (released != 0) SetLastStatus(released);
  if (threads) pipeline_.EndPage();

  uint8_t paper = 0;
  // Skipped after an error and for methods without a feeder. In both cases paper stays 0, which
  // counts as no paper and ends the job below. RearPageInMemory is lowered around the hook so that
  // it asks as for a device page, then restored.
  if (LastStatus() == 0 && AdfMethod(ap.ScanMethod)) {
    const bool rearInMemory = s_.RearPageInMemory;
    s_.RearPageInMemory = false;
    if (!hooks_.mediaCheck(&paper)) paper = 0;
    s_.RearPageInMemory = rearInMemory;
  }

  const uint32_t error = LastStatus();
  const bool cancel = s_.CancelRequested;
  const bool noPaper = (paper & 1) == 0;
  const bool singlePage = ap.EnableBatchScan == 0;
  bool stopFailed = false;
  if (noPaper || error != 0 || cancel || singlePage || preview || lastPage) {
    if (pipeline_.ThreadsStarted() && !pipeline_.StopThreads()) stopFailed = true;
    pipeline_.FreeBuffers();
    // On a normal end the stored rear page survives, as the caller has yet to read it. After a
    // cancel or an error it is dropped and memory serving is switched off.
    if (cancel || error != 0 || stopFailed) {
      DebugPrint(1, "Free rear page buffer");
      s_.RearPageBuffer->Release();
      s_.RearPageInMemory = false;
      s_.ScanFromMemory = false;
    }
    // The next device page therefore runs the whole setup again from s_.ap and sends its gamma
    // tables anew, while a rear page still in memory is finished through the branch at the top.
    s_.ParametersSet = false;
    std::fill(std::begin(s_.gammaMarks), std::end(s_.gammaMarks), false);
    if (!s_.RearPageInMemory) {
      s_.BackgroundRead = false;
      s_.BackgroundRaster.clear();
    }
    if (noPaper) DebugPrint(1, "Stopscan ADF no paper-free buffer");
    if (LastStatus() != 0) DebugPrintf(1, "Stopscan Has error=%i", static_cast<int>(LastStatus()));
    if (cancel) DebugPrint(1, "Stopscan Cancel");
    if (singlePage) DebugPrint(1, "Stopscan single page mode");
    if (preview) DebugPrint(1, "Stopscan preview mode");
    if (lastPage) DebugPrint(1, "StopScan for PaperCount is reach MaxPaperScan This job");
    s_.PageCount = 0;
    s_.CancelRequested = false;
  }
  s_.Stopped = true;
  if (released == 0 && LastStatus() == 0) return true;
  DebugPrintf(3, "dwErrorCOde=%i", static_cast<int>(released));
  DebugPrintf(3, "CU::dwErrorCOde=%i", static_cast<int>(LastStatus()));
  return false;
}

}  // namespace trx9::engine
