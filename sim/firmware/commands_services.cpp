// SPDX-License-Identifier: MIT
// NVM, flash RAM, front panel and mechanics commands.
#include <algorithm>
#include <cstring>
#include <string>

#include "command_table.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::sim {
namespace {

// A command of a missing capability is unknown to the firmware.
using protocol::Capability;
using namespace protocol::capability;
constexpr Capability kPowerSaving = protocol::capability::kPowerSaving;
constexpr Capability kAccessoryDetection = protocol::capability::kAccessories;
constexpr Capability kStripSwitch = protocol::capability::kStrip;
constexpr Capability kLengthTuning = protocol::capability::kScanLengthTuning;

using protocol::kFlashPiece;
using sense::kPaperEmpty;
// The debug log can be read like other areas, but ReadFlashInfo leaves it out of the flash size
// and WriteFlash refuses it.
constexpr uint8_t kDebugArea = 0;
constexpr size_t kNvmPowerSaving = 0x46;
// Byte offset in the NVM record. The 24 bytes of the serial number run from 0x2E to 0x45, directly
// up to the power saving minutes at 0x46.
constexpr size_t kNvmSerial = 0x2E;
constexpr size_t kSerialLength = 24;
// The arrangement value that makes ReadRaw send whole colour planes per line; with other values it
// interleaves the three samples of each pixel.
constexpr uint16_t kPlanePerColour = 4;
constexpr uint16_t kMaxRawLines = 64;

using protocol::Be16;
using protocol::Le16;
using protocol::PutBe16;
using protocol::PutBe32;

bool Has(const DeviceState& s, Capability c) {
  return protocol::HasCapability(s.inquiry, c);
}

// The calibration line of the sensor: 8.5 inches at the optical resolution.
uint16_t LinePixels(const DeviceState& s) {
  // Multiplying before dividing keeps the half inch: 600 dpi gives 600 * 85 / 10 = 5100 pixels.
  return static_cast<uint16_t>(Be16(&s.inquiry[40]) * 85 / 10);
}

// A fresh device: counters of a unit that has seen some use, its serial number, a debug
// log in flash and the ramps its motor asks for.
ServiceState& Services(DeviceState& s) {
  // Fills the state on the first call and returns the same object afterwards. Handlers must reach
  // the service state through here, since reading s.services directly could find it still
  // unfilled.
  ServiceState& v = s.services;
  if (v.ready) return v;
  v.ready = true;
  PutBe32(&v.nvm[0x00], 120);   // PadScanCount
  PutBe32(&v.nvm[0x04], 4521);  // ADFSingleModeScanCount
  PutBe32(&v.nvm[0x08], 1733);  // ADFDuplexModeScanCount
  PutBe16(&v.nvm[0x10], 3);     // LeadingEdgeFletbed
  // Negative values are stored in two's complement, so -2 becomes the bytes FF FE.
  PutBe16(&v.nvm[0x12], static_cast<uint16_t>(-2));
  PutBe16(&v.nvm[0x14], 5);
  PutBe16(&v.nvm[0x16], static_cast<uint16_t>(-4));
  PutBe16(&v.nvm[0x18], 6);
  PutBe16(&v.nvm[0x1A], 1);
  PutBe16(&v.nvm[0x1C], 3);  // born 3/14/2024
  PutBe16(&v.nvm[0x1E], 14);
  PutBe16(&v.nvm[0x20], 2024);
  PutBe16(&v.nvm[0x28], 1000);  // magnifications, per mille
  PutBe16(&v.nvm[0x2A], 1000);
  std::string serial = "SN-" + std::to_string(s.model.productId * 100000 + 4711);
  // A serial number longer than the field is cut, so it cannot run into the power saving minutes
  // behind it.
  std::copy_n(serial.begin(), std::min(serial.size(), kSerialLength), &v.nvm[kNvmSerial]);
  v.powerSaveMinutes = 15;
  // The minutes live both in the field and in the NVM record. Code that changes one has to update
  // the other.
  PutBe16(&v.nvm[kNvmPowerSaving], v.powerSaveMinutes);
  PutBe32(&v.nvm[0x49], 6254);  // RollerCount
  PutBe32(&v.nvm[0x51], 2);     // JamCount

  std::string log;
  for (int i = 0; log.size() < 3000; ++i) log += "fw " + std::to_string(i) + ": motor ok, lamp ok\n";
  v.flash[kDebugArea].assign(log.begin(), log.end());
  std::vector<uint8_t> code(256 * 1024);
  // The first term repeats every 256 bytes; the second adds one more every 512, so equal offsets
  // in neighbouring 512-byte blocks differ. Byte 0 is 0 and byte 512 is 1, which makes swapped
  // pieces visible.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  v.flash[1] = std::move(code);
  v.flash[2].assign(64 * 1024, 0xFF);  // erased settings block

  v.accessories = {0x03, 0x01, 0, 0, 0, 0, 0, 0};  // bit 0 of bytes 0 and 1: the accessories
  v.rampRequests = {
      {.tableLength = 64,
       .tailLength = 8,
       .stepUnit = 3,
       .stepModulus = 64,
       .startValue = 200,
       .endValue = 40},
      {.tableLength = 32,
       .tailLength = 4,
       .stepUnit = 1,
       .stepModulus = 7,
       .startValue = 120,
       .endValue = 30},
  };
  return v;
}

Reply Unknown() {
  return Reply::Check(sense::kInvalidCommand);
}
Reply WrongLength() {
  return Reply::Check(sense::kParameterLength);
}
Reply BadField() {
  return Reply::Check(sense::kInvalidParameter);
}

// NVM ---------------------------------------------------------------------------------

Reply ReadNvm(DeviceState& s, const Request& r) {
  if (!Has(s, kNvm)) return Unknown();
  // A longer request would copy past the end of the record. A shorter one gets its first bytes.
  if (r.length > kNvmLength) return WrongLength();
  const auto& nvm = Services(s).nvm;
  return Reply::Good({nvm.begin(), nvm.begin() + r.length});
}

// Qualifier 0 and 2 store the record; 1 starts the unit afresh with only its serial number.
Reply WriteNvm(DeviceState& s, const Request& r) {
  if (!Has(s, kNvm)) return Unknown();
  if (r.dataOut.size() != kNvmLength) return WrongLength();
  auto& v = Services(s);
  switch (r.Qualifier()) {
    case 0:
    case 2:
      // The host's record replaces everything, counters and serial number included. The minutes
      // are then read back from it so that the field agrees with the record.
      std::copy(r.dataOut.begin(), r.dataOut.end(), v.nvm.begin());
      v.powerSaveMinutes = Be16(&v.nvm[kNvmPowerSaving]);
      return Reply::Good();
    case 1:
      v.nvm.fill(0);
      // Must follow the fill, which clears the serial number too. Nothing else is taken from the
      // host's data.
      std::copy_n(r.dataOut.begin() + kNvmSerial, kSerialLength, v.nvm.begin() + kNvmSerial);
      return Reply::Good();
    default:
      return BadField();
  }
}

// Flash RAM ---------------------------------------------------------------------------

Reply ReadFlashInfo(DeviceState& s, const Request&) {
  auto& v = Services(s);
  // Asking for the flash information restarts both transfers, so a read or write abandoned halfway
  // does not shift the next one.
  v.readCursor = {};
  v.writeCursor = {};
  std::vector<uint8_t> info(40, 0);
  const auto& debug = v.flash[kDebugArea];
  if (!debug.empty()) info[1] |= 0x08;
  uint32_t flashSize = 0;
  // Sums the areas other than the debug log: 256 KiB of code and 64 KiB of settings give 327680
  // bytes. Writes replace bytes in place, so the sum stays the same.
  for (const auto& [area, bytes] : v.flash) {
    if (area != kDebugArea) flashSize += static_cast<uint32_t>(bytes.size());
  }
  PutBe32(&info[6], flashSize);
  PutBe32(&info[14], static_cast<uint32_t>(debug.size()));
  return Reply::Good(std::move(info));
}

// Moves the cursor past one piece; a short piece or the end of the area ends the transfer.
void Advance(ServiceState::FlashCursor& c, size_t piece, size_t areaSize) {
  c.offset += piece;
  // After this the offset lies below the area size or the cursor is back at its default. ReadFlash
  // and WriteFlash rely on that when they subtract the offset from the size. A last piece of full
  // length is caught by the second test.
  if (piece < kFlashPiece || c.offset >= areaSize) c = {};
}

Reply ReadFlash(DeviceState& s, const Request& r) {
  auto& v = Services(s);
  auto it = v.flash.find(r.ReadType());
  if (it == v.flash.end()) return BadField();
  const auto& area = it->second;
  auto& c = v.readCursor;
  // One cursor serves all areas for reading, so turning to another area starts it at offset 0, and
  // returning to the first starts that one over as well.
  if (c.area != it->first) c = {it->first, 0};
  // A request reaching past the end gets what is left and no error.
  const size_t n = std::min<size_t>(r.length, area.size() - c.offset);
  std::vector<uint8_t> data(area.begin() + static_cast<std::ptrdiff_t>(c.offset),
                            area.begin() + static_cast<std::ptrdiff_t>(c.offset + n));
  // Takes the requested length, not the bytes returned. A full-size request at the end of the area
  // then ends the transfer through the size test.
  Advance(c, r.length, area.size());
  return Reply::Good(std::move(data));
}

Reply WriteFlash(DeviceState& s, const Request& r) {
  auto& v = Services(s);
  auto it = v.flash.find(static_cast<uint8_t>(r.Qualifier()));
  // The lookup used the qualifier's low byte, so the range check is needed: 0x101 would otherwise
  // select area 1.
  if (r.Qualifier() > 0xFF || it == v.flash.end() || it->first == kDebugArea) return BadField();
  auto& area = it->second;
  auto& c = v.writeCursor;
  if (c.area != it->first) c = {it->first, 0};
  // The area never grows. A refused piece also drops the cursor, so the host has to begin the area
  // again; pieces stored earlier remain.
  if (r.dataOut.size() > kFlashPiece || r.dataOut.size() > area.size() - c.offset) {
    c = {};
    return WrongLength();
  }
  std::copy(r.dataOut.begin(), r.dataOut.end(), area.begin() + static_cast<std::ptrdiff_t>(c.offset));
  Advance(c, r.dataOut.size(), area.size());
  return Reply::Good();
}

Reply ReadGeometry(DeviceState& s, const Request&) {
  std::vector<uint8_t> g(32, 0);
  PutBe16(&g[0], LinePixels(s));
  g[2] = 2;  // bytes per colour channel
  return Reply::Good(std::move(g));
}

// Panel and mechanics -----------------------------------------------------------------

Reply SetPowerSave(DeviceState& s, const Request& r) {
  if (!Has(s, kPowerSaving)) return Unknown();
  if (r.dataOut.size() != 2) return WrongLength();
  auto& v = Services(s);
  v.powerSaveMinutes = Be16(r.dataOut.data());
  // Keeps the NVM record in step, so that ReadNvm shows the new minutes.
  PutBe16(&v.nvm[kNvmPowerSaving], v.powerSaveMinutes);
  return Reply::Good();
}

Reply ReadAccessories(DeviceState& s, const Request&) {
  if (!Has(s, kAccessoryDetection)) return Unknown();
  const auto& a = Services(s).accessories;
  return Reply::Good({a.begin(), a.end()});
}

Reply ObjectPosition(DeviceState& s, const Request& r) {
  // The whole byte has to be 2; other values are refused before a sheet is moved.
  if (r.cdb[1] != 2) return BadField();
  // Draws the sheet without building streams for it, so the next SCAN that goes to the feeder gets
  // the sheet after it. An empty feeder leaves the feed count unchanged.
  if (!s.feeder.Take()) return Reply::Check(kPaperEmpty);
  ++Services(s).paperFeeds;
  return Reply::Good();
}

Reply SelectEdge(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 1) return WrongLength();
  Services(s).edgeSelection = r.dataOut[0];
  return Reply::Good();
}

