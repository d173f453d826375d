// SPDX-License-Identifier: MIT
// A scan as the firmware runs it: the window the host set, the sheet in the feed path and the
// streams of device lines that image READs take their bytes from. Part of DeviceState,
// guarded by the owning Firmware's lock.
//
// What READ 0x00 delivers, by duplex kind (the window's ADFMode and the model's data):
//  - simplex: the front side's lines;
//  - duplex in two passes: the front side's lines, then the rear side's, from one SCAN;
//  - single-pass duplex (INQUIRY 94 bit 4, or option 0x08 above 300 dpi): READs alternate,
//    front block, rear block, front block, ...;
//  - single-stream duplex (option 0x100): one stream of line pairs, front line then rear line,
//    the rear sensor half an inch behind the front one and, in colour, the red, green and
//    blue rows a model-given spacing apart (uncorrected: the host re-aligns them).
// A stream shorter than the window (the sheet ended) ends with CHECK CONDITION, end of page
// (80/04): the data phase has its full length, the information field counts the valid
// bytes (or, with option 0x08, the bytes that are not). The rest of that READ is zero,
// except on models with option 0x400: there it already holds the start of what comes next,
// the rear side or the next sheet (which the feeder then gives up), and the next SCAN goes on
// after it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "faults.h"
#include "feeder.h"
#include "paper.h"
#include "rendering.h"

namespace trx9::sim {

// One sequence of device lines: one side, or the two sides of a single-stream duplex line
// by line.
struct ImageStream {
  std::vector<std::shared_ptr<const SideRenderer>> sides;  // 1, or 2 interleaved
  uint32_t lineBytes = 0;
  uint32_t lines = 0;       // the whole stream
  uint32_t validLines = 0;  // before the end of page; == lines when the sheet is long enough
  uint64_t cursor = 0;      // bytes taken

  uint64_t TotalBytes() const { return uint64_t{lines} * lineBytes; }
  uint64_t ValidBytes() const { return uint64_t{validLines} * lineBytes; }
  // Bytes [offset, offset + n) into out.
  void Render(uint64_t offset, uint32_t n, uint8_t* out) const;

  // The last line a READ took only part of: the next READ takes the rest without rendering it again.
  mutable uint64_t partialLine = UINT64_MAX;
  mutable std::vector<uint8_t> partial;
};

// The paper every sheet is made of. A side's pictures are taken in turn, like a stack of
// different originals: sheet n (counting every sheet loaded, 1 first) shows picture
// (n - 1) mod count. No pictures: the built-in test page.
struct PaperStock {
  PaperSize size;
  std::vector<std::shared_ptr<const Picture>> front;
  std::vector<std::shared_ptr<const Picture>> rear;

  // Null: the test page.
  std::shared_ptr<const Picture> PictureFor(uint32_t sheet, Side side) const {
    const auto& pictures = side == Side::kFront ? front : rear;
    if (pictures.empty()) return nullptr;
    return pictures[(sheet == 0 ? 0 : sheet - 1) % pictures.size()];
  }
};

struct ScanSession {
  bool scanning = false;
  bool alternate = false;  // single-pass duplex: READs take the streams by turns
  uint32_t reads = 0;
  uint32_t sheet = 0;
  std::deque<ImageStream> streams;
  std::optional<Sense> jam;  // set: every image READ fails with it until RELEASE UNIT
  // The next sheet, already begun after an end of page (option 0x400).
  std::optional<std::pair<uint32_t, std::deque<ImageStream>>> carried;
  // Faults armed for a line of the page (Fault::line).
  std::vector<Fault> lineFaults;
};

}  // namespace trx9::sim
