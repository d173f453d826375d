// SPDX-License-Identifier: MIT
// The scanner's command set on the wire: opcodes, READ and SEND data type codes and
// qualifiers, the command blocks (6 or 10 bytes, multi-byte fields big-endian) with their
// builders and parsers, and the lengths of the fixed-size records. Over USB every block
// travels padded to 10 bytes. Plain data and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace trx9::protocol {

inline constexpr size_t kCommandBlockLength = 10;
inline constexpr size_t kShortCommandBlockLength = 6;
using CommandBlock = std::array<uint8_t, kCommandBlockLength>;
using ShortCommandBlock = std::array<uint8_t, kShortCommandBlockLength>;

namespace opcode {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kMediaCheck = 0x08;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kReserveUnit = 0x16;
inline constexpr uint8_t kReleaseUnit = 0x17;
inline constexpr uint8_t kScan = 0x1B;
inline constexpr uint8_t kSetWindow = 0x24;
inline constexpr uint8_t kRead = 0x28;
inline constexpr uint8_t kSend = 0x2A;
inline constexpr uint8_t kObjectPosition = 0x31;
}  // namespace opcode

// Data type codes (byte 2 of READ and SEND). A code both commands use names the same data
// in both directions, except where the comment says otherwise.
namespace dtc {
inline constexpr uint8_t kImage = 0x00;                 // READ: image data
inline constexpr uint8_t kCalibrationFormat = 0x60;     // READ
inline constexpr uint8_t kCalibrationRaw = 0x61;        // READ: one channel
inline constexpr uint8_t kCalibrationRawColour = 0x62;  // READ: colour layout
inline constexpr uint8_t kAccessories = 0x64;           // READ
inline constexpr uint8_t kNvmRead = 0x69;               // READ
inline constexpr uint8_t kFlashInfo = 0x6A;             // READ
inline constexpr uint8_t kFlashRead = 0x6B;             // READ: read type = area
inline constexpr uint8_t kRamp = 0x6C;            // READ: the request (read type = index); SEND: the table
inline constexpr uint8_t kGeometry = 0x70;        // READ: raw-data and calibration geometry
inline constexpr uint8_t kPrnuRaw = 0x71;         // READ
inline constexpr uint8_t kGammaTable = 0x81;      // SEND: qualifier = colour number - 1
inline constexpr uint8_t kGains = 0x82;           // SEND: qualifier = colour plane
inline constexpr uint8_t kColourMatrix = 0x83;    // READ and SEND
inline constexpr uint8_t kNvmWrite = 0x85;        // SEND: qualifier 0, 1 (initialise) or 2
inline constexpr uint8_t kFlashWrite = 0x86;      // SEND: qualifier = area
inline constexpr uint8_t kOpticalUnit = 0x88;     // SEND: raw-data offset, optical unit control
inline constexpr uint8_t kConvolution = 0x89;     // SEND
inline constexpr uint8_t kFirmware = 0x90;        // READ: firmware status; SEND: firmware download
inline constexpr uint8_t kRawControl = 0x93;      // SEND
inline constexpr uint8_t kEdgeSelect = 0x94;      // SEND
inline constexpr uint8_t kLengthPortion0 = 0x95;  // SEND: qualifier = direction
inline constexpr uint8_t kLengthPortion1 = 0x96;  // SEND: qualifier = direction
inline constexpr uint8_t kStrip = 0x97;           // SEND: qualifier = strip
inline constexpr uint8_t kRawAnswer = 0x99;       // READ
inline constexpr uint8_t kRawData = 0x9A;         // READ
inline constexpr uint8_t kBackground = 0x9B;      // READ: background raster
inline constexpr uint8_t kLamp = 0xA0;            // READ: lamp status; SEND: lamp on (1) or off (0)
inline constexpr uint8_t kButtonStatus = 0xA1;    // READ
inline constexpr uint8_t kPowerSave = 0xA2;       // SEND
inline constexpr uint8_t kEraseIrBase = 0xA3;     // SEND
inline constexpr uint8_t kLedNumber = 0xA4;       // SEND
inline constexpr uint8_t kAsic = 0xB0;            // READ: read type = register bank; SEND: a write
}  // namespace dtc

