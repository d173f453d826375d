// SPDX-License-Identifier: MIT
// A ScannerState over a recording transport, with a log in a private folder: the ground
// the service operations' unit tests stand on.
#pragma once

#include <gtest/gtest.h>

#include "diag/log.h"
#include "diag/status.h"
#include "fake_transport.h"
#include "scanner/scanner_state.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9::test {

class ScannerStateTest : public ::testing::Test {
 protected:
  ScannerStateTest() {
    auto io = std::make_unique<FakeTransport>(&sent_);
    fake_ = io.get();
    s_.io = std::move(io);
    s_.inquiry = inquiry_;
    SetCurrentDeviceConfig(&row_);
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
  }
  ~ScannerStateTest() override {
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
  }
  void Answer(uint8_t opcode, uint8_t code, std::vector<uint8_t> data, uint32_t error = 0) {
    fake_->answers[FakeTransport::Key(opcode, code)] = {error, std::move(data)};
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  TempDir dir_;
  uint8_t inquiry_[96] = {};
  DeviceConfig row_{0x1209, 0x0001, 256, 0};
  std::vector<Sent> sent_;
  FakeTransport* fake_ = nullptr;
  ScannerState s_;
};

}  // namespace trx9::test
