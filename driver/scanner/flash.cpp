// SPDX-License-Identifier: MIT
#include "scanner/flash.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "scanner/commands.h"

namespace trx9 {

namespace {

using protocol::Be32;
// Codes taken from the shared protocol table, so the transfers below name their purpose and not a
// raw byte.
constexpr uint8_t kReadInfo = protocol::dtc::kFlashInfo;
constexpr uint8_t kReadData = protocol::dtc::kFlashRead;
constexpr uint8_t kSendData = protocol::dtc::kFlashWrite;
constexpr uint8_t kReadGeometry = protocol::dtc::kGeometry;
constexpr uint32_t kInfoLength = protocol::kFlashInfoLength;
constexpr uint32_t kGeometryLength = protocol::kGeometryLength;
constexpr uint8_t kDebugAreaPresent = 0x08;  // info byte 1
// Set by the driver itself in info byte 1 once it has worked out the calibration size.
constexpr uint8_t kCalibrationSizeValid = 0x04;

}  // namespace

// Builds the same path that SaveFirmDebug opens, so the folder and file names in the two must
// change together.
std::string FirmDebugPath() {
  return platform::folders::Join(platform::folders::Join(platform::folders::TempDir(), "sorrel"),
                                 "firmDebug.txt");
}

// Joins two device answers in the caller's buffer: the flash info, then a calibration size worked
// out from the geometry. The buffer must hold kInfoLength bytes, and byte 0 is overwritten with
// the bytes per channel.
bool ReadFlashRAMInfo(ScannerState& s, uint8_t* info) {
  uint32_t length = kInfoLength;
  Check(ScsiRead(*s.io, kReadInfo, length, 0, info, nullptr));
  // Bytes 6 to 9 arrive big-endian and are left in host order. The memcpy is needed because offset
  // 6 is not aligned for a 32-bit store.
  uint32_t flashSize = Be32(info + 6);
  std::memcpy(info + 6, &flashSize, 4);

  uint8_t geometry[kGeometryLength] = {};
  length = kGeometryLength;
  Check(ScsiRead(*s.io, kReadGeometry, length, 0, geometry, nullptr));
  uint32_t pixelsPerLine = uint32_t{geometry[0]} << 8 | geometry[1];
  uint32_t bytesPerChannel = geometry[2];
  info[0] = static_cast<uint8_t>(bytesPerChannel);
  info[1] |= kCalibrationSizeValid;
  // Three channels per pixel: geometry bytes 0x14 0xB4 give 5300 pixels, and with 2 bytes per
  // channel the size is 31800.
  uint32_t calibrationBytes = bytesPerChannel * pixelsPerLine * 3;
  std::memcpy(info + 10, &calibrationBytes, 4);
  DebugPrintf(3, "califormat pixelPerline=%d byteperchannel=%d", static_cast<int>(pixelsPerLine),
              static_cast<int>(bytesPerChannel));
  return true;
}

bool ReadFlashRAMData(ScannerState& s, uint8_t* buffer, uint32_t size, uint8_t type) {
  DebugPrintf(3, "ReadFlashRAMData size=%d type=%d", static_cast<int>(size), type);
  // Cleared first, so a read that fails part way leaves zeros behind the pieces already fetched.
  if (size != 0) std::memset(buffer, 0, size);
  // 70000 bytes are fetched as 32768, 32768 and 4464; a size of 0 sends no command.
  for (uint32_t done = 0; done < size;) {
    uint32_t piece = std::min(size - done, kFlashPiece);
    DebugPrintf(3, "Read 6B %d bytes", static_cast<int>(piece));
    uint32_t length = piece;
    Check(ScsiRead(*s.io, kReadData, length, type, buffer + done, nullptr));
    done += piece;
  }
  return true;
}

bool WriteFlashRAMData(ScannerState& s, const uint8_t* buffer, uint32_t size, uint8_t type) {
  // Same split as the read. An error in a later piece leaves the earlier ones already sent.
  for (uint32_t done = 0; done < size;) {
    uint32_t piece = std::min(size - done, kFlashPiece);
    Check(ScsiSend(*s.io, kSendData, type, piece, buffer + done));
    done += piece;
  }
  return true;
}

bool SaveFirmDebug(ScannerState& s) {
  uint8_t info[kInfoLength] = {};
  uint32_t length = kInfoLength;
  Check(ScsiRead(*s.io, kReadInfo, length, 0, info, nullptr));
  // No debug area counts as success, and the file is not even opened.
  if ((info[1] & kDebugAreaPresent) == 0) return true;

  std::string folder = platform::folders::Join(platform::folders::TempDir(), "sorrel");
  int fd = platform::files::OpenPrivateFile(folder, "firmDebug.txt");
  if (fd < 0) {
    Raise(status::kSystem);
  }
  // The READ length field is 24 bits wide; a larger claim is not a debug area.
  uint32_t size = Be32(info + 14);
  if (size > 0xFFFFFF) {
    platform::files::CloseFile(fd);
    Raise(status::kBadParameter);
  }
  std::vector<uint8_t> area;
  try {
    area.resize(size);
  } catch (const std::bad_alloc&) {
    platform::files::CloseFile(fd);
    Raise(status::kOutOfMemory);
  }
  length = size;
  // An empty area skips the command. The error is held rather than checked at once so that the
  // file can be closed before raising.
  uint32_t error = size == 0 ? 0 : ScsiRead(*s.io, kReadData, length, 0, area.data(), nullptr);
  if (error != 0) {
    platform::files::CloseFile(fd);
    Raise(error);
  }
  bool written = platform::files::WriteAll(fd, area.data(), area.size());
  platform::files::CloseFile(fd);
  if (!written) {
    Raise(status::kSystem);
  }
  return true;
}

}  // namespace trx9
