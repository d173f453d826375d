// SPDX-License-Identifier: MIT
#include "scanner/nvm.h"

#include <cstddef>
#include <cstring>
#include <ctime>

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "scanner/commands.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {

constexpr uint8_t kReadNvm = protocol::dtc::kNvmRead;
constexpr uint8_t kSendNvm = protocol::dtc::kNvmWrite;
constexpr uint16_t kQualifierPlain = 0;
constexpr uint16_t kQualifierInitialize = protocol::kNvmInitialise;
// Takes the place of the plain qualifier in WriteNVMData on devices with the kRm51WriteNvmStyle
// option.
constexpr uint16_t kQualifierRm51 = 2;

// The numbered fields in log order (PowerSavingTime before SN, as the log has always read).
struct Field {
  const char* name;
  // Serves for both the host record and the wire image, so moving a member of NVMData also moves
  // its bytes on the wire.
  size_t offset;
  // 1, 2 or 4 bytes; HostValue reads anything other than 1 or 2 as four.
  uint8_t width;
  // Matters for two-byte fields only, and there it decides how the log shows the value; the bytes
  // sent are the same.
  bool isSigned;
};
// Drives the log and both conversions. A numeric member without a row here would go out as zero
// and never be read back.
constexpr Field kFields[] = {
    {"PadScanCount", offsetof(NVMData, PadScanCount), 4, false},
    {"ADFSingleModeScanCount", offsetof(NVMData, ADFSingleModeScanCount), 4, false},
    {"ADFDuplexModeScanCount", offsetof(NVMData, ADFDuplexModeScanCount), 4, false},
    {"FlatbedScanCount", offsetof(NVMData, FlatbedScanCount), 4, false},
    {"LeadingEdgeFletbed", offsetof(NVMData, LeadingEdgeFletbed), 2, true},
    {"SideEdgeFletbed", offsetof(NVMData, SideEdgeFletbed), 2, true},
    {"LeadingEgdeADFFrontPage", offsetof(NVMData, LeadingEgdeADFFrontPage), 2, true},
    {"SideEdgeADFFrontPage", offsetof(NVMData, SideEdgeADFFrontPage), 2, true},
    {"LeadingEdgeADFRearPage", offsetof(NVMData, LeadingEdgeADFRearPage), 2, true},
    {"SideEdgeADFRearPage", offsetof(NVMData, SideEdgeADFRearPage), 2, true},
    {"BornMonth", offsetof(NVMData, BornMonth), 2, false},
    {"BornDay", offsetof(NVMData, BornDay), 2, false},
    {"BornYear", offsetof(NVMData, BornYear), 2, false},
    {"FirstScanMonth", offsetof(NVMData, FirstScanMonth), 2, false},
    {"FirstScanDay", offsetof(NVMData, FirstScanDay), 2, false},
    {"FirstScanYear", offsetof(NVMData, FirstScanYear), 2, false},
    {"VerticalMagnification", offsetof(NVMData, VerticalMagnification), 2, false},
    {"HorizontalMagnification", offsetof(NVMData, HorizontalMagnification), 2, false},
    {"PowerSavingTime", offsetof(NVMData, PowerSavingTime), 2, false},
    {"AutoFeed", offsetof(NVMData, AutoFeed), 1, false},
    {"RollerCount", offsetof(NVMData, RollerCount), 4, false},
    {"MultifeedCount", offsetof(NVMData, MultifeedCount), 4, false},
    {"JamCount", offsetof(NVMData, JamCount), 4, false},
};
// LogRecord prints SN after this many rows, so a row added above PowerSavingTime must raise the
// count.
constexpr int kFieldsBeforeSn = 19;  // up to and including PowerSavingTime

