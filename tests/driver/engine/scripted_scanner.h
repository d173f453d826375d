// SPDX-License-Identifier: MIT
// A scanner behind the transport interface, scripted for the engine's tests: it keeps the
// window it is sent and answers the image READ from sheets of patterned lines, with an end
// of page where a sheet is shorter than the window, the duplex kinds (two passes, one pass
// by turns, one interleaved stream), carry-over of the next sheet, the residue count and
// failures at a chosen READ. Each side's line y holds Pattern(side, y, i).
//
// Thread-safe: the data-in thread and the test's thread call in concurrently.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "protocol/window_description.h"
#include "transport/io_interface.h"

namespace trx9::test {

inline uint8_t Pattern(uint32_t side, uint32_t line, uint32_t i) {
  return static_cast<uint8_t>(side * 61 + line * 7 + i * 3 + (line >> 5));
}

class ScriptedScanner : public CIOInterface {
 public:
  enum class Duplex { kTwoPass, kAlternate, kInterleaved };
  struct Command {
    uint8_t opcode;
    uint8_t dataType;  // READ and SEND
    uint32_t length;
    uint8_t control;  // byte 5 of the 6-byte blocks
  };

  // Set up before the scan starts.
  uint32_t paper = 1;              // sheets in the feeder
  uint32_t sheetLines = 1u << 30;  // device lines a sheet gives per side (before its end)
  Duplex duplex = Duplex::kTwoPass;
  bool carry = false;    // option 0x400: the rest of an end-of-page READ is what follows
  bool residue = false;  // option 0x08: the end-of-page figure counts the bytes left over
  uint8_t lamp = 1;
  uint8_t background = 0;                  // every byte of the background raster (READ 0x9B)
  std::map<uint8_t, uint32_t> failOpcode;  // opcode -> status of every such command
  std::optional<uint32_t> failRead;        // the n-th image READ (0-based) of the job ...
  uint32_t failStatus = 154;               // ... fails with this

  uint32_t GetInterfaceType() override { return 1; }

  uint32_t ExecuteIn(const uint8_t* cmd, uint32_t len, uint8_t* buf, uint32_t n, uint32_t* got) override {
    std::lock_guard lock(mutex_);
    Log(cmd, len, n);
    if (got) *got = n;
    if (auto f = failOpcode.find(cmd[0]); f != failOpcode.end()) return f->second;
    switch (cmd[0]) {
      case protocol::opcode::kMediaCheck:
        buf[0] = (paper > 0 || pending_) ? 1 : 0;
        return 0;
      case protocol::opcode::kRead:
        if (cmd[2] == protocol::dtc::kLamp) {
          buf[0] = lamp;
          return 0;
        }
        if (cmd[2] == protocol::dtc::kImage) return ReadImage(buf, n);
        if (cmd[2] == protocol::dtc::kBackground) {
          std::memset(buf, background, n);
          return 0;
        }
        std::memset(buf, 0, n);
        return 0;
      default:
        std::memset(buf, 0, n);
        return 0;
    }
  }
  uint32_t ExecuteOut(const uint8_t* cmd, uint32_t len, const uint8_t* buf, uint32_t n) override {
    std::lock_guard lock(mutex_);
    Log(cmd, len, n);
    if (auto f = failOpcode.find(cmd[0]); f != failOpcode.end()) return f->second;
    if (cmd[0] == protocol::opcode::kSetWindow) {
      window_ = protocol::DecodeSetWindowData({buf, n});
      if (!window_) return 116;
    }
    return 0;
  }
  uint32_t ExecuteNoData(const uint8_t* cmd, uint32_t len) override {
    std::lock_guard lock(mutex_);
    Log(cmd, len, 0);
    if (auto f = failOpcode.find(cmd[0]); f != failOpcode.end()) return f->second;
    if (cmd[0] == protocol::opcode::kScan) {
      streams_.clear();
      reads_ = 0;
      if (pending_) {
        streams_ = std::move(*pending_);
        pending_.reset();
      } else {
        if (paper == 0 || !window_) return 105;
        --paper;
        streams_ = StreamsOf(sheet_++);
      }
      scanning_ = true;
    }
    if (cmd[0] == protocol::opcode::kReleaseUnit) {
      scanning_ = false;
      if (cmd[5] & 1) pending_.reset();
    }
    return 0;
  }

