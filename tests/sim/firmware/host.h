// SPDX-License-Identifier: MIT
// The host side of the scanner's USB framing, driven straight into a firmware model: what the
// driver's transport does, without a bus in between. Completions are captured, so a request
// that the firmware holds shows up as "still pending".
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "firmware.h"

namespace trx9::sim::test {

inline CommandBlock Cdb6(uint8_t op, uint8_t length = 0) {
  return {op, 0, 0, 0, length, 0, 0, 0, 0, 0};
}

inline CommandBlock Read(uint8_t dataType, uint32_t length, uint8_t readType = 0) {
  return {opcode::kRead,   0, dataType, readType, 0x0A, 0x0D, uint8_t(length >> 16), uint8_t(length >> 8),
          uint8_t(length), 0};
}

inline CommandBlock Send(uint8_t dataType, uint32_t length, uint16_t qualifier = 0) {
  return {opcode::kSend,
          0,
          dataType,
          0,
          uint8_t(qualifier >> 8),
          uint8_t(qualifier),
          uint8_t(length >> 16),
          uint8_t(length >> 8),
          uint8_t(length),
          0};
}

class Host {
 public:
  struct Request {
    uint32_t id = 0;
    std::shared_ptr<std::optional<InResult>> result = std::make_shared<std::optional<InResult>>();
    int completions() const { return *result ? 1 : 0; }
  };

  // What one command looked like from the host.
  struct Outcome {
    int commandUrb = kUrbOk;
    std::optional<InResult> data;    // the IN data phase, when there is one
    std::optional<InResult> status;  // the status read
    // The status byte, when the status read delivered exactly one.
    std::optional<uint8_t> StatusByte() const {
      if (!status || status->status != kUrbOk || status->data.size() != 1) return std::nullopt;
      return status->data[0];
    }
  };

  explicit Host(Firmware& firmware) : fw_(firmware) {}

  int Out(std::span<const uint8_t> bytes) { return fw_.BulkOut(fw_.Model().bulkOutEndpoint, bytes); }

  Request Submit(uint8_t endpoint, uint32_t length) {
    Request r;
    r.id = nextId_++;
    auto slot = r.result;
    fw_.SubmitIn(endpoint, length, r.id, [slot](InResult result) {
      if (*slot) throw std::logic_error("request completed twice");
      *slot = std::move(result);
    });
    return r;
  }

  // A bulk IN read; nullopt when the firmware would hold it (the read is then cancelled, as a
  // host does on a time-out).
  std::optional<InResult> In(uint32_t length) {
    Request r = Submit(fw_.Model().bulkInEndpoint, length);
    if (!*r.result) fw_.CancelIn(r.id);
    return *r.result;
  }

  Outcome Run(const CommandBlock& cdb, std::vector<uint8_t> out = {}) {
    Outcome o;
    o.commandUrb = Out(cdb);
    if (o.commandUrb != kUrbOk) return o;
    DataPhase phase = DataPhaseOf(cdb);
    if (phase.direction == Direction::kOut && phase.length > 0 && Out(out) != kUrbOk) return o;
    if (phase.direction == Direction::kIn && phase.length > 0) o.data = In(phase.length);
    o.status = In(1);
    return o;
  }

  // REQUEST SENSE as the transport sends it after CHECK CONDITION.
  std::vector<uint8_t> RequestSense() {
    auto o = Run(Cdb6(opcode::kRequestSense, kSenseLength));
    return o.data ? o.data->data : std::vector<uint8_t>{};
  }

 private:
  Firmware& fw_;
  uint32_t nextId_ = 1;
};

inline std::vector<uint8_t> SenseBytes(const Sense& s) {
  auto b = protocol::EncodeSense(s);
  return {b.begin(), b.end()};
}

}  // namespace trx9::sim::test
