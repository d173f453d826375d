// SPDX-License-Identifier: MIT
#include "transport/scsi_io.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/status.h"
#include "protocol/commands.h"
#include "protocol/sense.h"
#include "transport/command_block.h"
#include "transport/scsi_match.h"

namespace trx9 {

namespace {

namespace sg = platform::sg;

// Finds a scanner among the sg nodes and carries its commands as single sg requests. The
// constructor tries the listed scanner nodes first, then numbered node names; a candidate that
// opens is sent INQUIRY and kept only if a table row matches. The three public Execute calls share
// one private Execute, which builds the request in members, runs it and turns the outcome into a
// driver status. The next command overwrites those members, so calls must not overlap.
constexpr const char* kNodePrefix = "/dev/sg";
constexpr int kLegacyNodes = 50;

// The scanner-type nodes sysfs lists: the interface paths of the search.
std::vector<std::string> ScannerNodePaths(sg::System& system) {
  std::vector<std::string> paths;
  for (const sg::Node& node : system.Nodes()) {
    if (node.type == 6) paths.push_back(node.path);
  }
  return paths;
}

// strncpy writes no NUL when the path fills the field, so the last byte is set by hand.
void SetSharedDeviceName(const char* path) {
  char* name = Shared().SharedDeviceName;
  std::strncpy(name, path, sizeof Shared().SharedDeviceName - 1);
  name[sizeof Shared().SharedDeviceName - 1] = '\0';
}

}  // namespace

CScsiIO::CScsiIO(const DeviceConfig* table, const ScsiIdentity* identities, sg::System& sg)
    : CStiIO([&sg] { return ScannerNodePaths(sg); }), sg_(sg) {
  std::strcpy(InterfaceName, "SCSI");
  std::strcpy(PortName, "SCSI");
  // The numbered names are tried only when the listed paths yield no match; if both fail, the
  // constructor throws and no object exists.
  if (!SearchByInterfacePath(table, identities) && !SearchByLegacyNames(table, identities)) {
    Raise(status::kNoDevice);
  }
}

CScsiIO::~CScsiIO() = default;

bool CScsiIO::SearchByInterfacePath(const DeviceConfig* table, const ScsiIdentity* identities) {
  while (const char* path = NextDevicePath()) {
    if (strncasecmp(path, kNodePrefix, std::strlen(kNodePrefix)) != 0) continue;
    DebugPrintf(1, "CScsiIO trying to open %s", path);
    DeviceHandle = sg_.Open(path);
    if (!DeviceHandle) continue;
    if (Match(table, identities)) {
      SetSharedDeviceName(path);
      return true;
    }
    DeviceHandle.reset();
  }
  return false;
}

// Needs no type filter of its own, because Match turns away devices whose INQUIRY type is not 6.
bool CScsiIO::SearchByLegacyNames(const DeviceConfig* table, const ScsiIdentity* identities) {
  for (int n = 0; n <= kLegacyNodes; ++n) {
    DeviceHandle = sg_.Open(kNodePrefix + std::to_string(n));
    if (!DeviceHandle) continue;
    if (Match(table, identities)) return true;
    DeviceHandle.reset();
  }
  return false;
}

bool CScsiIO::Match(const DeviceConfig* table, const ScsiIdentity* identities) {
  const protocol::ShortCommandBlock inquiry = protocol::InquiryBlock();
  // Clears what the previous candidate answered, so its texts cannot pass for this one's.
  std::memset(InquiryData, 0, sizeof InquiryData);
  uint32_t delivered = 0;
  if (ExecuteIn(inquiry.data(), inquiry.size(), InquiryData, sizeof InquiryData, &delivered) != 0)
    return false;
  const DeviceConfig* row = MatchScsiDevice(InquiryData, table, identities, "");
  if (row == nullptr) return false;
  SetCurrentDeviceConfig(row);
  LogDeviceConfiguration(*row);
  return true;
}

// Host status is judged first, then the low four bits of the driver status, then the SCSI status,
// so a transport failure outranks the target's own answer. A driver status that only announces
// sense data falls through to the SCSI status: CHECK CONDITION, 0x02, survives the 0x3E mask and
// gives kRequestError.
uint8_t CScsiIO::RequestStatusOf(const sg::Outcome& o) {
  uint8_t request;
  switch (o.hostStatus) {
    case sg::kDidOk:
      if ((o.driverStatus & 0x0F) == sg::kDriverTimeout) {
        request = kRequestCommandTimeout;
      } else if ((o.driverStatus & 0x0F) != 0 && (o.driverStatus & 0x0F) != sg::kDriverSense) {
        request = kRequestError;
      } else {
        // A short data phase with good status still succeeds here: the byte count tells.
        request = (o.status & 0x3E) == protocol::kStatusGood ? kRequestSuccess : kRequestError;
      }
      break;
    case sg::kDidNoConnect:
      request = kRequestSelectionTimeout;
      break;
    case sg::kDidBusBusy:
      request = kRequestBusy;
      break;
    case sg::kDidTimeOut:
      request = kRequestCommandTimeout;
      break;
    case sg::kDidBadTarget:
      request = kRequestNoDevice;
      break;
    case sg::kDidAbort:
      request = kRequestAborted;
      break;
    case sg::kDidParity:
      request = kRequestParityError;
      break;
    case sg::kDidReset:
      request = kRequestBusReset;
      break;
    default:
      request = kRequestError;
      break;
  }
  if (o.senseLength > 0) request |= kRequestSenseValid;
  return request;
}

uint32_t CScsiIO::Execute(uint32_t flags, const uint8_t* command, uint32_t commandLength, uint8_t* buffer,
                          uint32_t length) {
  // The limit of 16 command bytes protects the memcpy into Cdb and keeps the cast to uint8_t
  // exact.
  if (!DeviceHandle || command == nullptr || commandLength == 0 || commandLength > sizeof ScsiCommand.Cdb ||
      (length != 0 && buffer == nullptr)) {
    return status::kBadParameter;
  }
  std::memset(&ScsiCommand, 0, sizeof ScsiCommand);
  ScsiCommand.Size = kRequestSize;
  ScsiCommand.Flags = flags;
  ScsiCommand.CdbLength = static_cast<uint8_t>(commandLength);
  ScsiCommand.SenseLength = kSenseLength;
  ScsiCommand.TransferLength = flags == kNoData ? 0 : length;
  std::memcpy(ScsiCommand.Cdb, command, commandLength);
  ScsiCommand.Status = &RequestStatus;
  ScsiCommand.Sense = SenseBuffer;
  // Sense data left from an earlier command would pass for this one's when it brings none.
  std::memset(SenseBuffer, 0, sizeof SenseBuffer);
  // Zero is none of the request codes, so a call that does not complete cannot read as success.
  RequestStatus = 0;

  sg::Command request;
  // kDataIn 0x48 has bit 0x40, kDataOut 0x88 has bit 0x80, and kNoData 0x08 has neither.
  request.direction = (flags & 0x40)   ? sg::DataDirection::kIn
                      : (flags & 0x80) ? sg::DataDirection::kOut
                                       : sg::DataDirection::kNone;
  request.cdb = ScsiCommand.Cdb;
  request.cdbLength = ScsiCommand.CdbLength;
  request.data = buffer;
  request.length = ScsiCommand.TransferLength;
  request.sense = ScsiCommand.Sense;
  request.senseCapacity = ScsiCommand.SenseLength;
  request.timeoutMs = kCommandTimeoutMs;

  sg::Outcome outcome;
  const bool controlOk = DeviceHandle->Execute(request, outcome) == sg::Result::kOk;
  uint32_t returned = 0;
  if (controlOk) {
    *ScsiCommand.Status = RequestStatusOf(outcome);
    // The clamp keeps the subtraction from wrapping: with length 96, a residual of 32 gives 64
    // bytes returned, a negative one gives 96 and one of 200 gives 0.
    const uint32_t residual = static_cast<uint32_t>(std::clamp<int64_t>(outcome.residual, 0, length));
    returned = request.direction == sg::DataDirection::kIn ? length - residual : 0;
  }
  // A read must also deliver its full length; 64 of 96 bytes with good status goes on to the sense
  // check.
  if (controlOk && (RequestStatus & kRequestStatusMask) == kRequestSuccess &&
      (request.direction != sg::DataDirection::kIn || returned == length)) {
    return 0;
  }
  // Sense key, additional code and qualifier all zero leave nothing to map; as the buffer was
  // cleared beforehand, this also covers a call that brought no sense.
  if ((SenseBuffer[2] & 0x0F) == 0 && SenseBuffer[12] == 0 && SenseBuffer[13] == 0) return status::kNoDevice;
  return MapSense(SenseBuffer, this);
}

uint32_t CScsiIO::ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                            uint32_t*) {
  return Execute(kDataIn, command, commandLength, buffer, length);
}

uint32_t CScsiIO::ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                             uint32_t length) {
  // The request names one buffer for both directions; a data-out phase only reads it.
  return Execute(kDataOut, command, commandLength, const_cast<uint8_t*>(buffer), length);
}

uint32_t CScsiIO::ExecuteNoData(const uint8_t* command, uint32_t commandLength) {
  return Execute(kNoData, command, commandLength, nullptr, 0);
}

std::unique_ptr<CIOInterface> CreateScsiTransport(const DeviceConfig* table, const ScsiIdentity* identities) {
  // The constructor either ends with a matched, open device or throws, so the returned pointer is
  // never null.
  return std::make_unique<CScsiIO>(table, identities, platform::sg::CurrentSystem());
}

}  // namespace trx9
