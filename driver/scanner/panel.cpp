// SPDX-License-Identifier: MIT
#include "scanner/panel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "scanner/commands.h"
#include "scanner/nvm.h"
#include "transport/device_table.h"

namespace trx9 {

using protocol::PutBe16;

namespace {

namespace dtc = protocol::dtc;

// TuneScanLength cuts larger line counts down to this for direction 1; direction 0 has no such
// limit.
constexpr uint16_t kMaxLinesDirection1 = 120;
// The arrangement value in the control record that makes ReadRawData interleave its lines.
constexpr uint16_t kPlanePerColour = 4;

void Send(ScannerState& s, uint8_t code, uint16_t qualifier, uint32_t length, const uint8_t* data) {
  Check(ScsiSend(*s.io, code, qualifier, length, data));
}

void Read(ScannerState& s, uint8_t code, uint32_t length, uint8_t readType, uint8_t* data) {
  Check(ScsiRead(*s.io, code, length, readType, data, nullptr));
}

// Copies the bytes because p may be unaligned, and keeps host order: no swap takes place here.
uint16_t HostU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

bool Has(const ScannerState& s, Capability c) {
  // Without inquiry data the answer is no, so Require refuses the call instead of reading through
  // a null pointer.
  return s.inquiry != nullptr && (s.inquiry[c.byte] & c.mask) != 0;
}

void Require(const ScannerState& s, Capability c) {
  if (!Has(s, c)) Raise(status::kBadParameter);
}

// The record needs room for 8 bytes, though some paths fill just 7. A failed status read answers
// false and leaves it untouched, while a missing capability raises.
bool ReadPushButton(ScannerState& s, uint8_t* record) {
  Require(s, capability::kPushButtons);
  uint8_t buttonStatus[16] = {};
  if (!s.io->GetButtonStatus(buttonStatus)) {
    DebugPrint(1, "Button read fail");
    return false;
  }
  // A zero first byte means there is nothing to report, and that is a success with a cleared
  // record.
  if (buttonStatus[0] == 0) {
    std::memset(record, 0, 7);
    return true;
  }
  DebugPrint(1, "has push button");
  if (DeviceHasOption(option::kFwReturnButtonStruct)) {
    std::memcpy(record, buttonStatus, 8);
    return true;
  }
  // Devices that do not return the full structure get one built here: the status byte goes to byte
  // 1, between the fixed values in bytes 0 and 6.
  record[0] = 0x81;
  record[1] = buttonStatus[0];
  std::memset(record + 2, 0, 4);
  record[6] = 1;
  return true;
}

void FillButtonInfo(const ScannerState& s, ButtonInfo& info) {
  info.dwKind = 3;
  // Read without the null test that Has makes, so the inquiry data must already be present.
  info.wButtons = s.inquiry[92];
}

bool CheckPushButton(ScannerState& s, uint16_t& state) {
  Require(s, capability::kPushButtons);
  state = status::kTimeout;
  return true;
}

bool SetLEDNumber(ScannerState& s, uint8_t number) {
  Send(s, dtc::kLedNumber, 0, 1, &number);
  return true;
}

bool ReadLEDNumber(ScannerState& s, uint8_t& number) {
  uint8_t buttonStatus[16] = {};
  Read(s, dtc::kButtonStatus, sizeof buttonStatus, 0, buttonStatus);
  // The number is set through a code of its own but comes back as byte 6 of the button status.
  number = buttonStatus[6];
  return true;
}

bool GetLightStatus(ScannerState& s, uint8_t& status) {
  Read(s, dtc::kLamp, 1, 0, &status);
  return true;
}

bool LampSwitch(ScannerState& s, uint8_t on) {
  Require(s, capability::kLampControl);
  // Only 1 switches the lamp on; any other value, 2 for instance, switches it off.
  uint8_t data = on == 1 ? 1 : 0;
  Send(s, dtc::kLamp, 0, 1, &data);
  // Held until after the pause below; checking it here would skip the wait when the device reports
  // an error.
  uint32_t error = TestUnitReady(*s.io);
  // These lamps take their time to settle whatever the device says.
  if (DeviceHasOption(option::kLampWait)) platform::SleepMs(3000);
  Check(error);
  return true;
}

bool SetPowerSaveTime(ScannerState& s, uint16_t minutes) {
  Require(s, capability::kPowerSaving);
  DebugPrintf(2, "SetPowerSaveTime = %i minute", minutes);
  uint8_t data[2];
  // Big-endian on the wire: 300 minutes go out as 0x01 0x2C.
  PutBe16(data, minutes);
  Send(s, dtc::kPowerSave, 0, 2, data);
  return true;
}

// Passes on bit 0 of the first two answer bytes. The caller's whole record is cleared first, so
// its further bytes are zero and a failed read leaves no old flags.
bool DetectOtherAccessories(ScannerState& s, uint8_t* record, uint16_t size) {
  Require(s, capability::kAccessories);
  std::memset(record, 0, size);
  uint8_t answer[8] = {};
  Read(s, dtc::kAccessories, sizeof answer, 0, answer);
  // Only the bytes the caller says it has.
  if (size > 0 && (answer[0] & 1)) record[0] |= 1;
  if (size > 1 && (answer[1] & 1)) record[1] |= 1;
  return true;
}

bool DoPaperFeed(ScannerState& s) {
  const protocol::CommandBlock block = protocol::ObjectPositionBlock();
  Check(s.io->ExecuteNoData(block.data(), block.size()));
  return true;
}

// Reads the stored record, replaces one pair of edges and writes it back, so the counters, dates
// and serial number return as they were read. It therefore needs a device with this memory.
bool SendEdgeData(ScannerState& s, const EdgeData& e, uint8_t scanMethod) {
  DebugPrintf(2, "SendEdgeData : ScanMethod = %i", scanMethod);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFLeading = %i", e.ADFLeading);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFSide = %i", e.ADFSide);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFReverseLeading = %i", e.ADFReverseLeading);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFReverseSide = %i", e.ADFReverseSide);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFFlatbedLeading = %i", e.ADFFlatbedLeading);
  DebugPrintf(2, "SendEdgeData : EdgeData.ADFFlatbedSide = %i", e.ADFFlatbedSide);
  NVMData nvm{};
  ReadNVMData(s, nvm);
  // 0 selects the flatbed pair, 1 the front page and 5 the rear page. Another value raises before
  // anything is written.
  switch (scanMethod) {
    case 0:
      nvm.LeadingEdgeFletbed = e.ADFFlatbedLeading;
      nvm.SideEdgeFletbed = e.ADFFlatbedSide;
      break;
    case 1:
      nvm.LeadingEgdeADFFrontPage = e.ADFLeading;
      nvm.SideEdgeADFFrontPage = e.ADFSide;
      break;
    case 5:
      nvm.LeadingEdgeADFRearPage = e.ADFReverseLeading;
      nvm.SideEdgeADFRearPage = e.ADFReverseSide;
      break;
    default:
      Raise(status::kBadParameter);
  }
  return WriteNVMData(s, nvm);
}