int64_t HostValue(const NVMData& d, const Field& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(&d) + f.offset;
  switch (f.width) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      // The bytes of 0xFFFE give -2 for a signed field and 65534 for an unsigned one.
      return f.isSigned ? int64_t{static_cast<int16_t>(v)} : int64_t{v};
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// Returns before formatting when level 2 is off. Otherwise it prints the table in two runs with SN
// between them.
void LogRecord(const char* prefix, const NVMData& d) {
  if (!LogEnabled(2)) return;
  auto logField = [&](const Field& f) {
    DebugPrintf(2, "%s.%s = %i", prefix, f.name, static_cast<int>(HostValue(d, f)));
  };
  for (int i = 0; i < kFieldsBeforeSn; ++i) logField(kFields[i]);
  // SN need not be NUL-terminated.
  DebugPrintf(2, "%s.SN = %.*s", prefix, static_cast<int>(sizeof d.SN), d.SN);
  for (size_t i = kFieldsBeforeSn; i < std::size(kFields); ++i) logField(kFields[i]);
}

}  // namespace

void NvmToWire(const NVMData& d, uint8_t* wire) {
  // Clearing first is what makes the reserved tail go out as zeros, since no later step writes
  // there.
  std::memset(wire, 0, kNvmWireLength);
  for (const Field& f : kFields) {
    auto v = static_cast<uint32_t>(HostValue(d, f));
    // Most significant byte first. A signed -2 is 0xFFFFFFFE here, and its two-byte field keeps
    // the low half, 0xFF 0xFE.
    for (int i = 0; i < f.width; ++i) wire[f.offset + i] = static_cast<uint8_t>(v >> (8 * (f.width - 1 - i)));
  }
  std::memcpy(wire + offsetof(NVMData, Unnamed), d.Unnamed, sizeof d.Unnamed);
  std::memcpy(wire + offsetof(NVMData, SN), d.SN, sizeof d.SN);
}

void NvmFromWire(const uint8_t* wire, NVMData& d) {
  auto* base = reinterpret_cast<uint8_t*>(&d);
  for (const Field& f : kFields) {
    uint32_t v = 0;
    for (int i = 0; i < f.width; ++i) v = v << 8 | wire[f.offset + i];
    // Each width is stored through a variable of its own size; copying two bytes out of the 32-bit
    // value would take the wrong half on a big-endian host.
    if (f.width == 2) {
      auto v16 = static_cast<uint16_t>(v);
      std::memcpy(base + f.offset, &v16, 2);
    } else if (f.width == 4) {
      std::memcpy(base + f.offset, &v, 4);
    } else {
      base[f.offset] = static_cast<uint8_t>(v);
    }
  }
  std::memcpy(d.SN, wire + offsetof(NVMData, SN), sizeof d.SN);
}

bool HasNvm(const ScannerState& s) {
  return protocol::HasCapability(s.inquiry, protocol::capability::kNvm);
}

// The answer goes to a local buffer and is converted only after the check, so a failed read leaves
// the caller's record as it was.
bool ReadNVMData(ScannerState& s, NVMData& data) {
  if (!HasNvm(s)) {
    Raise(status::kBadParameter);
  }
  uint8_t wire[kNvmWireLength] = {};
  uint32_t length = kNvmWireLength;
  Check(ScsiRead(*s.io, kReadNvm, length, 0, wire, nullptr));
  NvmFromWire(wire, data);
  LogRecord("NVMData", data);
  return true;
}

bool WriteNVMData(ScannerState& s, const NVMData& data) {
  if (!HasNvm(s)) {
    Raise(status::kBadParameter);
  }
  // Logged before the send, so the log shows the intended values even when the device refuses
  // them.
  LogRecord("NewNVMData", data);
  uint8_t wire[kNvmWireLength];
  NvmToWire(data, wire);
  uint16_t qualifier = DeviceHasOption(option::kRm51WriteNvmStyle) ? kQualifierRm51 : kQualifierPlain;
  Check(ScsiSend(*s.io, kSendNvm, qualifier, kNvmWireLength, wire));
  return true;
}

