// SPDX-License-Identifier: MIT
#include "transport/command_block.h"

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/sense.h"
#include "transport/io_interface.h"

namespace trx9 {

namespace {

// Turns a device's sense data into one driver status code. MapSense decodes the bytes and looks up
// the combined additional code in ByAdditionalSense, which asks BySenseKey only when that code is
// 0. The two defaults differ: an unlisted sense key counts as success, an unlisted additional code
// as a device failure. At end of page the information field also goes to the transport.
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

// `key` holds the additional code in the high byte and its qualifier in the low one, so 80/04 is
// 0x8004. For a non-zero code the sense key is ignored: 0x4400 gives kDeviceReset even with key 1.
uint32_t ByAdditionalSense(uint16_t key, uint8_t senseKey) {
  switch (key) {
    case 0x0000: return BySenseKey(senseKey);
    case 0x1501:
      return status::kMechanical;
    case 0x1502:
      return status::kDevice3001;
    case 0x1503:
      return status::kDevice3002;
    case 0x1504:
      return status::kScannerLock;
    case 0x1A00:
    case 0x2000:
    case 0x2600:
    case 0x2601:
    case 0x2602:
    case 0x2C02:
      return status::kInvalidRequest;
    case 0x2900: case 0x2F00: case 0x3D00: case 0x4300: case 0x4400: case 0x4403: case 0x4700: case 0x4900:
      return status::kDeviceReset;
    case 0x4401:
      return status::kDevice3003;
    case 0x4402:
      return status::kDevice3004;
    case 0x6000:
      return status::kLampFailure;
    case 0x6001:
      return status::kDevice3005;
    case 0x6002:
      return status::kDevice3006;
    case 0x6200:
      return status::kHeadPosition;
    case 0x8001:
      return status::kDevice103;
    case 0x8002:
      return status::kDevice104;
    case 0x8003:
      return status::kPaperEmpty;
    case 0x8004:
      return status::kEndOfPage;
    case 0x8005:
      return status::kDevice187;
    case 0x8006:
    case 0x8007:
    case 0xA001:
      return status::kDeviceReset;
    case 0x9000:
      return status::kScannerBusy;
    default: return status::kDeviceFailure;
  }
}

}  // namespace

uint32_t MapSense(const uint8_t* sense, CIOInterface* io) {
  const protocol::Sense s = protocol::DecodeSense(std::span<const uint8_t, kSenseBytes>(sense, kSenseBytes));
  // Other response codes are returned undecoded. A cleared sense area would thus give 0, which is
  // why AspiIO::Execute catches that case before calling.
  if (s.responseCode != protocol::kResponseCurrent && s.responseCode != protocol::kResponseVendor)
    return s.responseCode;
  const uint16_t key = s.Code();
  uint32_t error = ByAdditionalSense(key, s.key);
  // ExecuteIn adds its own offset to this value, so it must be stored before the status is
  // returned.
  if (s.IsEndOfPage() && io != nullptr) io->SenseInformation = s.information;
  if (LogEnabled(3)) DebugPrintf(3, "Sense data -- ASC & ASCQ=%x sense errorcode=%d", key, sense[0]);
  return error;
}

}  // namespace trx9