bool LeadingSideEdge(ScannerState& s, uint32_t leading, uint32_t side) {
  // Any non-zero argument counts as set: leading 5 with side 0 gives 0x01, and both set give 0x03.
  uint8_t selection = static_cast<uint8_t>((leading != 0 ? 0x01 : 0) | (side != 0 ? 0x02 : 0));
  Send(s, dtc::kEdgeSelect, 0, 1, &selection);
  return true;
}

bool TuneScanLength(ScannerState& s, uint16_t direction, uint16_t lines, uint8_t byPortion) {
  DebugPrintf(2, "TuneScanLength dirction = %i", direction);
  DebugPrintf(2, "TuneScanLength lines = %i", lines);
  DebugPrintf(2, "TuneScanLength byPortion = %i", byPortion);
  // Comes before the argument checks, so a device without this feature accepts even an unknown
  // portion or direction.
  if (!Has(s, capability::kScanLengthTuning)) return true;
  uint8_t code;
  switch (byPortion) {
    case 0:
      code = dtc::kLengthPortion0;
      break;
    case 1:
      code = dtc::kLengthPortion1;
      break;
    default:
      Raise(status::kBadParameter);
  }
  if (direction > 1) Raise(status::kBadParameter);
  // 200 lines become 120 here, and the call still succeeds.
  if (direction == 1 && lines > kMaxLinesDirection1) lines = kMaxLinesDirection1;
  uint8_t data[2];
  PutBe16(data, lines);
  // The portion has chosen the code; the direction travels as the qualifier.
  Send(s, code, direction, 2, data);
  return true;
}

bool SwitchStrip(ScannerState& s, uint16_t qualifier) {
  if (!Has(s, capability::kStrip)) {
    DebugPrint(1, "SwitchStrip do not support return true");
    return true;
  }
  // Sent while the page count is 0 or 1. Later pages skip the command and still report success.
  if (s.PageCount >= 2) {
    DebugPrintf(2, " do not send for Paper This Job=%i", static_cast<int>(s.PageCount));
    return true;
  }
  DebugPrintf(1, "SwitchStrip Send Qualifier=%i", qualifier);
  // The setting is carried by the qualifier; the single data byte is just zero.
  const uint8_t zero = 0;
  Send(s, dtc::kStrip, qualifier, 1, &zero);
  return true;
}

bool SendOpticalUnitControl(ScannerState& s, uint8_t* record) {
  // On a little-endian host, passing the same record again would swap the word back, so the caller
  // must refill it before reuse.
  PutBe16(record, HostU16(record));  // the caller's record keeps the device order
  Send(s, dtc::kOpticalUnit, 0, 8, record);
  return true;
}