Reply TuneLength(DeviceState& s, const Request& r) {
  if (!Has(s, kLengthTuning)) return Unknown();
  if (r.dataOut.size() != 2) return WrongLength();
  if (r.Qualifier() > 1) return BadField();
  // Registered for two data types: the type picks the portion and the qualifier, checked above to
  // be 0 or 1, picks the entry within it.
  const int portion = *r.DataType() == dtc::kLengthPortion0 ? 0 : 1;
  Services(s).scanLength[portion][r.Qualifier()] = Be16(r.dataOut.data());
  return Reply::Good();
}

Reply SwitchStrip(DeviceState& s, const Request& r) {
  if (!Has(s, kStripSwitch)) return Unknown();
  if (r.dataOut.size() != 1) return WrongLength();
  Services(s).stripQualifier = r.Qualifier();
  return Reply::Good();
}

Reply SetOpticalUnit(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 8) return WrongLength();
  std::copy(r.dataOut.begin(), r.dataOut.end(), Services(s).opticalUnit.begin());
  return Reply::Good();
}

// Raw data: the control block's bytes 8-9 (arrangement) and 10-11 (lines) are little-endian.
Reply SetRawControl(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 16) return WrongLength();
  // The block is kept as it came. RawLines, ReadRawAnswer and ReadRaw decode the fields from it
  // when they need them.
  std::copy(r.dataOut.begin(), r.dataOut.end(), Services(s).rawControl.begin());
  return Reply::Good();
}

