// SPDX-License-Identifier: MIT
// A transport that records every command and answers from a script, for testing the
// layers above the transport without a device.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "transport/io_interface.h"

namespace trx9::test {

// Each Execute call appends a Sent record to a log shared with the test, then looks the command up
// in the answers table and returns that entry's error, with its data for a read. A command without
// an entry succeeds and leaves the read buffer alone, so tests script only the replies they need.
// Entries must be in place before the command is sent.
struct Sent {
  std::vector<uint8_t> command;
  std::vector<uint8_t> dataOut;
  uint32_t requested = 0;
};

class FakeTransport : public CIOInterface {
 public:
  struct Answer {
    uint32_t error = 0;
    std::vector<uint8_t> data;
  };
  // Key: opcode << 8 | data type code (READ/SEND), or opcode << 8 for the others.
  std::map<uint32_t, Answer> answers;
  // Not owned: the vector must outlive the transport.
  std::vector<Sent>* log;

  explicit FakeTransport(std::vector<Sent>* sink) : log(sink) {
    std::strcpy(InterfaceName, "USB HIGH");
    std::strcpy(PortName, "USB");
  }
  static uint32_t Key(uint8_t opcode, uint8_t code = 0) { return uint32_t(opcode) << 8 | code; }

  uint32_t GetInterfaceType() override { return 1; }
  uint32_t ExecuteIn(const uint8_t* cmd, uint32_t len, uint8_t* buf, uint32_t n, uint32_t* got) override {
    log->push_back({{cmd, cmd + len}, {}, n});
    // Reports all n bytes as read even when the scripted data is shorter.
    if (got) *got = n;
    const Answer* a = Find(cmd);
    if (a == nullptr) return 0;
    size_t copied = std::min<size_t>(n, a->data.size());
    if (copied != 0) std::memcpy(buf, a->data.data(), copied);
    return a->error;
  }
  uint32_t ExecuteOut(const uint8_t* cmd, uint32_t len, const uint8_t* buf, uint32_t n) override {
    log->push_back({{cmd, cmd + len}, buf != nullptr ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{}, n});
    const Answer* a = Find(cmd);
    return a ? a->error : 0;
  }
  uint32_t ExecuteNoData(const uint8_t* cmd, uint32_t len) override {
    log->push_back({{cmd, cmd + len}, {}, 0});
    const Answer* a = Find(cmd);
    return a ? a->error : 0;
  }

 private:
  const Answer* Find(const uint8_t* cmd) const {
    // For these two, byte 2 of the command helps pick the answer: 0x28 with code 0x80 finds key
    // 0x2880.
    bool typed = cmd[0] == 0x28 || cmd[0] == 0x2A;
    auto it = answers.find(Key(cmd[0], typed ? cmd[2] : 0));
    return it == answers.end() ? nullptr : &it->second;
  }
};

}  // namespace trx9::test