  std::vector<Command> Commands() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  size_t Count(uint8_t opcode, int dataType = -1) const {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(), [&](const Command& c) {
      return c.opcode == opcode && (dataType < 0 || c.dataType == dataType);
    });
  }
  std::optional<protocol::WindowDescription> Window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  uint32_t ImageReads() const {
    std::lock_guard lock(mutex_);
    return imageReads_;
  }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  // One stream of device lines: a side, or both sides line by line.
  struct Stream {
    std::vector<uint32_t> sides;  // side ids, by turns line by line
    uint32_t lineBytes = 0;
    uint64_t total = 0, valid = 0, cursor = 0;
    uint8_t At(uint64_t offset) const {
      const uint64_t line = offset / lineBytes;
      const uint32_t side = sides[line % sides.size()];
      return Pattern(side, static_cast<uint32_t>(line / sides.size()),
                     static_cast<uint32_t>(offset % lineBytes));
    }
  };

  void Log(const uint8_t* cmd, uint32_t len, uint32_t n) {
    const bool typed = cmd[0] == protocol::opcode::kRead || cmd[0] == protocol::opcode::kSend;
    log_.push_back({cmd[0], typed ? cmd[2] : uint8_t{0}, n, len >= 6 ? cmd[5] : uint8_t{0}});
  }

  std::deque<Stream> StreamsOf(uint32_t sheet) {
    const uint32_t lineBytes = window_->LineBytes();
    const bool duplex2 = window_->ADFMode == protocol::adf_mode::kDuplex;
    const uint32_t lines = duplex2 ? window_->LineNum / 2u : window_->LineNum;
    auto side = [&](std::vector<uint32_t> ids) {
      Stream s;
      s.sides = std::move(ids);
      s.lineBytes = lineBytes;
      s.total = uint64_t{lines} * lineBytes * s.sides.size();
      s.valid = std::min<uint64_t>(s.total, uint64_t{sheetLines} * lineBytes * s.sides.size());
      return s;
    };
    alternate_ = duplex2 && duplex == Duplex::kAlternate;
    if (!duplex2) return {side({2 * sheet})};
    if (duplex == Duplex::kInterleaved) return {side({2 * sheet, 2 * sheet + 1})};
    return {side({2 * sheet}), side({2 * sheet + 1})};
  }

  uint32_t ReadImage(uint8_t* buf, uint32_t n) {
    const uint32_t index = imageReads_++;
    std::memset(buf, 0, n);
    if (failRead && *failRead == index) return failStatus;
    if (!scanning_) return 116;
    if (streams_.empty()) return EndOfPage(0, n);
    Stream& st = streams_[alternate_ ? reads_++ % streams_.size() : 0];
    const uint64_t take = std::min<uint64_t>(n, st.valid - std::min(st.cursor, st.valid));
    for (uint64_t i = 0; i < take; ++i) buf[i] = st.At(st.cursor + i);
    st.cursor += take;
    if (take == n && (st.cursor < st.valid || st.valid == st.total)) {
      if (!alternate_ && st.cursor == st.total) streams_.pop_front();
      return 0;
    }
    if (!alternate_) streams_.pop_front();
    if (carry && take < n) Continue(buf + take, n - static_cast<uint32_t>(take));
    return EndOfPage(static_cast<uint32_t>(take), n);
  }

  // The start of what follows, after an end of page: the rear side, or the next sheet.
  void Continue(uint8_t* out, uint32_t n) {
    Stream* next = nullptr;
    if (!streams_.empty()) {
      next = &streams_.front();
    } else {
      if (!pending_) {
        if (paper == 0) return;
        --paper;
        pending_ = StreamsOf(sheet_++);
      }
      next = &pending_->front();
    }
    const uint64_t take = std::min<uint64_t>(n, next->valid - std::min(next->cursor, next->valid));
    for (uint64_t i = 0; i < take; ++i) out[i] = next->At(next->cursor + i);
    next->cursor += take;
  }

  uint32_t EndOfPage(uint32_t valid, uint32_t n) {
    SenseInformation = residue ? n - valid : valid;
    return 184;
  }

  mutable std::mutex mutex_;
  std::vector<Command> log_;
  std::optional<protocol::WindowDescription> window_;
  std::deque<Stream> streams_;
  std::optional<std::deque<Stream>> pending_;
  bool scanning_ = false;
  bool alternate_ = false;
  uint32_t reads_ = 0;
  uint32_t sheet_ = 0;
  uint32_t imageReads_ = 0;
};

}  // namespace trx9::test