uint16_t RawLines(const ServiceState& v) {
  // A request for 100 lines is answered with 64, one for 10 with 10.
  return std::min(Le16(&v.rawControl[10]), kMaxRawLines);
}

Reply ReadRawAnswer(DeviceState& s, const Request&) {
  const auto& v = Services(s);
  std::vector<uint8_t> a(32, 0);
  PutBe16(&a[0], LinePixels(s));
  PutBe16(&a[2], RawLines(v));
  // The control block is little-endian but the answer is big-endian, so an arrangement sent as 04
  // 00 comes back as 00 04.
  PutBe16(&a[4], Le16(&v.rawControl[8]));
  PutBe16(&a[6], 1);  // bytes per sample
  PutBe16(&a[8], 3);  // colour planes
  return Reply::Good(std::move(a));
}

// Sample of `plane` at pixel x of line `line`: the planes differ, so their order shows.
uint8_t RawSample(uint32_t line, uint32_t plane, uint32_t x) {
  return static_cast<uint8_t>(x + 7 * line + 80 * plane);
}

Reply ReadRaw(DeviceState& s, const Request& r) {
  const auto& v = Services(s);
  const uint32_t w = LinePixels(s);
  const bool planes = Le16(&v.rawControl[8]) == kPlanePerColour;
  std::vector<uint8_t> data(r.length);
  for (uint32_t i = 0; i < r.length; ++i) {
    // A line holds three samples per pixel. With 5100 pixels, byte 5100 is pixel 0 of plane 1 when
    // sent in planes, and pixel 1700 of plane 0 when interleaved.
    const uint32_t line = i / (3 * w), j = i % (3 * w);
    data[i] = planes ? RawSample(line, j / w, j % w) : RawSample(line, j % 3, j / 3);
  }
  return Reply::Good(std::move(data));
}

