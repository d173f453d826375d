// SPDX-License-Identifier: MIT
#include "scanner/commands.h"

#include "protocol/commands.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {
// Issues a single READ. The count is handed over even when the command fails, so a caller must
// look at the returned error first.
uint32_t ReadOnce(CIOInterface& io, uint8_t code, uint32_t length, uint8_t readType, uint8_t* buffer,
                  uint32_t* delivered) {
  const protocol::CommandBlock block = protocol::ReadBlock(code, readType, length);
  uint32_t got = 0;
  uint32_t error = io.ExecuteIn(block.data(), 10, buffer, length, &got);
  if (delivered != nullptr) *delivered = got;
  return error;
}
}  // namespace

// Returns 0 or the first error. `length` is taken by reference but not changed here, and the
// buffer must hold all of it even when the read is split.
uint32_t ScsiRead(CIOInterface& io, uint8_t dataTypeCode, uint32_t& length, uint8_t readType, uint8_t* buffer,
                  uint32_t* delivered) {
  if (length != 0 && length % 64 == 0 && DeviceHasOption(option::kSplit64xBytePacket)) {
    if (dataTypeCode == protocol::dtc::kNvmRead) {
      // The last NVM byte is never asked for on these devices.
      buffer[length - 1] = 0;
      return ReadOnce(io, dataTypeCode, length - 1, readType, buffer, delivered);
    }
    // The split makes two complete READ commands: 128 bytes become 127 and then 1, stored at
    // buffer + 127. The second is not sent if the first fails.
    uint32_t error = ReadOnce(io, dataTypeCode, length - 1, readType, buffer, delivered);
    if (error != 0) return error;
    return ReadOnce(io, dataTypeCode, 1, readType, buffer + length - 1, nullptr);
  }
  return ReadOnce(io, dataTypeCode, length, readType, buffer, delivered);
}

// The length must fit the command's 24-bit field; callers check that themselves.
uint32_t ScsiSend(CIOInterface& io, uint8_t dataTypeCode, uint16_t qualifier, uint32_t length,
                  const uint8_t* buffer) {
  const protocol::CommandBlock block = protocol::SendBlock(dataTypeCode, qualifier, length);
  return io.ExecuteOut(block.data(), 10, buffer, length);
}

uint32_t TestUnitReady(CIOInterface& io) {
  const auto block = protocol::TestUnitReadyBlock();
  return io.ExecuteNoData(block.data(), block.size());
}

// The buffer must hold kInquiryLength bytes. The delivered count is dropped, so a short answer
// goes unreported; DownLoadFirmware zeroes its buffer beforehand.
uint32_t Inquiry(CIOInterface& io, uint8_t* buffer96) {
  const auto block = protocol::InquiryBlock();
  uint32_t delivered = 0;
  return io.ExecuteIn(block.data(), block.size(), buffer96, protocol::kInquiryLength, &delivered);
}

uint32_t MediaCheckCommand(CIOInterface& io, uint8_t* status) {
  const auto block = protocol::MediaCheckBlock();
  uint32_t delivered = 0;
  return io.ExecuteIn(block.data(), block.size(), status, 1, &delivered);
}

uint32_t ReleaseUnit(CIOInterface& io, bool releasePaper) {
  const auto block = protocol::ReleaseUnitBlock(releasePaper);
  return io.ExecuteNoData(block.data(), block.size());
}

}  // namespace trx9
