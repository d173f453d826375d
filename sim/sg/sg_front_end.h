// SPDX-License-Identifier: MIT
// A SCSI target in front of an emulated device: one whole SCSI command in, its status, data
// and automatic sense out, carried over the device's bulk pipes the way a bridge carries them
// (10-byte command block, data phase, status byte; REQUEST SENSE after CHECK CONDITION). The
// firmware behind it is the one the USB/IP server exports: one firmware, two buses.
//
// Thread-compatible: one command at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/commands.h"
#include "usbip/device_model.h"

namespace trx9::sim {

struct ScsiAnswer {
  uint8_t status = 0;                                                // SCSI status byte
  std::vector<uint8_t> dataIn;                                       // the device's data phase
  std::optional<std::array<uint8_t, protocol::kSenseLength>> sense;  // after CHECK CONDITION
  bool busError = false;  // a transfer failed or never ended: the host adapter gives up on it
  bool gone = false;      // the device dropped off the bus
};

class SgFrontEnd {
 public:
  // `device` outlives the front end.
  explicit SgFrontEnd(UsbDeviceModel& device);

  // Runs one command: `dataOut` is the host's data-out phase; the data-in phase is read as
  // long as the command block announces it.
  ScsiAnswer Execute(std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut);
  bool Gone() const { return gone_; }

 private:
  enum class In { kOk, kError, kGone };
  In Read(uint32_t length, std::vector<uint8_t>& data);
  In Write(std::span<const uint8_t> data);
  // The status byte; zero-length transfers ahead of it (a full-speed part's end of data) are skipped.
  In ReadStatus(uint8_t& status);

  UsbDeviceModel& device_;
  uint8_t bulkOut_ = 0;
  uint8_t bulkIn_ = 0;
  uint32_t nextId_ = 1;
  bool gone_ = false;
};

}  // namespace trx9::sim