// Starts the record afresh but keeps the six edge adjustments, which are read from the device
// first. If that read fails, nothing is written.
bool InitializeNVM(ScannerState& s, const InitNVMData& init) {
  // The caller states the size of its record; a different size means another layout, and SN could
  // not be found at the expected place.
  if (!HasNvm(s) || init.DataSize != sizeof(InitNVMData)) {
    Raise(status::kBadParameter);
  }
  DebugPrintf(2, "InitNVMDAta.SN = %.*s", static_cast<int>(sizeof init.SN), init.SN);
  DebugPrintf(2, "InitNVMDAta.EN = %.*s", static_cast<int>(sizeof init.EN), init.EN);
  NVMData current{};
  ReadNVMData(s, current);

  // Zero-initialised, so whatever is not filled in below is reset: the counters, first-scan date,
  // magnifications, power saving time and AutoFeed.
  NVMData fresh{};
  fresh.LeadingEdgeFletbed = current.LeadingEdgeFletbed;
  fresh.SideEdgeFletbed = current.SideEdgeFletbed;
  fresh.LeadingEgdeADFFrontPage = current.LeadingEgdeADFFrontPage;
  fresh.SideEdgeADFFrontPage = current.SideEdgeADFFrontPage;
  fresh.LeadingEdgeADFRearPage = current.LeadingEdgeADFRearPage;
  fresh.SideEdgeADFRearPage = current.SideEdgeADFRearPage;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 131 are stored as 3 and 2031.
  fresh.BornMonth = static_cast<WORD>(local.tm_mon + 1);
  fresh.BornDay = static_cast<WORD>(local.tm_mday);
  fresh.BornYear = static_cast<WORD>(local.tm_year + 1900);
  std::memcpy(fresh.SN, init.SN, sizeof fresh.SN);

  if (DeviceHasOption(option::kRm51WriteNvmStyle)) {
    // These devices take the new record as it lies in memory before the ordinary write.
    Check(ScsiSend(*s.io, kSendNvm, kQualifierInitialize, kNvmWireLength,
                   reinterpret_cast<const uint8_t*>(&fresh)));
  }
  // On devices with the option this is the second write of the same record, now in big-endian form
  // and with their own qualifier.
  return WriteNVMData(s, fresh);
}

// Saves the record, writes a pattern over it, reads that back and restores the saved copy. The
// verdict rests on the six date fields alone.
bool TestNVM(ScannerState& s) {
  NVMData saved{};
  ReadNVMData(s, saved);
  NVMData pattern{};
  pattern.BornMonth = 7;
  pattern.BornDay = 1;
  pattern.BornYear = 8;
  pattern.FirstScanMonth = 9;
  pattern.FirstScanDay = 6;
  pattern.FirstScanYear = 2;
  // From here until the saved record is written back, the device holds zeros for its counters and
  // serial number, so a new exit in between must restore it too.
  WriteNVMData(s, pattern);
  NVMData back{};
  try {
    ReadNVMData(s, back);
  } catch (const DriverError&) {
    // Leave the device as we found it if it still listens; the read's error stands.
    try {
      WriteNVMData(s, saved);
    } catch (const DriverError&) {
    }
    // The inner handler has ended by now, so this passes on the exception from the read, not one
    // from the restoring write.
    throw;
  }
  bool passed = back.BornMonth == 7 && back.BornDay == 1 && back.BornYear == 8 && back.FirstScanMonth == 9 &&
                back.FirstScanDay == 6 && back.FirstScanYear == 2;
  // Restored before the verdict is raised, so a failed comparison still puts the old record back.
  WriteNVMData(s, saved);
  // The memory did not keep what was written: a device failure without a better code.
  if (!passed) Raise(status::kDeviceFailure);
  return true;
}

bool CheckNVMData(ScannerState& s, const InitNVMData& init) {
  NVMData current{};
  ReadNVMData(s, current);
  // Bounded by the field size because SN may fill it without a terminator. A shorter number
  // matches up to its NUL, whatever bytes follow.
  return std::strncmp(init.SN, current.SN, sizeof current.SN) == 0;
}

}  // namespace trx9
