// SPDX-License-Identifier: MIT
#include "engine/data_in.h"

#include <algorithm>
#include <cstring>

#include "diag/log.h"
#include "diag/status.h"
#include "engine/pipeline.h"
#include "filters/filters.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "scanner/commands.h"

namespace trx9::engine {

namespace {

// A negative level turns the raw dumps on, just as 5 and above does.
bool RawDumps() {
  int32_t level = LoggerLevel();
  return level >= 5 || level < 0;
}

void StartDump(const char* name) {
  DumpToFile(name, nullptr, 0, kDumpReplace | kDumpInSavePath);
}
void AppendDump(const char* name, const uint8_t* data, uint32_t n) {
  DumpToFile(name, data, n, kDumpAppend | kDumpInSavePath);
}

// One side's end of page.
struct SideCounts {
  std::atomic<uint32_t>& missing;
  std::atomic<uint32_t>& pad;
};

// The valid bytes of a block that ended the paper. The figure comes from the device: it is
// kept within the block whichever way the device counts.
uint32_t ValidBytes(const DataInParams& p, uint32_t n) {
  const uint32_t info = p.Transport->SenseInformation;
  // With a block of 1000 bytes and a reported 300, a device that counts missing bytes leaves 700
  // valid, the other kind 300. A figure of n or more is caught before the subtraction, which would
  // otherwise wrap round in unsigned arithmetic.
  if (p.Traits.eopCountsMissing) return info >= n ? 0 : n - info;
  return std::min(info, n);
}

// Scales missing device lines to the caller's page, leaving out the lines dropped at the top: with
// 1100 source lines, 100 dropped, 500 wanted and 200 missing, 500 * 200 / 1000 gives 100.
// Fractions are cut off, and the scaled figure is capped at the page length.
uint32_t PadLinesFor(const ThreadParam& r, const DataInParams& p, uint32_t missing) {
  if (r.dwSrcLength == r.dwDestLength) return missing;
  // Signed 64-bit arithmetic lets a drop larger than the page come out negative, so that the next
  // line catches it, and zero too, before it becomes a divisor.
  const int64_t lines = int64_t{r.dwSrcLength} - p.TopDroppedLines;
  if (lines <= 0) return std::min(missing, r.dwDestLength);
  const auto pad = static_cast<uint32_t>(double(r.dwDestLength) * missing / double(lines));
  return std::min(pad, r.dwDestLength);
}

// Steps of the end of page for one side: pad the rest of the block, count what is missing.
void EndOfPage(ThreadParam& r, DataInParams& p, uint8_t* block, uint32_t n, const uint8_t* pad,
               SideCounts counts, uint32_t lineBytes) {
  const uint32_t valid = ValidBytes(p, n);
  filters::Fill(block + valid, n - valid, r.dwSrcWidth, r.bSrcMode, pad);
  const uint32_t remaining = r.dwRemainingLine.load();
  // A line that arrived only in part counts as missing. The remaining count still includes this
  // block's lines: with 100 remaining and 25 and a half arrived, 75 are missing.
  const uint32_t arrived = valid / lineBytes;
  const uint32_t missing = remaining > arrived ? remaining - arrived : 0;
  counts.missing = missing;
  counts.pad = PadLinesFor(r, p, missing);
  p.EopSeen = true;
}

}  // namespace

uint32_t DataInLineBytes(const ThreadParam& r) {
  return uint32_t{r.bSrcBitPerPixel} * r.dwSrcWidth / 8;
}

uint32_t DataInTurnLines(const ThreadParam& r, uint32_t remaining) {
  const uint32_t lineBytes = DataInLineBytes(r);
  // A block of 65536 bytes holds 8 whole lines of 7650 bytes; with 5 lines remaining the turn is
  // 5. The zero test keeps a side without a line size from dividing by zero.
  return lineBytes == 0 ? 0 : std::min(r.dwBlockSize / lineBytes, remaining);
}

bool StageDataIn(ThreadParam& r, uint32_t* linesOut) {
  DataInParams& p = *static_cast<DataInParams*>(r.pProcParam);
  *linesOut = 0;
  p.IoGate->Wait();
  // The destructor reopens the gate on every way out below, early returns and the failure return
  // included.
  struct Gate {
    platform::Event* event;
    ~Gate() { event->Set(); }
  } gate{p.IoGate};

  // Tested after the wait, so a stop requested while this call was held at the gate is still seen.
  // The call then succeeds with zero lines and stores no error code.
  if (r.blIsThreadNeedToTerminate) {
    DebugPrint(3, "VLThreadCallingFunction::StageDataIn Thread Need terminate I will do nothing");
    return true;
  }
  const uint32_t lineBytes = DataInLineBytes(r);
  if (lineBytes == 0) return true;
  // One reading of the atomic serves the turn's size, the first-block test, the place in the rear
  // page and the missing-line count, so these cannot disagree.
  const uint32_t remaining = r.dwRemainingLine.load();
  uint32_t lines = DataInTurnLines(r, remaining);
  const uint32_t bytes = lines * lineBytes;
  if (lines == 0) return true;
  DebugPrintf(3, "StageDataIn Read %i lines", static_cast<int>(lines));

  const uint32_t s = r.wCurrentSlot;
  // A slot of a single stream is two blocks long, because each of its reads brings a front and a
  // rear line for every line of the turn.
  uint8_t* d = p.SingleStream ? r.pDest + size_t{s} * 2 * r.dwBlockSize : r.pDest + size_t{s} * r.dwBlockSize;
  if (p.FrontDirect != nullptr) d = p.FrontDirect;
  uint8_t* d2 = (!p.SingleStream && r.pDest2 != nullptr) ? r.pDest2 + size_t{s} * r.dwBlockSize : nullptr;
  if (d2 != nullptr && p.RearDirect != nullptr)
    d2 = p.RearDirect + size_t{r.dwSrcLength - remaining} * lineBytes;
  const bool firstBlock = r.dwSrcLength == remaining;
  uint32_t failure = 0;

  // Bytes saved at the last end of page are the start of this one and must go out before the
  // device is read again. The EopSeen test keeps them from being output on the page that saved
  // them; ResetPage clears it for the next.
  if (p.Traits.carriesNextPage && p.CarryBytes != 0 && !p.EopSeen) {
    const uint32_t capacity = p.SingleStream ? 2 * bytes : bytes;
    const uint32_t carried = std::min(p.CarryBytes, capacity);
    std::memcpy(d, p.CarryBuffer, carried);
    // A single stream carries line pairs; the other kinds carry lines of one side.
    lines = std::min(p.SingleStream ? carried / lineBytes / 2 : carried / lineBytes, lines);
    DebugPrintf(1, "StageDataIn: Output previous read data size=%i lines=%i", static_cast<int>(p.CarryBytes),
                static_cast<int>(lines));
    p.CarryBytes = 0;
    *linesOut = lines;
    return true;
  }

  auto read = [&](uint8_t* into, uint32_t n) {
    uint32_t length = n;
    return ScsiRead(*p.Transport, protocol::dtc::kImage, length, 0, into, nullptr);
  };

  if (r.blDuplex && p.SinglePass && !p.SingleStream) {
    // Tested once for both sides, so a front end of page found below still lets the rear read of
    // the same turn take place. Later turns only pad, and still report their lines, so the page
    // reaches its full length.
    if (p.EopSeen) {
      filters::Fill(d, bytes, r.dwSrcWidth, r.bSrcMode, p.PadFront);
      filters::Fill(d2, bytes, r.dwSrcWidth, r.bSrcMode, p.PadRear);
    } else {
      const bool dumps = RawDumps();
      if (dumps && firstBlock) StartDump("ReadIO_Front.raw");
      // A front failure does not stop the turn: the rear read follows in any case, and the two
      // results are weighed afterwards.
      uint32_t front = read(d, bytes);
      if (front == 0) {
        if (dumps) AppendDump("ReadIO_Front.raw", d, bytes);
      } else if (front == status::kEndOfPage) {
        EndOfPage(r, p, d, bytes, p.PadFront, {p.FrontMissingLines, p.FrontPadLines}, lineBytes);
        DebugPrintf(1, "MT:front EOP in last %i line DataIn=%i", static_cast<int>(p.FrontPadLines.load()),
                    static_cast<int>(p.FrontMissingLines.load()));
      }
      if (dumps && firstBlock) StartDump("ReadIO_Rear.raw");
      uint32_t rear = read(d2, bytes);
      if (rear == 0) {
        if (dumps) AppendDump("ReadIO_Rear.raw", d2, bytes);
      } else if (rear == status::kEndOfPage) {
        EndOfPage(r, p, d2, bytes, p.PadRear, {p.RearMissingLines, p.RearPadLines}, lineBytes);
        DebugPrintf(1, "MT:rear EOP in last %i line Datain=%i", static_cast<int>(p.RearPadLines.load()),
                    static_cast<int>(p.RearMissingLines.load()));
      }
      // The rear read's failure is the one reported; a front failure stands when the rear
      // read itself went through.
      if (rear != 0 && rear != status::kEndOfPage) {
        failure = rear;
      } else if (front != 0 && front != status::kEndOfPage) {
        failure = front;
      }
    }
  } else {
    const uint32_t n = p.SingleStream ? 2 * bytes : bytes;
    const uint32_t marked = p.SingleStream ? 2 * lineBytes : lineBytes;
    if (p.EopSeen) {
      filters::Fill(d, n, r.dwSrcWidth, r.bSrcMode, p.PadFront);
    } else {
      const bool dumps = RawDumps();
      if (dumps && firstBlock) StartDump("ReadIO.raw");
      uint32_t result = read(d, n);
      // Marked before the dump is written, so the dump shows the mark too.
      if (p.TranBlock != 0) std::memset(d, 10, marked);
      if (result == 0) {
        if (dumps) AppendDump("ReadIO.raw", d, n);
      } else if (result == status::kEndOfPage) {
        uint32_t valid = ValidBytes(p, n);
        if (p.Traits.carriesNextPage) {
          // The bytes behind the paper's end must be saved before the mark or the padding below
          // overwrites them. Without a buffer the count goes back to zero, or the next page would
          // copy from a null pointer.
          p.CarryBytes = n - valid;
          if (p.CarryBytes != 0 && p.CarryBuffer != nullptr)
            std::memcpy(p.CarryBuffer, d + valid, p.CarryBytes);
          if (p.CarryBuffer == nullptr) p.CarryBytes = 0;
          DebugPrintf(1, "StageDataIn: copy %i byte to Q7 EOP buffer", static_cast<int>(p.CarryBytes));
        }
        if (p.Q7Eop != 0) {
          // A visible mark where the paper ended; the block counts as read.
          const uint32_t at = valid >= n ? n - marked : valid / lineBytes * lineBytes;
          // The mark starts at the line where the paper ended, but is held inside the block: for a
          // single stream with 100-byte lines and n = 1000, a start of 900 moves back to 800 to
          // fit the 200-byte pair.
          std::memset(d + std::min(at, n - marked), 0, marked);
          valid = n;
        } else {
          filters::Fill(d + valid, n - valid, r.dwSrcWidth, r.bSrcMode, p.PadFront);
        }
        uint32_t arrived = valid / lineBytes;
        // Fifteen arrived lines of a single stream make seven complete pairs; the odd front line
        // counts as missing.
        if (p.SingleStream) arrived /= 2;
        const uint32_t missing = remaining > arrived ? remaining - arrived : 0;
        p.FrontMissingLines = missing;
        p.FrontPadLines = PadLinesFor(r, p, missing);
        if (p.SingleStream) {
          p.RearMissingLines = missing;
          p.RearPadLines = p.FrontPadLines.load();
        }
        p.EopSeen = true;
        DebugPrintf(1, "MT:EOP in last %i line DataIn=%i", static_cast<int>(p.FrontPadLines.load()),
                    static_cast<int>(missing));
      } else {
        failure = result;
      }
    }
  }

  // An end of page does not get here as a failure. On a real one *linesOut is still zero, so the
  // block is not reported as read.
  if (failure != 0) {
    DebugPrintf(3, "Error during device IO code=%i", static_cast<int>(failure));
    r.pdwErrorCode->store(failure);
    return false;
  }
  *linesOut = lines;
  return true;
}

}  // namespace trx9::engine