// READ bytes 4 and 5: the fixed data type qualifier.
inline constexpr uint16_t kReadQualifier = 0x0A0D;
// SEND 0x85 qualifier 1 starts the NVM afresh.
inline constexpr uint16_t kNvmInitialise = 1;

// SCAN's control byte.
inline constexpr uint8_t kScanControl = 0x80;
inline constexpr uint8_t kScanPreview = 0x40;
// OBJECT POSITION byte 1: feed a sheet.
inline constexpr uint8_t kPositionFeed = 2;

// Lengths of the fixed-size records.
inline constexpr size_t kInquiryLength = 96;
inline constexpr size_t kSenseLength = 22;
inline constexpr size_t kButtonStatusLength = 16;
inline constexpr size_t kEventLength = 8;  // the interrupt pipe's event: the head of the button status
inline constexpr size_t kColourMatrixLength = 18;
inline constexpr size_t kConvolutionLength = 6;
inline constexpr size_t kNvmLength = 128;
inline constexpr size_t kFlashInfoLength = 40;
inline constexpr size_t kFlashPiece = 32768;  // the most one flash READ or SEND moves
inline constexpr size_t kCalibrationFormatLength = 32;
inline constexpr size_t kGeometryLength = 32;
inline constexpr size_t kFirmwareStatusLength = 8;
inline constexpr size_t kAccessoriesLength = 8;
inline constexpr size_t kRampRequestLength = 24;
inline constexpr size_t kRawControlLength = 16;
inline constexpr size_t kRawAnswerLength = 32;
inline constexpr size_t kOpticalUnitLength = 8;
inline constexpr size_t kEraseIrBaseLength = 8;
inline constexpr size_t kAsicWriteLength = 3;
inline constexpr size_t kGammaTable8Length = 256;
inline constexpr size_t kGammaTable16Length = 512;

// The 6-byte commands.
ShortCommandBlock TestUnitReadyBlock();
ShortCommandBlock RequestSenseBlock();  // 22 bytes in
ShortCommandBlock MediaCheckBlock();    // 1 byte in
ShortCommandBlock InquiryBlock();       // 96 bytes in
ShortCommandBlock ReserveUnitBlock();
// `withdraw`: release the paper as well.
ShortCommandBlock ReleaseUnitBlock(bool withdraw);
// `control`: kScanControl, plus kScanPreview for a preview.
ShortCommandBlock ScanBlock(uint8_t control);

// The 10-byte commands.
CommandBlock SetWindowBlock();  // announces the 70 bytes of EncodeSetWindowData
CommandBlock ObjectPositionBlock();
// READ: 28 00 code readType qualifier(16) length(24) 00. Only the raw sensor read of the
// statistics operation uses a qualifier other than kReadQualifier.
CommandBlock ReadBlock(uint8_t dataType, uint8_t readType, uint32_t length,
                       uint16_t qualifier = kReadQualifier);
// SEND: 2A 00 code 00 qualifier(16) length(24) 00.
CommandBlock SendBlock(uint8_t dataType, uint16_t qualifier, uint32_t length);

// A 6-byte block as it travels over USB: padded with zeros to 10 bytes.
CommandBlock Padded(const ShortCommandBlock& block);

// READ and SEND as the device reads them.
struct DataBlock {
  uint8_t dataType = 0;
  uint8_t readType = 0;  // READ byte 3; 0 for SEND
  uint16_t qualifier = 0;
  uint32_t length = 0;
};
// nullopt unless the block is a READ (or a SEND).
std::optional<DataBlock> ParseRead(const CommandBlock& block);
std::optional<DataBlock> ParseSend(const CommandBlock& block);

// Where a command's data phase goes and how long it is, from the block alone, so that a
// device can keep its framing in step with the host even for commands it does not know.
enum class Direction { kNone, kIn, kOut };
struct DataPhase {
  Direction direction = Direction::kNone;
  uint32_t length = 0;
  bool operator==(const DataPhase&) const = default;
};
DataPhase DataPhaseOf(const CommandBlock& block);

}  // namespace trx9::protocol
