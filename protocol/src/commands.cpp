// SPDX-License-Identifier: MIT
#include "protocol/commands.h"

#include <algorithm>

#include "protocol/byte_order.h"

namespace trx9::protocol {
namespace {

// Builds the scanner's command blocks and reads data commands back out of them. Short commands are
// six bytes with their parameters in bytes 4 and 5. READ and SEND share a longer layout, with the
// data type in byte 2, the qualifier from byte 4 and the length from byte 6, so building and
// parsing must keep the same offsets. DataPhaseOf takes the long form, which Padded makes from a
// short block, and tells which way data moves and how much.
ShortCommandBlock Short(uint8_t op, uint8_t byte4 = 0, uint8_t byte5 = 0) {
  return {op, 0, 0, 0, byte4, byte5};
}

// The length has three bytes on the wire: 70000 (0x011170) becomes 01 11 70 in bytes 6 to 8.
CommandBlock DataCommand(uint8_t op, uint8_t dataType, uint8_t byte3, uint16_t qualifier, uint32_t length) {
  CommandBlock b{op, 0, dataType, byte3};
  PutBe16(&b[4], qualifier);
  PutBe24(&b[6], length);
  return b;
}

std::optional<DataBlock> ParseData(const CommandBlock& b, uint8_t op) {
  if (b[0] != op) return std::nullopt;
  // A send has no read type, so its byte 3 is reported as 0 whatever the block holds.
  return DataBlock{b[2], op == opcode::kRead ? b[3] : uint8_t{0}, Be16(&b[4]), Be24(&b[6])};
}

}  // namespace

ShortCommandBlock TestUnitReadyBlock() {
  return Short(opcode::kTestUnitReady);
}
ShortCommandBlock RequestSenseBlock() {
  return Short(opcode::kRequestSense, kSenseLength);
}
ShortCommandBlock MediaCheckBlock() {
  return Short(opcode::kMediaCheck, 1);
}
ShortCommandBlock InquiryBlock() {
  return Short(opcode::kInquiry, kInquiryLength);
}
ShortCommandBlock ReserveUnitBlock() {
  return Short(opcode::kReserveUnit);
}
ShortCommandBlock ReleaseUnitBlock(bool withdraw) {
  return Short(opcode::kReleaseUnit, 0, withdraw ? 1 : 0);
}
ShortCommandBlock ScanBlock(uint8_t control) {
  return Short(opcode::kScan, 1, control);
}

CommandBlock SetWindowBlock() {
  CommandBlock b{opcode::kSetWindow};
  // The 8-byte window header plus the 62-byte record, the size EncodeSetWindowData produces.
  PutBe24(&b[6], 70);
  return b;
}

CommandBlock ObjectPositionBlock() {
  return {opcode::kObjectPosition, kPositionFeed};
}

CommandBlock ReadBlock(uint8_t dataType, uint8_t readType, uint32_t length, uint16_t qualifier) {
  return DataCommand(opcode::kRead, dataType, readType, qualifier, length);
}

CommandBlock SendBlock(uint8_t dataType, uint16_t qualifier, uint32_t length) {
  return DataCommand(opcode::kSend, dataType, 0, qualifier, length);
}

CommandBlock Padded(const ShortCommandBlock& block) {
  CommandBlock b{};
  // The tail stays zero, and byte 4 keeps its place, where DataPhaseOf looks for a short command's
  // allocation length.
  std::copy(block.begin(), block.end(), b.begin());
  return b;
}

std::optional<DataBlock> ParseRead(const CommandBlock& block) {
  return ParseData(block, opcode::kRead);
}
std::optional<DataBlock> ParseSend(const CommandBlock& block) {
  return ParseData(block, opcode::kSend);
}

DataPhase DataPhaseOf(const CommandBlock& block) {
  switch (block[0]) {
    case opcode::kRequestSense:
    case opcode::kMediaCheck:
    case opcode::kInquiry:
      return {Direction::kIn, block[4]};  // 6-byte block: allocation length in byte 4
    case opcode::kRead:
      return {Direction::kIn, Be24(&block[6])};
    case opcode::kSend:
    case opcode::kSetWindow:
      return {Direction::kOut, Be24(&block[6])};
    default:
      // ScanBlock also sets byte 4, but there it is no allocation length, so SCAN ends up here.
      return {};
  }
}

}  // namespace trx9::protocol
