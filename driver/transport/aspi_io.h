// SPDX-License-Identifier: MIT
// AspiIO: a SCSI scanner addressed by host adapter and target id, the way an ASPI manager
// reached it. Each request goes through sg's asynchronous interface: written to the target's
// node, waited for with a bound (the node's readiness is the completion event), read back.
//
// Thread-bound in use: no lock of its own; the scanner layers serialise their calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/scsi_generic.h"
#include "transport/command_block.h"
#include "transport/device_table.h"
#include "transport/io_interface.h"

namespace trx9 {

class AspiIO : public CIOInterface {
 public:
  static constexpr uint8_t kExecute = 2;
  // Request status.
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kComplete = 1;
  static constexpr uint8_t kFailed = 4;
  // Flags: direction and event notification; data out is also used without data.
  static constexpr uint8_t kFlagsIn = 0x48;
  static constexpr uint8_t kFlagsOut = 0x50;
  static constexpr uint8_t kCommandSense = 14;
  static constexpr uint8_t kDiscoverySense = 22;
  // Host adapter status.
  static constexpr uint8_t kHostOk = 0x00;
  static constexpr uint8_t kHostTimeout = 0x09;
  static constexpr uint8_t kHostCommandTimeout = 0x0B;
  static constexpr uint8_t kHostBusReset = 0x0E;
  static constexpr uint8_t kHostParityError = 0x0F;
  static constexpr uint8_t kHostSelectionTimeout = 0x11;
  static constexpr uint8_t kHostDataOverrun = 0x12;  // over- or underrun
  static constexpr uint8_t kHostBusFree = 0x13;

  static constexpr uint8_t kNoTarget = 0x80;
  static constexpr uint32_t kHighestTarget = 7;
  static constexpr uint32_t kWaitMs = 120000;
  static constexpr uint32_t kMaxPiece = 65535;

  // The execute-request block: what one command carries and how it ended.
  struct ExecRequest {
    uint8_t Command = kExecute;
    uint8_t Status = kPending;
    uint8_t AdapterId = 0;
    uint8_t Flags = 0;
    uint8_t TargetId = 0;
    uint8_t Lun = 0;
    uint32_t BufferLength = 0;
    uint8_t* Buffer = nullptr;
    uint8_t SenseLength = 0;
    uint8_t CdbLength = 0;
    uint8_t HostAdapterStatus = 0;
    uint8_t TargetStatus = 0;
    uint8_t Cdb[16] = {};
    uint8_t SenseArea[kSenseBytes] = {};  // MapSense reads 22 bytes whatever SenseLength asked for
  };

  // Walks the host adapters and their targets 7 down to 0 for a scanner of the table.
  // Throws DriverError kDeviceFailure (no sg support, or no device) or kTimeout (an INQUIRY that never
  // ended).
  AspiIO(const DeviceConfig* table, const ScsiIdentity* identities, platform::sg::System& sg);
  ~AspiIO() override;

  uint32_t GetInterfaceType() override { return 3; }
  uint32_t ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                     uint32_t* delivered) override;
  uint32_t ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                      uint32_t length) override;
  uint32_t ExecuteNoData(const uint8_t* command, uint32_t commandLength) override;

  // The host adapter status of an sg outcome.
  static uint8_t HostAdapterStatusOf(const platform::sg::Outcome& outcome);

  uint8_t TargetId = kNoTarget;
  uint8_t AdapterId = 0;

 private:
  // Submits `request` and waits for it at most kWaitMs; false when the wait ran out. The
  // request then stays abandoned: the node is closed, so its answer cannot land later in a
  // buffer that is gone, and opened afresh for the next request.
  bool Run(ExecRequest& request);
  uint32_t Execute(uint8_t flags, const uint8_t* command, uint32_t commandLength, uint8_t* buffer,
                   uint32_t length);

  platform::sg::System& sg_;
  std::unique_ptr<platform::sg::Device> device_;  // the node of AdapterId:TargetId
  std::string nodePath_;
};

// The factory the device search uses: the sg driver in use (platform::sg::CurrentSystem()).
std::unique_ptr<CIOInterface> CreateAspiTransport(const DeviceConfig* table, const ScsiIdentity* identities);

}  // namespace trx9
