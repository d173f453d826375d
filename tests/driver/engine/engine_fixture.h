// SPDX-License-Identifier: MIT
// The scan engine over a scripted scanner, with a log in a private folder and a manual
// clock: the ground of the page cycle's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "engine/scan_engine.h"
#include "engine/scan_setup.h"
#include "pages/page_buffer.h"
#include "platform/clock.h"
#include "scanner/commands.h"
#include "scripted_scanner.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9::test {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clockScope_(clock_) {
    auto io = std::make_unique<ScriptedScanner>();
    dev_ = io.get();
    s_.io = std::move(io);
    inquiry_[54] = inquiry_[55] = 1;  // colour and grey align to single pixels
    inquiry_[57] = inquiry_[58] = 8;
    inquiry_[91] = 129;
    s_.inquiry = inquiry_;
    s_.RearPageBuffer = std::make_unique<PageBuffer>();
    s_.RearDataReadyEvent = std::make_unique<platform::Event>(true, false);
    s_.IoReadyEvent = std::make_unique<platform::Event>(false, false);
    SetCurrentDeviceConfig(&row_);
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
  }
  ~EngineTest() override {
    engine_.reset();
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
  }

  engine::ScanEngine& Engine(bool multiThread) {
    engine::EngineHooks hooks;
    hooks.mediaCheck = [this](uint8_t* paper) {
      if (s_.RearPageInMemory) {
        *paper = 1;
        return true;
      }
      uint32_t error = MediaCheckCommand(*s_.io, paper);
      if (error != 0) SetLastStatus(error);
      return error == 0;
    };
    hooks.optionMultiThread = [multiThread] { return uint8_t{multiThread ? uint8_t{2} : uint8_t{1}}; };
    engine_ = std::make_unique<engine::ScanEngine>(s_, std::move(hooks));
    return *engine_;
  }

  // A single-pass duplex scanner that gives both sides by turns, `paper` sheets of
  // `sheetLines` device lines a side.
  void SinglePassDuplex(uint32_t paper, uint32_t sheetLines = 1u << 30) {
    inquiry_[94] = 0x30;
    dev_->duplex = ScriptedScanner::Duplex::kAlternate;
    dev_->paper = paper;
    dev_->sheetLines = sheetLines;
  }

  // An 8-bit grey page of `pixels` × `lines` at 100 dpi, a multi-page ADF job.
  static ScanParameter Grey(uint16_t pixels, uint16_t lines, uint8_t method = 1) {
    ScanParameter p{};
    p.XRes = p.YRes = 100;
    p.Width = static_cast<uint16_t>(pixels * 3);
    p.Length = static_cast<uint16_t>(lines * 3);
    p.PixelNum = pixels;
    p.LineNum = lines;
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.ScanMethod = method;
    p.EnableBatchScan = 1;
    return p;
  }

  // Reads a whole page in reads of `chunk` lines through ReadScan and the effective-line
  // count of ReadScanEx; `effective` receives the sum of the latter.
  std::vector<uint8_t> ReadPage(engine::ScanEngine& e, uint32_t chunk, uint32_t* effective = nullptr) {
    const uint32_t lineSize = engine::LineBytes(s_.ap);
    std::vector<uint8_t> page(size_t{lineSize} * s_.ap.LineNum);
    uint32_t real = 0;
    for (uint32_t line = 0; line < s_.ap.LineNum;) {
      const uint32_t n = std::min(chunk, s_.ap.LineNum - line);
      uint8_t flag = 0xEE;
      if (!e.ReadScan(&flag, page.data() + size_t{line} * lineSize, n * lineSize)) {
        ADD_FAILURE() << "ReadScan at line " << line << " failed with " << LastStatus();
        return page;
      }
      real += e.EffectiveLines(n);
      line += n;
    }
    if (effective != nullptr) *effective = real;
    return page;
  }

  // The page the scripted scanner gives for `side`: `valid` lines of its pattern, then `pad`.
  static std::vector<uint8_t> Expected(uint32_t side, uint32_t lineSize, uint32_t lines, uint32_t valid,
                                       uint8_t pad) {
    std::vector<uint8_t> page(size_t{lineSize} * lines, pad);
    for (uint32_t y = 0; y < std::min(valid, lines); ++y) {
      for (uint32_t i = 0; i < lineSize; ++i) page[size_t{y} * lineSize + i] = Pattern(side, y, i);
    }
    return page;
  }

  // The withdraw byte of the last RELEASE UNIT, or -1.
  int LastRelease() {
    auto commands = dev_->Commands();
    for (auto c = commands.rbegin(); c != commands.rend(); ++c) {
      if (c->opcode == 0x17) return c->control;
    }
    return -1;
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  platform::ManualClock clock_;
  platform::ScopedClock clockScope_;
  TempDir dir_;
  uint8_t inquiry_[96] = {};
  DeviceConfig row_{0x1209, 0x00E0, 1, 0};  // 1 KB blocks: a small page spans many
  ScannerState s_;
  ScriptedScanner* dev_ = nullptr;
  std::unique_ptr<engine::ScanEngine> engine_;
};

}  // namespace trx9::test
