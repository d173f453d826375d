#include "transport/command_block.h"

#include "diag/log.h"
#include "diag/status.h"
#include "transport/io_interface.h"

namespace trx9 {

CommandBlock BuildReadBlock(uint8_t dataTypeCode, uint8_t readType, uint32_t length) {
  return {0x28,
          0x00,
          dataTypeCode,
          readType,
          0x0A,
          0x0D,
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          0x00};
}

CommandBlock BuildSendBlock(uint8_t dataTypeCode, uint16_t qualifier, uint32_t length) {
  return {0x2A,
          0x00,
          dataTypeCode,
          0x00,
          static_cast<uint8_t>(qualifier >> 8),
          static_cast<uint8_t>(qualifier),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          0x00};
}

namespace {

uint32_t BySenseKey(uint8_t key) {
  switch (key) {
    case 0: return status::kDeviceFailure;
    case 2: return status::kNotReady;
    case 3: case 4: case 6: case 9: return status::kDeviceReset;
    case 5: return status::kInvalidRequest;
    case 11: return status::kAborted;
    default: return 0;  // 1, 7, 8, 10, 12-15 count as success
  }
}

uint32_t ByAdditionalSense(uint16_t key, uint8_t senseKey) {
  switch (key) {
    case 0x0000: return BySenseKey(senseKey);
    case 0x1501: return 10;
    case 0x1502: return 3001;
    case 0x1503: return 3002;
    case 0x1504: return 179;
    case 0x1A00: case 0x2000: case 0x2600: case 0x2601: case 0x2602: case 0x2C02: return 116;
    case 0x2900: case 0x2F00: case 0x3D00: case 0x4300: case 0x4400: case 0x4403: case 0x4700: case 0x4900:
      return 154;
    case 0x4401: return 3003;
    case 0x4402: return 3004;
    case 0x6000: return 178;
    case 0x6001: return 3005;
    case 0x6002: return 3006;
    case 0x6200: return 176;
    case 0x8001: return 103;
    case 0x8002: return 104;
    case 0x8003: return 105;
    case 0x8004: return 184;
    case 0x8005: return 187;
    case 0x8006: case 0x8007: case 0xA001: return 154;
    case 0x9000: return 162;
    default: return status::kDeviceFailure;
  }
}

}  // namespace

uint32_t MapSense(const uint8_t* sense, CIOInterface* io) {
  uint8_t code = sense[0] & 0x7F;
  if (code != 0x70 && code != 0x7F) return code;
  uint16_t key = static_cast<uint16_t>(sense[12] << 8 | sense[13]);
  uint32_t error = ByAdditionalSense(key, sense[2] & 0x0F);
  if (key == 0x8004 && io != nullptr) {
    io->SenseInformation = static_cast<uint32_t>(sense[3]) << 24 | static_cast<uint32_t>(sense[4]) << 16 |
                           static_cast<uint32_t>(sense[5]) << 8 | sense[6];
  }
  if (LogEnabled(3)) DebugPrintf(3, "Sense data -- ASC & ASCQ=%x sense errorcode=%d", key, sense[0]);
  return error;
}

}  // namespace trx9
