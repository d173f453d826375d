#include "scanner/commands.h"

#include "transport/command_block.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {
uint32_t ReadOnce(CIOInterface& io, uint8_t code, uint32_t length, uint8_t readType, uint8_t* buffer,
                  uint32_t* delivered) {
  CommandBlock block = BuildReadBlock(code, readType, length);
  uint32_t got = 0;
  uint32_t error = io.ExecuteIn(block.data(), 10, buffer, length, &got);
  if (delivered != nullptr) *delivered = got;
  return error;
}
}  // namespace

uint32_t ScsiRead(CIOInterface& io, uint8_t dataTypeCode, uint32_t& length, uint8_t readType, uint8_t* buffer,
                  uint32_t* delivered) {
  if (length != 0 && length % 64 == 0 && DeviceHasOption(option::kSplit64xBytePacket)) {
    if (dataTypeCode == 0x69) {
      // The last NVM byte is never asked for on these devices.
      buffer[length - 1] = 0;
      return ReadOnce(io, dataTypeCode, length - 1, readType, buffer, delivered);
    }
    uint32_t error = ReadOnce(io, dataTypeCode, length - 1, readType, buffer, delivered);
    if (error != 0) return error;
    return ReadOnce(io, dataTypeCode, 1, readType, buffer + length - 1, nullptr);
  }
  return ReadOnce(io, dataTypeCode, length, readType, buffer, delivered);
}

uint32_t ScsiSend(CIOInterface& io, uint8_t dataTypeCode, uint16_t qualifier, uint32_t length,
                  const uint8_t* buffer) {
  CommandBlock block = BuildSendBlock(dataTypeCode, qualifier, length);
  return io.ExecuteOut(block.data(), 10, buffer, length);
}

uint32_t TestUnitReady(CIOInterface& io) {
  const uint8_t block[6] = {0x00, 0, 0, 0, 0, 0};
  return io.ExecuteNoData(block, 6);
}

uint32_t Inquiry(CIOInterface& io, uint8_t* buffer96) {
  const uint8_t block[6] = {0x12, 0, 0, 0, 0x60, 0};
  uint32_t delivered = 0;
  return io.ExecuteIn(block, 6, buffer96, 96, &delivered);
}

uint32_t MediaCheckCommand(CIOInterface& io, uint8_t* status) {
  const uint8_t block[6] = {0x08, 0, 0, 0, 0x01, 0};
  uint32_t delivered = 0;
  return io.ExecuteIn(block, 6, status, 1, &delivered);
}

uint32_t ReleaseUnit(CIOInterface& io, bool releasePaper) {
  const uint8_t block[6] = {0x17, 0, 0, 0, 0, static_cast<uint8_t>(releasePaper ? 1 : 0)};
  return io.ExecuteNoData(block, 6);
}

}  // namespace trx9