// Sends two commands in a fixed order: the control block, then the offset as a sign and magnitude.
// If the first fails, the offset is not sent.
bool SendRawDataControl(ScannerState& s, const RawDataControl& c) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&c);
  uint8_t block[16] = {};
  PutBe16(block, static_cast<uint16_t>(c.dwControl));
  // Bytes 2 to 7 are taken as the struct holds them in memory, so its layout is part of the wire
  // format.
  std::memcpy(block + 2, raw + 2, 2);
  std::memcpy(block + 4, raw + 4, 4);
  block[8] = c.byMode;
  block[10] = 1;
  block[11] = 1;
  Send(s, dtc::kRawControl, 0, sizeof block, block);

  uint8_t offset[8] = {};
  // Widened to 64 bits so that negating the lowest 32-bit value cannot overflow.
  int64_t value = c.lOffset;
  if (value < 0) {
    offset[2] = 0x80;
    value = -value;
  }
  const auto magnitude = static_cast<uint32_t>(value);
  offset[4] = static_cast<uint8_t>(magnitude);
  offset[3] = static_cast<uint8_t>(magnitude >> 8);
  // Or-ed in because bit 7 may already hold the sign; the mask keeps the magnitude out of it. An
  // offset of -300 gives 0x80 0x01 0x2C in bytes 2 to 4.
  offset[2] |= static_cast<uint8_t>((magnitude >> 16) & 0x7F);
  Send(s, dtc::kOpticalUnit, 0, sizeof offset, offset);
  return true;
}

// Must run before ReadRawData with the same keep record, which carries the arrangement, line count
// and pixel count over to it.
bool SendControlRawData(ScannerState& s, RawDataKeep& keep, const uint8_t* control, uint8_t* answer) {
  std::memcpy(keep.control, control, sizeof keep.control);
  // Just the first word is turned to wire order. The words at 8 and 10 stay in host order, as
  // ReadRawData expects.
  PutBe16(keep.control, HostU16(control));
  Send(s, dtc::kRawControl, 0, sizeof keep.control, keep.control);
  Read(s, dtc::kRawAnswer, sizeof keep.answer, 0, keep.answer);
  for (int i = 0; i < 5; ++i) {
    uint8_t* p = keep.answer + 2 * i;
    // Both bytes are combined before the copy overwrites them, which lets the five answer words be
    // converted in place.
    uint16_t v = static_cast<uint16_t>(p[0] << 8 | p[1]);
    std::memcpy(p, &v, 2);
  }
  std::memcpy(answer, keep.answer, sizeof keep.answer);
  return true;
}

bool ReadRawData(ScannerState& s, const RawDataKeep& keep, uint8_t* buffer, uint32_t size) {
  // A separate buffer is needed because interleaving in place would overwrite samples not yet
  // read.
  std::vector<uint8_t> data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    Raise(status::kOutOfMemory);
  }
  Read(s, dtc::kRawData, size, 0, data.data());
  const uint16_t arrangement = HostU16(keep.control + 8);
  const uint32_t lines = HostU16(keep.control + 10);
  const uint32_t pixels = HostU16(keep.answer);
  // The pixel count comes from the device's answer; zero would divide by zero below, so such data
  // is copied unchanged.
  if (Has(s, capability::kLinePlanar) && arrangement == kPlanePerColour && pixels != 0) {
    const uint32_t lineBytes = 3 * pixels;
    // Whole lines that fit the buffer are interleaved; anything after them is copied.
    const uint32_t fitting = std::min(lines, size / lineBytes);
    for (uint32_t line = 0; line < fitting; ++line) {
      const uint8_t* in = data.data() + line * lineBytes;
      uint8_t* out = buffer + line * lineBytes;
      // For 2 pixels, the planes a0 a1 b0 b1 c0 c1 become a0 b0 c0 a1 b1 c1.
      for (uint32_t x = 0; x < pixels; ++x) {
        out[3 * x] = in[x];
        out[3 * x + 1] = in[pixels + x];
        out[3 * x + 2] = in[2 * pixels + x];
      }
    }
    const uint32_t rest = size - fitting * lineBytes;
    if (rest != 0) std::memcpy(buffer + fitting * lineBytes, data.data() + fitting * lineBytes, rest);
  } else if (size != 0) {
    std::memcpy(buffer, data.data(), size);
  }
  // Dumped after the rearrangement, so the file shows what the caller receives.
  if (LogEnabled(3)) DumpToFile("NewPRNU.Raw", buffer, size, kDumpReplace | kDumpInSavePath);
  return true;
}

bool ReadAsicRegister(ScannerState& s, uint16_t reg, uint8_t& value) {
  Require(s, capability::kAsicAccess);
  Read(s, dtc::kAsic, 1, static_cast<uint8_t>(reg >> 8), &value);
  return true;
}

bool WriteAsicRegister(ScannerState& s, uint16_t reg, uint8_t value) {
  Require(s, capability::kAsicAccess);
  // Register 0x0123 with value 0x45 goes out as 0x01 0x23 0x45.
  uint8_t data[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), value};
  Send(s, dtc::kAsic, 0, sizeof data, data);
  return true;
}

}  // namespace trx9