// ASIC registers: a write addresses a register of its bank, a READ (bank in the read
// type) answers the register last addressed there.
Reply ReadAsic(DeviceState& s, const Request& r) {
  if (!Has(s, kAsicAccess)) return Unknown();
  auto& v = Services(s);
  // The bank forms the high byte and the last addressed register the low one: bank 0x12 after a
  // write to 0x1234 reads 0x1234 again. A register that was never written answers 0.
  const uint16_t reg = static_cast<uint16_t>(r.ReadType() << 8 | v.asicLastLow[r.ReadType()]);
  auto it = v.asicRegisters.find(reg);
  return Reply::Good({it == v.asicRegisters.end() ? uint8_t{0} : it->second});
}

Reply WriteAsic(DeviceState& s, const Request& r) {
  if (!Has(s, kAsicAccess)) return Unknown();
  if (r.dataOut.size() != 3) return WrongLength();
  auto& v = Services(s);
  const uint16_t reg = Be16(r.dataOut.data());
  v.asicRegisters[reg] = r.dataOut[2];
  // Without this the next READ of the bank would answer the register addressed before. Each bank
  // remembers its own.
  v.asicLastLow[reg >> 8] = static_cast<uint8_t>(reg);
  return Reply::Good();
}

// Motor ramps: request i of n (read type i); past the last one the count is 0.
Reply ReadRampRequest(DeviceState& s, const Request& r) {
  const auto& requests = Services(s).rampRequests;
  std::vector<uint8_t> a(24, 0);
  // Byte 17 tells the host how many requests there are. With the two set up in Services, read
  // types 0 and 1 report 2, while type 2 gets 24 zero bytes.
  if (r.ReadType() < requests.size()) {
    const RampRequest& q = requests[r.ReadType()];
    PutBe16(&a[0], q.tableLength);
    PutBe16(&a[2], q.tailLength);
    PutBe32(&a[4], q.stepUnit);
    PutBe32(&a[8], q.stepModulus);
    PutBe16(&a[12], q.startValue);
    PutBe16(&a[14], q.endValue);
    a[16] = q.kind;
    a[17] = static_cast<uint8_t>(requests.size());
  }
  return Reply::Good(std::move(a));
}

