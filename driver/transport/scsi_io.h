// SPDX-License-Identifier: MIT
// CScsiIO: a SCSI scanner through SCSI pass-through on the sg driver (SG_IO). The host
// adapter runs the status phase and collects sense data itself, so each command is one
// request and this class only interprets its outcome.
//
// Thread-bound in use: no lock of its own; the scanner layers serialise their calls.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/scsi_generic.h"
#include "transport/device_table.h"
#include "transport/sti_io.h"

namespace trx9 {

class CScsiIO : public CStiIO {
 public:
  // One command's pass-through request as the still-image SCSI class driver took it; it is
  // carried out as an sg request.
  struct PassThroughRequest {
    uint32_t Reserved;
    uint32_t Size;  // 44
    uint32_t Flags;
    uint8_t CdbLength;
    uint8_t SenseLength;  // 22
    uint8_t Reserved2[2];
    uint32_t TransferLength;
    uint8_t Cdb[16];
    uint8_t* Status;  // receives the request status
    uint8_t* Sense;   // SenseBuffer
  };
  // Request flags: 0x08 synchronous transfer disabled, 0x40 data in, 0x80 data out.
  static constexpr uint32_t kNoData = 0x08;
  static constexpr uint32_t kDataIn = 0x48;
  static constexpr uint32_t kDataOut = 0x88;
  static constexpr uint32_t kRequestSize = 44;
  static constexpr uint8_t kSenseLength = 22;

  // Request status values in the low six bits; 0x40 (queue frozen) and 0x80 (sense
  // collected) are flags beside them.
  static constexpr uint8_t kRequestSuccess = 0x01;
  static constexpr uint8_t kRequestAborted = 0x02;
  static constexpr uint8_t kRequestError = 0x04;
  static constexpr uint8_t kRequestBusy = 0x05;
  static constexpr uint8_t kRequestNoDevice = 0x08;
  static constexpr uint8_t kRequestSelectionTimeout = 0x0A;
  static constexpr uint8_t kRequestCommandTimeout = 0x0B;
  static constexpr uint8_t kRequestBusReset = 0x0E;
  static constexpr uint8_t kRequestParityError = 0x0F;
  static constexpr uint8_t kRequestSenseValid = 0x80;
  static constexpr uint8_t kRequestStatusMask = 0x3F;

  // Scanners feed paper and warm lamps inside a command: the kernel aborts one only after this.
  static constexpr uint32_t kCommandTimeoutMs = 120000;

  // Finds and opens a scanner of the table among the sg nodes, or throws DriverError(kNoDevice).
  CScsiIO(const DeviceConfig* table, const ScsiIdentity* identities, platform::sg::System& sg);
  ~CScsiIO() override;

  uint32_t GetInterfaceType() override { return 4; }
  uint32_t ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                     uint32_t* delivered) override;
  uint32_t ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                      uint32_t length) override;
  uint32_t ExecuteNoData(const uint8_t* command, uint32_t commandLength) override;

  // The request status the class driver reports for the outcome of a completed sg call.
  static uint8_t RequestStatusOf(const platform::sg::Outcome& outcome);

  uint8_t InquiryData[96] = {};
  PassThroughRequest ScsiCommand{};
  uint8_t SenseBuffer[kSenseLength] = {};
  uint8_t RequestStatus = 0;

 private:
  uint32_t Execute(uint32_t flags, const uint8_t* command, uint32_t commandLength, uint8_t* buffer,
                   uint32_t length);
  bool SearchByInterfacePath(const DeviceConfig* table, const ScsiIdentity* identities);
  bool SearchByLegacyNames(const DeviceConfig* table, const ScsiIdentity* identities);
  // Sends INQUIRY to DeviceHandle and applies the table; sets CurrentDeviceConfig on a match.
  bool Match(const DeviceConfig* table, const ScsiIdentity* identities);

  platform::sg::System& sg_;
  std::unique_ptr<platform::sg::Device> DeviceHandle;
};

// The factory the device search uses: the sg driver in use (platform::sg::CurrentSystem()).
std::unique_ptr<CIOInterface> CreateScsiTransport(const DeviceConfig* table, const ScsiIdentity* identities);

}  // namespace trx9
