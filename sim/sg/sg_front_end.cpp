// SPDX-License-Identifier: MIT
#include "sg_front_end.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "protocol/sense.h"

namespace trx9::sim {

namespace {

// Turns one SCSI command into a series of bulk transfers and folds their results into a
// ScsiAnswer. Execute sends the command block, runs at most one data phase in the direction the
// block implies, then takes the status byte; CHECK CONDITION adds a second round that fetches the
// sense. The first transfer that doesn't end in kOk stops the command through one exit. A
// disconnect is remembered in gone_, so later commands fail without touching the device.
constexpr int kStatusReadsLimit = 4;

}  // namespace

SgFrontEnd::SgFrontEnd(UsbDeviceModel& device) : device_(device) {
  for (const EndpointDescription& e : device.Describe().endpoints) {
    // Attribute value 2 marks a bulk endpoint, and bit 7 of the address means device to host: 0x81
    // lands in bulkIn_, 0x02 in bulkOut_.
    if (e.attributes != 2) continue;
    (e.address & 0x80 ? bulkIn_ : bulkOut_) = e.address;
  }
}

SgFrontEnd::In SgFrontEnd::Write(std::span<const uint8_t> data) {
  const int status = device_.BulkOut(bulkOut_, data);
  if (status == kUrbDisconnect) return In::kGone;
  return status == kUrbOk ? In::kOk : In::kError;
}

SgFrontEnd::In SgFrontEnd::Read(uint32_t length, std::vector<uint8_t>& data) {
  struct Slot {
    std::mutex mutex;
    std::optional<InResult> result;  // guarded by mutex
  };
  // The callback owns a reference too, so a completion that comes after Read has returned still
  // writes to live memory.
  auto slot = std::make_shared<Slot>();
  const uint32_t id = nextId_++;
  device_.SubmitIn(bulkIn_, length, id, [slot](InResult r) {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(r);
  });
  std::unique_lock lock(slot->mutex);
  if (!slot->result) {
    // The device has nothing queued for this phase: it never will, since it answers a
    // command as soon as it has it.
    lock.unlock();
    const bool cancelled = device_.CancelIn(id);
    lock.lock();
    // A completion may slip in while the lock is free. The cancel then fails but the result is
    // there, and it is used as usual.
    if (cancelled || !slot->result) return In::kError;
  }
  if (slot->result->status == kUrbDisconnect) return In::kGone;
  if (slot->result->status != kUrbOk) return In::kError;
  data = std::move(slot->result->data);
  return In::kOk;
}

SgFrontEnd::In SgFrontEnd::ReadStatus(uint8_t& status) {
  for (int i = 0; i < kStatusReadsLimit; ++i) {
    std::vector<uint8_t> byte;
    In r = Read(1, byte);
    if (r != In::kOk) return r;
    if (!byte.empty()) {
      status = byte[0];
      return In::kOk;
    }
  }
  return In::kError;
}

ScsiAnswer SgFrontEnd::Execute(std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut) {
  ScsiAnswer answer;
  auto fail = [&](In r) {
    if (r == In::kGone) gone_ = true;
    answer.gone = gone_;
    answer.busError = !gone_;
    return answer;
  };
  if (gone_) return fail(In::kGone);
  if (cdb.size() > protocol::kCommandBlockLength) {
    // The firmware only takes 10-byte blocks: longer ones are refused by the target.
    answer.status = protocol::kStatusCheckCondition;
    answer.sense = protocol::EncodeSense(
        protocol::MakeSense(protocol::sense_key::kIllegalRequest, protocol::asc::kInvalidOpcode));
    return answer;
  }
  // Zero-filled, so a 6-byte cdb goes out as 10 bytes with four trailing zeros.
  protocol::CommandBlock block{};
  std::copy(cdb.begin(), cdb.end(), block.begin());
  if (In r = Write(block); r != In::kOk) return fail(r);

  const protocol::DataPhase phase = protocol::DataPhaseOf(block);
  if (phase.direction == protocol::Direction::kOut && !dataOut.empty()) {
    if (In r = Write(dataOut); r != In::kOk) return fail(r);
  } else if (phase.direction == protocol::Direction::kIn && phase.length > 0) {
    if (In r = Read(phase.length, answer.dataIn); r != In::kOk) return fail(r);
  }
  if (In r = ReadStatus(answer.status); r != In::kOk) return fail(r);
  if (answer.status != protocol::kStatusCheckCondition) return answer;

  // Automatic sense, as a host adapter collects it.
  const protocol::CommandBlock requestSense = protocol::Padded(protocol::RequestSenseBlock());
  std::vector<uint8_t> sense;
  // Kept apart so that answer.status still says CHECK CONDITION; the value read here isn't
  // examined.
  uint8_t senseStatus = 0;
  if (In r = Write(requestSense); r != In::kOk) return fail(r);
  if (In r = Read(protocol::kSenseLength, sense); r != In::kOk) return fail(r);
  if (In r = ReadStatus(senseStatus); r != In::kOk) return fail(r);
  // Short sense data is padded with zeros, and longer data is cut to kSenseLength.
  std::array<uint8_t, protocol::kSenseLength> bytes{};
  std::copy_n(sense.begin(), std::min(sense.size(), bytes.size()), bytes.begin());
  answer.sense = bytes;
  return answer;
}

}  // namespace trx9::sim