Reply WriteRampTable(DeviceState& s, const Request& r) {
  auto& v = Services(s);
  // Checked before the qualifier is used as an index in the next line.
  if (r.Qualifier() >= v.rampRequests.size()) return BadField();
  // The table has one byte per step and must match the request exactly: 64 bytes for ramp 0 and 32
  // for ramp 1. A later table for the same ramp replaces the earlier one.
  if (r.dataOut.size() != v.rampRequests[r.Qualifier()].tableLength) return WrongLength();
  v.rampTables[static_cast<uint8_t>(r.Qualifier())].assign(r.dataOut.begin(), r.dataOut.end());
  return Reply::Good();
}

}  // namespace

void AddServiceCommands(CommandTable& t) {
  t.AddRead(dtc::kNvmRead, ReadNvm);
  t.AddSend(dtc::kNvmWrite, WriteNvm);
  t.AddRead(dtc::kFlashInfo, ReadFlashInfo);
  t.AddRead(dtc::kFlashRead, ReadFlash);
  t.AddSend(dtc::kFlashWrite, WriteFlash);
  // The colour group may already answer the geometry with its calibration format.
  Request geometry;
  geometry.cdb = {opcode::kRead, 0, dtc::kGeometry};
  // Find sees handlers that are already in the table, so the colour group has to be added before
  // this function runs for its geometry handler to be noticed.
  if (t.Find(geometry) == nullptr) t.AddRead(dtc::kGeometry, ReadGeometry);
  t.AddSend(dtc::kPowerSave, SetPowerSave);
  t.AddRead(dtc::kAccessories, ReadAccessories);
  t.Add(opcode::kObjectPosition, ObjectPosition);
  t.AddSend(dtc::kEdgeSelect, SelectEdge);
  t.AddSend(dtc::kLengthPortion0, TuneLength);
  t.AddSend(dtc::kLengthPortion1, TuneLength);
  t.AddSend(dtc::kStrip, SwitchStrip);
  t.AddSend(dtc::kOpticalUnit, SetOpticalUnit);
  t.AddSend(dtc::kRawControl, SetRawControl);
  t.AddRead(dtc::kRawAnswer, ReadRawAnswer);
  t.AddRead(dtc::kRawData, ReadRaw);
  t.AddRead(dtc::kAsic, ReadAsic);
  t.AddSend(dtc::kAsic, WriteAsic);
  t.AddRead(dtc::kRamp, ReadRampRequest);
  t.AddSend(dtc::kRamp, WriteRampTable);
}

}  // namespace trx9::sim
