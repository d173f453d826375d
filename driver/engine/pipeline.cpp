// SPDX-License-Identifier: MIT
#include "engine/pipeline.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "pages/page_buffer.h"
#include "platform/sysinfo.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::engine {

namespace {

// Must stay a power of two: carve in AllocateBuffers rounds addresses up with a mask built from
// it.
constexpr size_t kAreaAlignment = 64;
// One for each area AllocateBuffers can carve. Rounding up can skip up to 63 bytes per area, and
// the allocation adds 8 × 64 = 512 bytes to cover that, so a further area needs a higher count
// here.
constexpr int kAreaCount = 8;
// READ carries a 24-bit transfer length.
constexpr uint64_t kMaxTransfer = 0xFFFFFF;

// For log output only: on a 64-bit platform the upper half of the address is lost.
uint32_t Low32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Stops at 0 instead of wrapping. EndPage can set the remaining lines to 0 while a turn runs, and
// 0 - 40 would otherwise leave a huge count.
uint32_t SaturatingSub(uint32_t a, uint32_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

const char* StageName(uint16_t id) {
  switch (id) {
    case kStageFilter:
      return "FILTER";
    case kStageFilterRear:
      return "FILTER_REAR";
    case kStageDataIn:
      return "DATAIN";
    case kStageRearWriteFile:
      return "REAR_WRITEFILE";
    case kStageReadScan:
      return "READSCAN";
    case kStageDuplexUnpack:
      return "DUPLEXUNPACK";
    default:
      return "INVALID!!";
  }
}

// Every record points at the same shared flag, line count and error members. These pointers are
// set once here and survive each Configure, which rewrites only the other fields.
Pipeline::Pipeline() {
  for (int i = 0; i < kStageCount; ++i) {
    params_[i].wID = static_cast<uint16_t>(i);
    params_[i].phEventList = wake_;
    params_[i].arFreeStatus = free_;
    params_[i].arReadyStatus = ready_;
    params_[i].arOutputLines = outputLines_;
    params_[i].pdwErrorCode = &errorCode_;
  }
}

Pipeline::~Pipeline() {
  StopThreads();
}

// Clears every pointer into image_ together with the memory, so no record keeps a stale address.
// It also disables all stages, so no stage may be in a turn when this is called.
void Pipeline::FreeBuffers() {
  image_.reset();
  allocated_ = 0;
  dataIn_.CarryBuffer = nullptr;
  dataIn_.CarryBytes = 0;
  for (ThreadParam& r : params_) {
    r.pSrc = r.pDest = r.pDest2 = nullptr;
    r.blEnable = false;
  }
}

// Sets the pipeline up for a page while keeping running threads where it can. The order matters:
// pause the stages, copy the carried bytes out, release the old memory, configure, and then drop
// the threads if they no longer fit.
bool Pipeline::Configure(const PipelineSetup& setup) {
  const ScanParameter& dev = setup.dev;
  const uint32_t deviceLine = uint32_t{dev.BitPerPixel} * dev.PixelNum / 8;

  // The start of the next sheet stays for the next page of the job when the line format is
  // the same: the device goes on after it whatever the window says.
  std::vector<uint8_t> carried;
  if (threadsStarted_) Pause();
  // lastDeviceLineBytes_ still describes the previous page here; ConfigureStages overwrites it
  // later.
  if (dataIn_.CarryBytes != 0 && dataIn_.CarryBuffer != nullptr && deviceLine == lastDeviceLineBytes_ &&
      setup.traits.carriesNextPage) {
    // A copy is needed because the carry area lies inside image_, which FreeBuffers releases
    // below.
    carried.assign(dataIn_.CarryBuffer, dataIn_.CarryBuffer + dataIn_.CarryBytes);
  }
  // The stage threads serve every page of a job. Paused, they read nothing the configuration
  // writes, so they stay; a thread that has ended (a stage error, the data-in stage told to stop)
  // is stopped with the others now, and a different set of stages gets new threads below.
  if (threadsStarted_ && !ThreadsReusable()) StopThreads();
  FreeBuffers();
  const bool configured = ConfigureStages(setup, carried);
  // JoinThreads and not StopThreads, since the latter would also free the buffers and clear the
  // enable flags just set up. The next StartThreads then creates threads for the new set of
  // stages.
  if (threadsStarted_ && !(configured && multiThread_ && ThreadsMatchStages())) JoinThreads();
  return configured;
}

// A thread whose function has returned is still joinable until it is joined, so joinable() alone
// can't tell a live thread from an ended one. The error code and the terminate mark show which
// threads have left or will leave their loop.
bool Pipeline::ThreadsReusable() const {
  if (errorCode_.load() != 0) return false;
  for (int i = 0; i < kStageCount; ++i) {
    if (threads_[i].joinable() && params_[i].blIsThreadNeedToTerminate) return false;
  }
  return true;
}

// READSCAN is left out because it has no thread: the caller of NextBlock plays that stage.
bool Pipeline::ThreadsMatchStages() const {
  for (int i = 0; i < kStageCount; ++i) {
    if (i != kStageReadScan && params_[i].blEnable != threads_[i].joinable()) return false;
  }
  return true;
}

// Plans the filters first, because the buffer sizes depend on them, then allocates, resets the
// records and finally links the stages. On failure it sets the last status and returns false.
bool Pipeline::ConfigureStages(const PipelineSetup& setup, const std::vector<uint8_t>& carried) {
  const ScanParameter& ap = setup.ap;
  const ScanParameter& dev = setup.dev;
  const uint32_t deviceLine = uint32_t{dev.BitPerPixel} * dev.PixelNum / 8;

  // Steps 1 to 7: the filter steps.
  FilterPlanInput plan;
  plan.ap = ap;
  plan.dev = dev;
  plan.inquiry = setup.inquiry;
  plan.traits = setup.traits;
  plan.singlePassDuplex = setup.singlePassDuplex;
  plan.lineDiffAmount = setup.lineDiffAmount;
  plan.sensorOffset = setup.sensorOffset;
  plan.frontLeftCut = setup.frontLeftCut;
  plan.frontRightCut = setup.frontRightCut;
  plan.rearLeftCut = setup.rearLeftCut;
  plan.rearRightCut = setup.rearRightCut;
  filters_.Plan(plan);
  if (!filters_.StepsAvailable()) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // The division truncates, so 7 pixels of 1 bit give 0 bytes. AllocateBuffers divides by the
  // device line length and relies on this check.
  if (deviceLine == 0 || uint32_t{ap.BitPerPixel} * ap.PixelNum / 8 == 0) {
    DebugPrint(1, "InitializeThreadVars: a line of no bytes cannot be scanned");
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // AllocateBuffers reads multiThread_ and singlePassDuplex_, so both must be set before it runs.
  multiThread_ = setup.multiThread;
  singlePassDuplex_ = setup.singlePassDuplex;
  io_ = setup.io;
  ioGate_ = setup.ioGate;
  rearReady_ = setup.rearReady;
  lastDeviceLineBytes_ = deviceLine;

  if (!AllocateBuffers(setup)) return false;
  DebugPrintf(1, "Buffer size=%x Total block size=%x", blockSize_,
              multiThread_ ? 4 * blockSize_ : blockSize_);

  // Step 13: every record afresh.
  errorCode_ = 0;
  // The buffer pointers are left alone in this loop, since AllocateBuffers has just filled in
  // pDest and pDest2. The links below derive each pSrc from them.
  for (int i = 0; i < kStageCount; ++i) {
    ThreadParam& r = params_[i];
    r.blEnable = false;
    r.wIDPrev = r.wIDNext = r.wIDNext2 = kNoStage;
    r.wCurrentSlot = 0;
    r.blDuplex = ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX;
    r.dwBlockSize = blockSize_;
    r.dwRemainingLine = 0;
    r.blIsThreadNeedToTerminate = false;
    r.dwSrcWidth = dev.PixelNum;
    r.dwSrcLength = dev.LineNum;
    r.dwDestWidth = ap.PixelNum;
    r.dwDestLength = ap.LineNum;
    r.bSrcMode = dev.ScanMode;
    r.bDestMode = ap.ScanMode;
    r.bSrcBitPerPixel = dev.BitPerPixel;
    r.bDestBitPerPixel = ap.BitPerPixel;
    r.pProcParam = nullptr;
  }

  // Step 14: the data-in stage.
  dataIn_.ResetPage();
  dataIn_.IoGate = setup.ioGate;
  dataIn_.SinglePass = setup.singlePassDuplex;
  // In this mode one device block holds lines of both sides in turn, and DUPLEXUNPACK separates
  // them before any other stage sees them.
  dataIn_.SingleStream = setup.traits.InterleavedSides() && ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX;
  std::memcpy(dataIn_.PadFront, setup.padFront, 3);
  std::memcpy(dataIn_.PadRear, setup.padRear, 3);
  // A cut of 10 lines with a line difference of 4 gives 10 + 2 × 4 = 18 lines.
  dataIn_.TopDroppedLines = filters_.CutLines() + 2u * filters_.LineDiffAmount();
  dataIn_.Transport = setup.io;
  dataIn_.Traits = setup.traits;
  dataIn_.TranBlock = setup.tranBlockKnob;
  dataIn_.Q7Eop = setup.q7eopKnob;
  dataIn_.CarryBytes = 0;
  if (!carried.empty() && dataIn_.CarryBuffer != nullptr) {
    std::memcpy(dataIn_.CarryBuffer, carried.data(), carried.size());
    dataIn_.CarryBytes = static_cast<uint32_t>(carried.size());
  }
  {
    // A paused REAR_WRITEFILE thread still looks at its threshold when woken.
    platform::MutexLock lock(mutex_);
    rearWriter_ = {setup.rearPage, setup.rearReady, 0};
  }

  // Step 15: the links.
  ThreadParam& dataIn = params_[kStageDataIn];
  dataIn.blEnable = true;
  // DATAIN and DUPLEXUNPACK count down device lines, while the filters and the rear writer count
  // down output lines. ResetPage makes the same distinction.
  dataIn.dwRemainingLine = dev.LineNum;
  dataIn.pProcParam = &dataIn_;
  // Names the stage whose output the next link attaches to: DATAIN, or DUPLEXUNPACK once that is
  // inserted. From there wIDNext leads to the front side and wIDNext2 to the rear.
  uint16_t producer = kStageDataIn;
  if (dataIn_.SingleStream) {
    ThreadParam& unpack = params_[kStageDuplexUnpack];
    unpack.blEnable = true;
    unpack.wIDPrev = kStageDataIn;
    dataIn.wIDNext = kStageDuplexUnpack;
    unpack.pSrc = dataIn.pDest;
    unpack.dwRemainingLine = dev.LineNum;
    producer = kStageDuplexUnpack;
  }
  ThreadParam& p = params_[producer];
  if (filters_.Enabled()) {
    ThreadParam& filter = params_[kStageFilter];
    filter.blEnable = true;
    filter.wIDPrev = producer;
    p.wIDNext = kStageFilter;
    filter.pSrc = p.pDest;
    filter.dwRemainingLine = ap.LineNum;
    filter.pProcParam = &filters_;
    if (singlePassDuplex_) {
      ThreadParam& rear = params_[kStageFilterRear];
      rear.blEnable = true;
      rear.wIDPrev = producer;
      p.wIDNext2 = kStageFilterRear;
      rear.pSrc = p.pDest2;
      rear.dwRemainingLine = ap.LineNum;
      rear.pProcParam = &filters_;
    }
  }
  if (singlePassDuplex_) {
    ThreadParam& writer = params_[kStageRearWriteFile];
    writer.blEnable = true;
    writer.pProcParam = &rearWriter_;
    writer.dwRemainingLine = ap.LineNum;
    // With filters the rear side runs from the producer through FILTER_REAR to the writer. Without
    // them the writer reads the producer's second output directly.
    if (filters_.Enabled()) {
      ThreadParam& rear = params_[kStageFilterRear];
      writer.wIDPrev = kStageFilterRear;
      rear.wIDNext = kStageRearWriteFile;
      writer.pSrc = rear.pDest;
    } else {
      writer.wIDPrev = producer;
      p.wIDNext2 = kStageRearWriteFile;
      writer.pSrc = p.pDest2;
    }
  }
  // READSCAN is linked as the consumer of the last front stage but never enabled, so no thread is
  // made for it. Its flags and current slot still hold back the producer when the caller is slow.
  const uint16_t last = filters_.Enabled() ? uint16_t{kStageFilter} : producer;
  ThreadParam& readScan = params_[kStageReadScan];
  readScan.wIDPrev = last;
  params_[last].wIDNext = kStageReadScan;
  readScan.pSrc = params_[last].pDest;
  return true;
}

// Start addresses of the areas carved from the one allocation. A null member means that this
// configuration doesn't need the area.
struct Pipeline::Areas {
  uint8_t* dataIn = nullptr;
  uint8_t* singleStream = nullptr;
  uint8_t* filter = nullptr;
  uint8_t* filterTemp = nullptr;
  uint8_t* lineDiff = nullptr;
  uint8_t* mode1 = nullptr;
  uint8_t* cut = nullptr;
  uint8_t* carry = nullptr;
};

// Settles the block size, adds up the total, makes one allocation and carves it into aligned
// areas. The total and the carve sizes are computed separately, so a change to one must be matched
// in the other.
bool Pipeline::AllocateBuffers(const PipelineSetup& setup) {
  FreeBuffers();
  const ScanParameter& ap = setup.ap;
  const ScanParameter& dev = setup.dev;
  const uint64_t lineBytes = uint64_t{dev.BitPerPixel} * dev.PixelNum / 8;
  const bool duplex = ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX;
  const bool singleStream = setup.traits.InterleavedSides() && duplex;

  uint64_t block = uint64_t{setup.bufferSizeKB} * 1024;
  DebugPrintf(1, "Default buffer size=%d %d", static_cast<int>(block), static_cast<int>(setup.bufferSizeKB));
  if (setup.bufferSizeKB == 0) {
    DebugPrintf(1, "VID=%x PID=%x option=%x", setup.vendorId, setup.productId, setup.options);
  }
  if (setup.bufferKnob != 0) {
    block = uint64_t(uint32_t(setup.bufferKnob)) * 1024;
    DebugPrintf(1, "Default buffer size force=%d", static_cast<int>(block));
  }
  if (setup.traits.transferInLineUnits) {
    const uint64_t unit = setup.transLineUnitKnob != 0
                              ? uint64_t(uint32_t(setup.transLineUnitKnob)) * (duplex ? 2 : 1)
                              : (duplex ? 16 : 8);
    // Rounds down to whole units but keeps at least one. With block = 262144, unit = 16 and 5100
    // bytes per line, n is 262144 / 16 / 5100 = 3 and the block becomes 3 × 16 × 5100 = 244800
    // bytes.
    const uint64_t n = std::max<uint64_t>(1, block / unit / lineBytes);
    block = n * unit * lineBytes;
    DebugPrintf(1, "Transfer ?N line change buffer size to %i (%i * %i line * %i BytesPerLine)",
                static_cast<int>(block), static_cast<int>(n), static_cast<int>(unit),
                static_cast<int>(lineBytes));
  }
  // Doubling comes after the rounding to line units, so the block is still a multiple of the unit
  // at this point.
  if (setup.traits.doubleBlockAbove200 && ap.XRes > 200 && ap.ScanMode >= TRX9_MODE_GREY &&
      ap.ScanMode <= TRX9_MODE_COLOUR_DEEP) {
    block *= 2;
  }
  const uint16_t cap = protocol::Be16(setup.inquiry + protocol::inquiry::kTransferCap);
  // The inquiry value counts units of 65536 bytes: 2 limits the block to 131072. Zero sets no
  // limit.
  if (cap != 0) block = std::min<uint64_t>(block, uint64_t{cap} * 65536);
  if (block != 0) {
    // A block holds at least one line, or the data-in stage could never move on; and one
    // READ (two blocks for a single stream) must fit the command's length field.
    block = std::max(block, lineBytes);
    // For a single stream the limit is 0xFFFFFF / 2 = 8388607 bytes, because one READ there fills
    // two blocks.
    block = std::min(block, kMaxTransfer / (singleStream ? 2 : 1));
  }
  blockSize_ = static_cast<uint32_t>(block);

  // One side's ring of slots, or a single block without threads. Slot s of a ring starts s blocks
  // in.
  const uint64_t unitBytes = block * (multiThread_ ? kSlotCount : 1);
  const uint64_t sides = singlePassDuplex_ ? 2 : 1;
  // Counts blocks per slot. Single-pass duplex with interleaved sides and filters gives 1 + 1 + 2
  // + 2 + 2 = 8, matching two each for data-in, unpack, filter and filter temp.
  uint64_t blocks = 1;
  if (singlePassDuplex_) {
    blocks += 1;
    DebugPrint(1, "Allocate data in buffer *2");
  }
  if (singleStream) {
    blocks += 2;
    DebugPrint(1, "Allocate RM62DUPLEX 2Unit ");
  }
  if (filters_.Enabled()) {
    blocks += 2;
    DebugPrint(1, "Allocate Filter 2UNit");
    if (singlePassDuplex_) {
      blocks += 2;
      DebugPrint(1, "Allocate Filter +2Unit");
    }
  }
  uint64_t total = blocks * block;
  if (multiThread_) {
    total *= kSlotCount;
    DebugPrintf(1, "Allocate memory * %i of all", kSlotCount);
  }
  const char* kind = singlePassDuplex_ ? "DUPLEX" : "SIMPLEX";
  if (filters_.LineDiffBytes() != 0) {
    total += filters_.LineDiffBytes() * sides;
    DebugPrintf(1, "Allocate line difference(%i) buffer for %s size=%i", filters_.LineDiffAmount(), kind,
                static_cast<int>(filters_.LineDiffBytes() * sides));
  }
  if (filters_.Mode1Bytes() != 0) {
    total += filters_.Mode1Bytes() * sides;
    DebugPrintf(1, "Allocate Mode 1 Trans buffer for %s size=%i", kind,
                static_cast<int>(filters_.Mode1Bytes() * sides));
  }
  if (filters_.CutBytes() != 0) {
    total += filters_.CutBytes() * sides;
    DebugPrintf(1, "Allocate CutImage buffer for %s size=%i", kind,
                static_cast<int>(filters_.CutBytes() * sides));
  }
  const bool carry = setup.traits.carriesNextPage;
  if (carry) {
    total += block;
    DebugPrintf(1, "Allocate for Q7 EOP buffer %i", static_cast<int>(block));
    if (singlePassDuplex_) {
      total += block;
      DebugPrintf(1, "Allocate for Q7 EOP buffer duplex %i", static_cast<int>(block));
    }
  }
  if (total == 0) {
    DebugPrint(1, "memory allocate 0 bytes");
    SetLastStatus(status::kOutOfMemory);
    return false;
  }
  // Slack for rounding each area up to its alignment.
  const uint64_t bytes = total + kAreaAlignment * kAreaCount;
  // The sum is 64-bit while size_t may be 32-bit. Without this check the size passed to new could
  // be cut short and the areas would run past the memory.
  if (bytes > SIZE_MAX / 2) {
    SetLastStatus(status::kOutOfMemory);
    return false;
  }
  // The nothrow form reports failure as null, which is handled below. The bytes are not
  // initialised.
  image_.reset(new (std::nothrow) uint8_t[bytes]);
  if (!image_) {
    DebugPrintf(1, "memory allocate %llu bytes failed", static_cast<unsigned long long>(bytes));
    SetLastStatus(status::kOutOfMemory);
    return false;
  }
  allocated_ = bytes;
  DebugPrintf(1, "Allocate image buffer @ %X size=%x", Low32(image_.get()), static_cast<unsigned>(total));

  uint8_t* cursor = image_.get();
  // Rounds the cursor up to the next multiple of 64 and then moves it past the area: a cursor at
  // 0x1041 gives an area at 0x1080. It has no bounds check and depends on the total computed
  // above.
  auto carve = [&](uint64_t size) {
    cursor = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(cursor) + kAreaAlignment - 1) &
                                        ~uintptr_t{kAreaAlignment - 1});
    uint8_t* area = cursor;
    cursor += size;
    return area;
  };
  Areas a;
  a.dataIn = carve(unitBytes * sides);
  DebugPrintf(1, "Data In buffer @ %X size=%x", Low32(a.dataIn), static_cast<unsigned>(unitBytes * sides));
  if (singlePassDuplex_)
    DebugPrintf(1, "Data In buffer rear @ %X + %x", Low32(a.dataIn), static_cast<unsigned>(unitBytes));
  if (singleStream) {
    a.singleStream = carve(2 * unitBytes);
    DebugPrintf(1, "RM62 Duplex buffer @ %x size=%x (front+rear)", Low32(a.singleStream),
                static_cast<unsigned>(2 * unitBytes));
  }
  if (filters_.Enabled()) {
    a.filter = carve(unitBytes * sides);
    DebugPrintf(1, "Allocate Filter image buffer @ %X", Low32(a.filter));
    a.filterTemp = carve(unitBytes * sides);
    DebugPrintf(1, "Allocate Filter image temp buffer @ %X", Low32(a.filterTemp));
  }
  if (filters_.LineDiffBytes() != 0) {
    a.lineDiff = carve(filters_.LineDiffBytes() * sides);
    DebugPrintf(1, "Allocate Line Difference buffer @ %X", Low32(a.lineDiff));
  }
  if (filters_.Mode1Bytes() != 0) {
    a.mode1 = carve(filters_.Mode1Bytes() * sides);
    DebugPrintf(1, "Allocate Mode1 transform buffer @ %X", Low32(a.mode1));
  }
  if (filters_.CutBytes() != 0) {
    a.cut = carve(filters_.CutBytes() * sides);
    DebugPrintf(1, "Allocate CutImage buffer @ %X", Low32(a.cut));
  }
  if (carry) {
    a.carry = carve(block * sides);
    DebugPrintf(1, "Allocate Q7 EOP buffer @ %X", Low32(a.carry));
  }

  ThreadParam& dataIn = params_[kStageDataIn];
  dataIn.pDest = a.dataIn;
  // The rear ring follows the whole front ring, not each front slot. A single stream uses both
  // halves as one ring of double-sized slots instead, which is how StageDuplexUnpack addresses it.
  dataIn.pDest2 = singlePassDuplex_ ? a.dataIn + unitBytes : nullptr;
  dataIn_.CarryBuffer = a.carry;
  if (a.singleStream != nullptr) {
    params_[kStageDuplexUnpack].pDest = a.singleStream;
    params_[kStageDuplexUnpack].pDest2 = a.singleStream + unitBytes;
  }
  if (a.filter != nullptr) {
    params_[kStageFilter].pDest = a.filter;
    params_[kStageFilterRear].pDest = singlePassDuplex_ ? a.filter + unitBytes : nullptr;
  }
  const bool ringRear = setup.sensorOffset > 0;
  // The filters receive the addresses of the padding and missing-line members of dataIn_, not just
  // their present values. SetPadding must therefore wait for idle stages before it changes the
  // padding.
  if (filters_.Enabled() && !filters_.Attach(a.filterTemp, a.filterTemp + block, a.lineDiff, a.mode1, a.cut,
                                             ringRear, dataIn_.PadFront, dataIn_.PadRear,
                                             &dataIn_.FrontMissingLines, &dataIn_.RearMissingLines)) {
    FreeBuffers();
    SetLastStatus(status::kBadParameter);
    return false;
  }
  return true;
}

// Readies the flags, counters and rear target for a new page without waking anyone. Work begins
// when StartThreads marks the DATAIN slots ready.
bool Pipeline::ResetPage(PageBuffer* rearPage) {
  platform::MutexLock lock(mutex_);
  WaitIdle(lock);
  dataIn_.ResetPage();
  rearWriter_.ApRemainThreshold = 0;
  rearWriter_.buffer = rearPage;
  // Both are cleared first, so that the previous page's direct target can't be used if the
  // conditions below fail.
  rearWriter_.inPlace = false;
  dataIn_.RearDirect = nullptr;
  // The rear side written once: straight from the device into the page when no filter step
  // stands between them and the page is in memory.
  const ThreadParam& writer = params_[kStageRearWriteFile];
  const ThreadParam& in = params_[kStageDataIn];
  const uint64_t lineBytes = uint64_t{in.bSrcBitPerPixel} * in.dwSrcWidth / 8;
  if (rearPage != nullptr && writer.blEnable && writer.wIDPrev == kStageDataIn && !dataIn_.SingleStream &&
      !dataIn_.Traits.carriesNextPage &&
      lineBytes == uint64_t{writer.bDestBitPerPixel} * writer.dwDestWidth / 8 && rearPage->Position() == 0) {
    // A null result leaves RearDirect unset, and StageRearWrite then appends each block instead.
    dataIn_.RearDirect = rearPage->WritableAt(0, lineBytes * in.dwSrcLength);
    rearWriter_.inPlace = dataIn_.RearDirect != nullptr;
  }
  rearDone_ = false;
  filters_.ResetPage();
  for (ThreadParam& r : params_) {
    if (!r.blEnable) continue;
    const bool deviceSide = r.wID == kStageDataIn || r.wID == kStageDuplexUnpack;
    // With 3300 device lines reduced to 1650 output lines, DATAIN counts down from 3300 and FILTER
    // from 1650.
    r.dwRemainingLine = deviceSide ? r.dwSrcLength : r.dwDestLength;
  }
  for (int i = 0; i < kStageCount; ++i) {
    // A block keeps its slot number along the whole chain, so all stages must start from slot 0
    // together. A stage one slot off would wait on flags that belong to another block.
    params_[i].wCurrentSlot = 0;
    for (int s = 0; s < kSlotCount; ++s) {
      free_[i][s] = 1;
      ready_[i][s] = 0;
      outputLines_[i][s] = 0;
    }
  }
  paused_ = false;
  return true;
}

// Waits until no stage is in a turn, then writes under the lock, so a running stage never sees
// half-changed padding.
void Pipeline::SetPadding(const uint8_t front[3], const uint8_t rear[3]) {
  platform::MutexLock lock(mutex_);
  WaitIdle(lock);
  std::memcpy(dataIn_.PadFront, front, 3);
  std::memcpy(dataIn_.PadRear, rear, 3);
}

// Called for each page. The first call creates one thread per enabled stage; later calls find them
// waiting and only hand DATAIN its slots. ResetPage has to come first, as it clears the pause and
// the flags.
bool Pipeline::StartThreads() {
  if (!threadsStarted_) {
    for (int i = 0; i < kStageCount; ++i) {
      ThreadParam& r = params_[i];
      if (!r.blEnable || i == kStageReadScan) continue;
      try {
        // Capturing r by reference works because it refers to an element of params_, which lives
        // as long as the pipeline.
        threads_[i] = std::thread([this, &r] { ThreadFunction(r); });
      } catch (const std::system_error&) {
        DebugPrintf(1, "Create Thread failure MyID=%i", i);
        SetLastStatus(status::kSystem);
        threadsStarted_ = true;  // so that the stop joins what did start
        StopThreads();
        return false;
      }
      // std::thread::id has no portable numeric form, so its hash stands in as the number for the
      // log.
      r.dwThreadID = static_cast<uint32_t>(std::hash<std::thread::id>{}(threads_[i].get_id()));
      DebugPrintf(1, "Create thread MyID=%i SystemID=%x", i, r.dwThreadID);
    }
    threadsStarted_ = true;
  }
  platform::MutexLock lock(mutex_);
  // DATAIN has no producer to mark its slots ready, so all of them are offered here. How far it
  // runs ahead is limited by the free flags of its consumers.
  for (int s = 0; s < kSlotCount; ++s) ready_[kStageDataIn][s] = 1;
  for (auto& cv : wake_) cv.notify_all();
  return true;
}

// Ends the threads and also gives up the buffers and the stage set, so Configure must run before
// the next start. Returns false when a stage had failed.
bool Pipeline::StopThreads() {
  if (!threadsStarted_) return true;
  const bool ok = JoinThreads();
  for (ThreadParam& r : params_) r.blEnable = false;
  FreeBuffers();
  return ok;
}

// Ends the threads but leaves buffers and enable flags as they are, which Configure needs. The
// caller must not hold mutex_, because the threads take it on their way out.
bool Pipeline::JoinThreads() {
  if (!threadsStarted_) return true;
  // Every thread that runs, whatever the records now enable (a configuration may have changed them).
  {
    // Setting the marks under the lock closes the gap between a thread's check and its wait;
    // otherwise it could miss the notification and the join would hang.
    platform::MutexLock lock(mutex_);
    for (int i = 0; i < kStageCount; ++i) {
      if (threads_[i].joinable()) params_[i].blIsThreadNeedToTerminate = true;
    }
  }
  for (auto& cv : wake_) cv.notify_all();
  // A data-in stage waiting for the gate finds the terminate mark once it has it.
  if (ioGate_ != nullptr && threads_[kStageDataIn].joinable()) ioGate_->Set();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Cleared only after the joins. Threads started later would otherwise see the old mark and leave
  // at once.
  for (ThreadParam& r : params_) r.blIsThreadNeedToTerminate = false;
  const uint32_t error = errorCode_.load();
  if (error != 0) SetLastStatus(error);
  threadsStarted_ = false;
  return error == 0;
}

// Needs mutex_ held. A stage may run when its current slot holds input and the same slot is free
// in every consumer: with slot 1 ready here but still in use by wIDNext2, the stage waits even if
// wIDNext is free.
bool Pipeline::WorkPossible(const ThreadParam& r) const {
  if (paused_ || errorCode_.load() != 0) return false;
  const uint16_t s = r.wCurrentSlot;
  if (!ready_[r.wID][s]) return false;
  if (r.wIDNext != kNoStage && !free_[r.wIDNext][s]) return false;
  if (r.wIDNext2 != kNoStage && !free_[r.wIDNext2][s]) return false;
  return true;
}

// True when no stage is working and none could start, so no further block or wake-up can come. The
// waiting loops check it to avoid sleeping forever.
bool Pipeline::Dry() const {
  for (int i = 0; i < kStageCount; ++i) {
    if (i == kStageReadScan || !params_[i].blEnable) continue;
    if (busy_[i] || WorkPossible(params_[i])) return false;
  }
  return true;
}

// Returns with the lock held, and since a stage sets its busy mark under that lock, no turn can
// start until the caller lets go. The wait releases the lock meanwhile so that running turns can
// finish.
void Pipeline::WaitIdle(platform::MutexLock& lock) {
  idle_.wait(lock.native(), [this]() TRX9_REQUIRES(mutex_) {
    return std::none_of(std::begin(busy_), std::end(busy_), [](bool b) { return b; });
  });
}

// Drops every block still queued between stages. The free flags are not restored here; ResetPage
// does that.
void Pipeline::ClearReadyFlags() {
  for (auto& stage : ready_) std::fill(std::begin(stage), std::end(stage), 0);
}

// Signals the rear page early, once the writer's remaining lines have fallen to the threshold:
// with 100 it fires at 100 or fewer. A threshold of 0 turns this off, and rearDone_ keeps it to
// one signal per page.
void Pipeline::CheckRearThreshold(ThreadParam& r) {
  const uint32_t threshold = rearWriter_.ApRemainThreshold;
  if (threshold == 0 || r.dwRemainingLine.load() > threshold || rearDone_) return;
  DebugPrintf(1, "AP remain %i line To End Thread func set event",
              static_cast<int>(r.dwRemainingLine.load()));
  rearDone_ = true;
  if (rearReady_ != nullptr) rearReady_->Set();
  idle_.notify_all();
}

// The loop of one stage thread: wait under the lock until the current slot can be worked on, run
// the stage without the lock, then publish the result under the lock and move to the next slot. It
// ends on the terminate mark or when its own stage fails.
void Pipeline::ThreadFunction(ThreadParam& r) {
  const uint64_t self = platform::sysinfo::CurrentThreadId();
  RegisterLogThread(self);
  const uint16_t id = r.wID;
  // The wake-ups a finished turn owes, sent once the lock is let go when the thread goes on
  // working: a thread woken while the lock is held would wake only to wait for it, and the
  // waker would pay a second wake-up to hand it over, both before its next transfer.
  WakeSet owed;
  platform::MutexLock lock(mutex_);
  for (;;) {
    for (;;) {
      if (id == kStageRearWriteFile) CheckRearThreshold(r);
      // Tested before looking for work, so a marked thread leaves even when blocks are waiting.
      if (r.blIsThreadNeedToTerminate) {
        DebugPrint(3, "ThreadFunction: ExitThread");
        Wake(owed);
        lock.unlock();
        UnregisterLogThread(self);
        return;
      }
      if (WorkPossible(r)) break;
      // Owed wake-ups must go out before this thread sleeps. Kept back, they could leave the
      // consumer and this stage waiting for each other.
      Wake(owed);
      wake_[id].wait(lock.native());
    }
    const uint16_t s = r.wCurrentSlot;
    // Set before the lock is released, so that WaitIdle and Dry count this turn from the moment it
    // begins.
    busy_[id] = true;
    lock.unlock();
    Wake(owed);
    DebugPrintf(3, "Thread %i Slot %i goto work", id, s);
    uint32_t out = 0;
    const bool ok = RunStage(r, &out);
    lock.lock();
    busy_[id] = false;
    // The failing thread ends here. The other stages see the error in WorkPossible, start nothing
    // more and stay waiting until they are joined.
    if (!ok) {
      // A stage may have stored a more exact code already, which is kept.
      if (errorCode_.load() == 0) errorCode_ = status::kDeviceFailure;
      wake_[kStageReadScan].notify_all();
      idle_.notify_all();
      lock.unlock();
      UnregisterLogThread(self);
      return;
    }
    DebugPrintf(3, "Thread %i / Slot %i Doing result Outline=%i", id, s, static_cast<int>(out));
    outputLines_[id][s] = out;
    // The caller may have ended the page (no lines left) while this turn ran.
    const uint32_t remaining = SaturatingSub(r.dwRemainingLine.load(), out);
    r.dwRemainingLine = remaining;
    DebugPrintf(3, "Thread %i Remainig Lines=%i", id, static_cast<int>(remaining));
    // Input and output flags change together under the lock. Consumers find the slot ready with
    // its line count already stored, and the producer sees it free again.
    ready_[id][s] = 0;
    free_[id][s] = 1;
    for (uint16_t c : {r.wIDNext, r.wIDNext2}) {
      if (c == kNoStage) continue;
      ready_[c][s] = 1;
      free_[c][s] = 0;
      owed.stages |= 1u << c;
    }
    // Wraps after the last slot. Producer and consumer advance the same way, so they meet at the
    // same slot in turn.
    r.wCurrentSlot = static_cast<uint16_t>((s + 1) % kSlotCount);
    if (remaining == 0) {
      DebugPrintf(3, "Thread %i End of processing", id);
      // Withdraws all of DATAIN's slots, the ones offered at the start included, so it doesn't go
      // on reading after the last line.
      if (id == kStageDataIn) std::fill(std::begin(ready_[id]), std::end(ready_[id]), 0);
      if (id == kStageRearWriteFile) {
        DebugPrint(3, "Rear page set event ready rear page");
        rearDone_ = true;
        if (rearReady_ != nullptr) rearReady_->Set();
      }
    } else {
      // The producer may be waiting for the slot just freed.
      if (r.wIDPrev != kNoStage) owed.stages |= 1u << r.wIDPrev;
      // DATAIN offers the slot to itself again, since no producer will do it.
      if (id == kStageDataIn) ready_[id][s] = 1;
    }
    // READSCAN and the idle waiters wait for a ready block (woken above when this stage feeds
    // READSCAN), for the rear page, or for the pipeline to run dry. A stage that goes on with
    // its next block changes none of those, nor does one that stops while another is still
    // busy (that one's own stop is the one that may leave the pipeline dry); waking them for
    // it would cost a switch to the caller's thread and back per block.
    const bool stops = remaining == 0 || !WorkPossible(r);
    if (remaining == 0 ||
        (stops && std::none_of(std::begin(busy_), std::end(busy_), [](bool b) { return b; }))) {
      owed.stages |= 1u << kStageReadScan;
      owed.idle = true;
    }
  }
}

// Bit c of stages stands for stage c, so a value of 10 wakes stages 1 and 3. The set is empty
// afterwards, so calling this again sends nothing twice.
void Pipeline::Wake(WakeSet& owed) {
  for (int c = 0; owed.stages != 0; ++c, owed.stages >>= 1) {
    if (owed.stages & 1u) wake_[c].notify_all();
  }
  if (owed.idle) idle_.notify_all();
  owed.idle = false;
}

// Used by the stage threads and by RunSingleThreaded alike. READSCAN has no work of its own and
// would end in the failing default.
bool Pipeline::RunStage(ThreadParam& r, uint32_t* linesOut) {
  switch (r.wID) {
    case kStageFilter:
      return filters_.Run(r, false, linesOut);
    case kStageFilterRear:
      return filters_.Run(r, true, linesOut);
    case kStageDataIn:
      return StageDataIn(r, linesOut);
    case kStageRearWriteFile:
      return StageRearWrite(r, linesOut);
    case kStageDuplexUnpack:
      return StageDuplexUnpack(r, linesOut);
    default:
      return false;
  }
}

bool Pipeline::StageDuplexUnpack(ThreadParam& r, uint32_t* linesOut) {
  const uint32_t s = r.wCurrentSlot;
  const uint32_t lines = r.arOutputLines[r.wIDPrev][s];
  const size_t lineBytes = size_t{r.bSrcBitPerPixel} * r.dwSrcWidth / 8;
  // A source slot holds both sides and is therefore two blocks long, while each output slot is
  // one.
  const uint8_t* source = r.pSrc + size_t{s} * 2 * r.dwBlockSize;
  uint8_t* front = r.pDest + size_t{s} * r.dwBlockSize;
  uint8_t* rear = r.pDest2 + size_t{s} * r.dwBlockSize;
  if (lineBytes != 0) {
    for (uint32_t i = 0; i < lines; ++i) {
      std::memcpy(front + i * lineBytes, source + 2 * i * lineBytes, lineBytes);
      std::memcpy(rear + i * lineBytes, source + (2 * i + 1) * lineBytes, lineBytes);
    }
  }
  *linesOut = lines;
  return true;
}

// Passes one block of the rear side to the page buffer. The size comes from the producer's line
// count for this slot, so the producer must have finished the slot first.
bool Pipeline::StageRearWrite(ThreadParam& r, uint32_t* linesOut) {
  auto& param = *static_cast<RearWriterParam*>(r.pProcParam);
  const uint32_t s = r.wCurrentSlot;
  const uint32_t lines = r.arOutputLines[r.wIDPrev][s];
  const uint64_t bytes = uint64_t{r.bDestBitPerPixel} * r.dwDestWidth / 8 * lines;
  *linesOut = 0;
  // An empty turn succeeds before the buffer is looked at, so a missing buffer is an error only
  // when there are bytes to store.
  if (bytes == 0) return true;
  *linesOut = lines;
  if (param.buffer == nullptr) {
    r.pdwErrorCode->store(status::kBadParameter);
    return false;
  }
  // With inPlace, DATAIN was given the page's own memory as its target, so only the byte count is
  // passed on. Otherwise the block is handed over from its slot.
  const bool stored = param.inPlace ? param.buffer->Commit(bytes)
                                    : param.buffer->Append(r.pSrc + size_t{s} * r.dwBlockSize, bytes);
  if (!stored) {
    r.pdwErrorCode->store(param.buffer->ErrorCode());
    return false;
  }
  return true;
}

// Gives each enabled stage one turn on the caller's thread. Slot 0 is used throughout, because
// wCurrentSlot is never advanced here and the buffers hold a single block.
bool Pipeline::RunSingleThreaded() {
  static constexpr struct {
    uint16_t id;
    const char* format;
  } kOrder[] = {
      {kStageDataIn, "DATAIN Out lines=%i Remainig Lines=%i"},
      {kStageDuplexUnpack, "DUPLEX_UNPACK Out lines=%i Remainig Lines=%i"},
      {kStageFilter, "FILTER_FRONT Out lines=%i Remainig Lines=%i"},
      {kStageFilterRear, "FILTER_REAROut lines=%i Remainig Lines=%i"},
      {kStageRearWriteFile, "REAR_WRITEFILE Out lines=%i Remainig Lines=%i"},
  };
  // The order of the table puts producers before consumers, since each stage reads the line count
  // its producer stored just before.
  for (const auto& step : kOrder) {
    ThreadParam& r = params_[step.id];
    if (!r.blEnable) continue;
    uint32_t out = 0;
    if (!RunStage(r, &out)) {
      if (errorCode_.load() == 0) errorCode_ = status::kDeviceFailure;
      SetLastStatus(errorCode_.load());
      return false;
    }
    platform::MutexLock lock(mutex_);
    const uint32_t remaining = SaturatingSub(r.dwRemainingLine.load(), out);
    r.dwRemainingLine = remaining;
    outputLines_[step.id][0] = out;
    DebugPrintf(3, step.format, static_cast<int>(out), static_cast<int>(remaining));
    // The rearDone_ test keeps the event from being set a second time after the threshold has
    // already fired.
    if (step.id == kStageRearWriteFile && remaining == 0 && !rearDone_) {
      rearDone_ = true;
      if (rearReady_ != nullptr) rearReady_->Set();
    }
  }
  return true;
}

// Delivers the next block of the front side. Without threads it runs the whole chain once; with
// threads it waits for the current READSCAN slot. In threaded mode the slot stays the caller's
// until ReleaseBlock.
bool Pipeline::NextBlock(Block* block, Room room) {
  ThreadParam& rs = params_[kStageReadScan];
  const uint16_t producer = rs.wIDPrev;
  if (!multiThread_) {
    if (errorCode_.load() != 0) {
      SetLastStatus(errorCode_.load());
      return false;
    }
    const ThreadParam& in = params_[kStageDataIn];
    const uint32_t before = in.dwRemainingLine.load();
    // A single stream's slot holds line pairs of both sides: never the caller's buffer.
    const uint32_t turnLines = DataInTurnLines(in, before);
    // The device data can go straight to the caller when DATAIN feeds READSCAN directly, the line
    // lengths agree and the whole turn fits: a turn of 48 lines needs room for at least 48.
    const bool direct = room.data != nullptr && producer == kStageDataIn && !dataIn_.SingleStream &&
                        DataInLineBytes(in) == room.lineBytes && turnLines != 0 && turnLines <= room.lines;
    dataIn_.FrontDirect = direct ? room.data : nullptr;
    const bool ran = RunSingleThreaded();
    // Cleared before the result is checked, so that no later turn writes into memory the caller
    // has taken back.
    dataIn_.FrontDirect = nullptr;
    if (!ran) return false;
    block->data = direct ? room.data : params_[producer].pDest;
    block->inPlace = direct;
    {
      platform::MutexLock lock(mutex_);  // written under it by RunSingleThreaded
      block->lines = outputLines_[producer][0];
    }
    // An empty block is an error only when DATAIN had no lines left before the turn. Otherwise it
    // is returned as a success with 0 lines, and the caller may ask again.
    if (block->lines == 0 && before == 0) {
      DebugPrint(1, "ReadScan: the pipeline has no more lines for this page");
      SetLastStatus(status::kDeviceFailure);
      return false;
    }
    return true;
  }
  platform::MutexLock lock(mutex_);
  const uint16_t s = rs.wCurrentSlot;
  while (!ready_[kStageReadScan][s] && errorCode_.load() == 0) {
    // Checked under the same lock as the wait. With nothing running and nothing able to run, no
    // one would wake this thread.
    if (Dry()) {
      DebugPrint(1, "ReadScan: the pipeline has no more lines for this page");
      SetLastStatus(status::kDeviceFailure);
      return false;
    }
    DebugPrintf(3, "Thread Readscan wait Event slot=%i", s);
    wake_[kStageReadScan].wait(lock.native());
    DebugPrint(3, "Thread Readscan get Event");
  }
  // Blocks finished before a stage failed still reach the caller; the failure stops the
  // first read that needs more.
  if (!ready_[kStageReadScan][s]) {
    SetLastStatus(errorCode_.load());
    return false;
  }
  // Points into the producer's ring without copying. The producer can't reuse the slot while
  // READSCAN's free flag for it is 0.
  block->data = params_[producer].pDest + size_t{s} * blockSize_;
  block->lines = outputLines_[producer][s];
  return true;
}

// Returns the slot taken by NextBlock and wakes the producer, which may be held up by it. Call it
// once per delivered block, since each call moves on one slot. Without threads there is nothing to
// return.
void Pipeline::ReleaseBlock() {
  if (!multiThread_) return;
  platform::MutexLock lock(mutex_);
  ThreadParam& rs = params_[kStageReadScan];
  const uint16_t s = rs.wCurrentSlot;
  free_[kStageReadScan][s] = 1;
  ready_[kStageReadScan][s] = 0;
  rs.wCurrentSlot = static_cast<uint16_t>((s + 1) % kSlotCount);
  wake_[rs.wIDPrev].notify_all();
}

// The writer may already be at or below the new threshold with no further turn coming, so the
// check is made here at once as well as in its thread.
void Pipeline::SetRearThreshold(uint32_t lines) {
  platform::MutexLock lock(mutex_);
  rearWriter_.ApRemainThreshold = lines;
  CheckRearThreshold(params_[kStageRearWriteFile]);
  wake_[kStageRearWriteFile].notify_all();
}

// Waits until the rear page is done or its threshold is reached. Returns false when a stage failed
// or the pipeline ran dry before that.
bool Pipeline::WaitRearPage() {
  platform::MutexLock lock(mutex_);
  while (!rearDone_ && errorCode_.load() == 0 && !Dry()) idle_.wait(lock.native());
  return rearDone_;
}

// Stops new turns, waits for the running ones and drops the queued blocks. paused_ stays set until
// ResetPage, so the threads remain alive but idle in between.
void Pipeline::Pause() {
  if (!multiThread_ || !threadsStarted_) return;
  platform::MutexLock lock(mutex_);
  paused_ = true;
  WaitIdle(lock);
  ClearReadyFlags();
}

// Ends a page early. DATAIN's remaining lines go to 0 before the gate is opened, so a stage that
// was waiting there finds the page already over.
void Pipeline::EndPage() {
  if (!multiThread_ || !threadsStarted_) return;
  {
    platform::MutexLock lock(mutex_);
    ClearReadyFlags();
    params_[kStageDataIn].dwRemainingLine = 0;
  }
  if (ioGate_ != nullptr) ioGate_->Set();
  Pause();
}

// Only marks and wakes the thread, without waiting for it to end. The mark stays set until a join,
// so ThreadsReusable makes the next Configure replace the threads.
void Pipeline::TerminateDataIn() {
  platform::MutexLock lock(mutex_);
  params_[kStageDataIn].blIsThreadNeedToTerminate = true;
  wake_[kStageDataIn].notify_all();
}

// Returns early below log level 3, which spares formatting some thirty lines per stage. READSCAN
// is listed although it is never enabled, as its links and slot matter too.
void Pipeline::DumpThreadParams() const {
  if (!LogEnabled(3)) return;
  for (int i = 0; i < kStageCount; ++i) {
    const ThreadParam& r = params_[i];
    if (!r.blEnable && i != kStageReadScan) continue;
    const char* n = StageName(static_cast<uint16_t>(i));
    DebugPrintf(3, "ThreadParam[%s].phEventList = %x", n, Low32(r.phEventList));
    DebugPrintf(3, "ThreadParam[%s].dwThreadID = %i", n, static_cast<int>(r.dwThreadID));
    DebugPrintf(3, "ThreadParam[%s].wID = %i", n, r.wID);
    DebugPrintf(3, "ThreadParam[%s].wIDPrev = %s(%i)", n, StageName(r.wIDPrev), r.wIDPrev);
    DebugPrintf(3, "ThreadParam[%s].wIDNext = %s(%i)", n, StageName(r.wIDNext), r.wIDNext);
    DebugPrintf(3, "ThreadParam[%s].wIDNext2 = %s(%i)", n, StageName(r.wIDNext2), r.wIDNext2);
    DebugPrintf(3, "ThreadParam[%s].arFreeStatus = %x", n, Low32(r.arFreeStatus));
    DebugPrintf(3, "ThreadParam[%s].arReadyStatus = %x", n, Low32(r.arReadyStatus));
    DebugPrintf(3, "ThreadParam[%s].pSrc = %x", n, Low32(r.pSrc));
    DebugPrintf(3, "ThreadParam[%s].pDest = %x", n, Low32(r.pDest));
    DebugPrintf(3, "ThreadParam[%s].pDest2 = %x", n, Low32(r.pDest2));
    DebugPrintf(3, "ThreadParam[%s].pdwErrorCode = %x (value=%i)", n, Low32(r.pdwErrorCode),
                static_cast<int>(r.pdwErrorCode->load()));
    DebugPrintf(3, "ThreadParam[%s].blIsThreadNeedToTerminate = %i ", n, r.blIsThreadNeedToTerminate ? 1 : 0);
    DebugPrintf(3, "ThreadParam[%s].blDuplex = %i", n, r.blDuplex ? 1 : 0);
    DebugPrintf(3, "ThreadParam[%s].blEnable = %i", n, r.blEnable ? 1 : 0);
    DebugPrintf(3, "ThreadParam[%s].wCurrentSlot = %i", n, r.wCurrentSlot);
    DebugPrintf(3, "ThreadParam[%s].dwBlockSize = %i", n, static_cast<int>(r.dwBlockSize));
    DebugPrintf(3, "ThreadParam[%s].dwRemainingLine = %i", n, static_cast<int>(r.dwRemainingLine.load()));
    DebugPrintf(3, "ThreadParam[%s].arOutputLines = %x", n, Low32(r.arOutputLines));
    DebugPrintf(3, "ThreadParam[%s].dwSrcWidth = %i", n, static_cast<int>(r.dwSrcWidth));
    DebugPrintf(3, "ThreadParam[%s].dwSrcLength = %i", n, static_cast<int>(r.dwSrcLength));
    DebugPrintf(3, "ThreadParam[%s].dwDestWidth = %i", n, static_cast<int>(r.dwDestWidth));
    DebugPrintf(3, "ThreadParam[%s].dwDestLength = %i", n, static_cast<int>(r.dwDestLength));
    DebugPrintf(3, "ThreadParam[%s].bSrcMode = %i", n, r.bSrcMode);
    DebugPrintf(3, "ThreadParam[%s].bDestMode = %i", n, r.bDestMode);
    DebugPrintf(3, "ThreadParam[%s].bSrcBitPerPixel = %i", n, r.bSrcBitPerPixel);
    DebugPrintf(3, "ThreadParam[%s].bDestBitPerPixel = %i", n, r.bDestBitPerPixel);
    DebugPrintf(3, "ThreadParam[%s].pProcParam = %x", n, Low32(r.pProcParam));
  }
}

}  // namespace trx9::engine
