// SPDX-License-Identifier: MIT
#include "transport/aspi_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/commands.h"
#include "transport/scsi_match.h"

namespace trx9 {

namespace {

namespace sg = platform::sg;

// Finds a scanner behind the SCSI host adapters and carries its commands through sg. The
// constructor sends INQUIRY to one target after another and keeps the first whose answer matches a
// table row; NodeAt gives it the LUN 0 node on the lowest channel, or null. After that, ExecuteIn,
// ExecuteOut and ExecuteNoData go through Execute, which fills a request, lets Run submit it and
// wait, and turns a failure into a driver status with MapSense. The open node and its path are
// shared state: Run replaces the node after a wait that ran out.
const sg::Node* NodeAt(const std::vector<sg::Node>& nodes, int host, int id) {
  const sg::Node* best = nullptr;
  for (const sg::Node& node : nodes) {
    if (node.host != host || node.id != id || node.lun != 0) continue;
    if (best == nullptr || node.channel < best->channel) best = &node;
  }
  return best;
}

}  // namespace

AspiIO::AspiIO(const DeviceConfig* table, const ScsiIdentity* identities, sg::System& sg) : sg_(sg) {
  std::strcpy(InterfaceName, "SCSI");
  std::strcpy(PortName, "SCSI");
  DebugPrintf(3, "ASPI dll=%s", sg.Location().c_str());
  if (!sg.Available()) Raise(status::kDeviceFailure);  // no sg support
  TargetId = kNoTarget;
  const std::vector<sg::Node> nodes = sg.Nodes();
  for (int host : sg.Hosts()) {
    if (TargetId != kNoTarget) break;
    // AdapterId is one byte, so a higher host number could not be stored.
    if (host > 0xFF) continue;
    for (int id = kHighestTarget; id >= 0 && TargetId == kNoTarget; --id) {
      // No node at an id: nothing answered there when the kernel scanned the bus.
      const sg::Node* node = NodeAt(nodes, host, id);
      if (node == nullptr) continue;
      // Run needs the path later to open the node again.
      nodePath_ = node->path;
      device_ = sg.Open(nodePath_);
      if (!device_) continue;
      AdapterId = static_cast<uint8_t>(host);
      uint8_t inquiry[protocol::kInquiryLength] = {};
      ExecRequest request;
      request.AdapterId = AdapterId;
      request.TargetId = static_cast<uint8_t>(id);
      request.Flags = kFlagsIn;
      request.BufferLength = sizeof inquiry;
      request.Buffer = inquiry;
      request.SenseLength = kDiscoverySense;
      const protocol::ShortCommandBlock block = protocol::InquiryBlock();
      request.CdbLength = static_cast<uint8_t>(block.size());
      std::memcpy(request.Cdb, block.data(), block.size());
      // An INQUIRY that never ends stops the whole search with kTimeout. One that ends in failure
      // only rules out this id, because the match below needs kComplete.
      if (!Run(request)) {
        device_.reset();
        Raise(status::kTimeout);
      }
      const DeviceConfig* row =
          request.Status == kComplete ? MatchScsiDevice(inquiry, table, identities, "AspiIO ") : nullptr;
      if (row == nullptr) {
        device_.reset();
        continue;
      }
      // Setting TargetId is what ends both search loops, so the first match wins.
      TargetId = static_cast<uint8_t>(id);
      DebugPrintf(1, "Aspi Found device @ Adaptor %i SCSI ID %i", host, id);
      SetCurrentDeviceConfig(row);
      LogDeviceConfiguration(*row);
    }
  }
  if (TargetId == kNoTarget) Raise(status::kDeviceFailure);
  std::snprintf(PortName, sizeof PortName, "ID=%i", TargetId);
}

AspiIO::~AspiIO() = default;

// The transport's own result is judged first, then the driver's low four bits. Sense data being
// present is no host error here, since the target status and sense area report it. Any residual
// counts as kHostDataOverrun, so a short answer makes the request fail even when the target status
// is 0.
uint8_t AspiIO::HostAdapterStatusOf(const sg::Outcome& o) {
  switch (o.hostStatus) {
    case sg::kDidOk:
      if ((o.driverStatus & 0x0F) == sg::kDriverTimeout) return kHostCommandTimeout;
      if ((o.driverStatus & 0x0F) != 0 && (o.driverStatus & 0x0F) != sg::kDriverSense) return kHostBusFree;
      return o.residual != 0 ? kHostDataOverrun : kHostOk;
    case sg::kDidNoConnect:
    case sg::kDidBadTarget:
      return kHostSelectionTimeout;
    case sg::kDidTimeOut:
      return kHostCommandTimeout;
    case sg::kDidReset:
      return kHostBusReset;
    case sg::kDidParity:
      return kHostParityError;
    default:
      return kHostBusFree;
  }
}

// True means only that the request ended; whether it worked is in request.Status and the two
// status bytes.
bool AspiIO::Run(ExecRequest& request) {
  request.Status = kPending;
  request.HostAdapterStatus = request.TargetStatus = 0;
  // Commands ask for 14 sense bytes but MapSense reads 22, so the rest must be zero.
  std::memset(request.SenseArea, 0, sizeof request.SenseArea);
  if (!device_) {
    // The node could not be opened again after an abandoned request.
    request.Status = kFailed;
    request.HostAdapterStatus = kHostSelectionTimeout;
    return true;
  }
  sg::Command command;
  // Bits 3 and 4 of the flags hold the direction: 0x48 & 0x18 is 0x08, data in, and 0x50 & 0x18 is
  // 0x10, data out. A zero length overrides both.
  command.direction = request.BufferLength == 0        ? sg::DataDirection::kNone
                      : (request.Flags & 0x18) == 0x08 ? sg::DataDirection::kIn
                                                       : sg::DataDirection::kOut;
  command.cdb = request.Cdb;
  command.cdbLength = request.CdbLength;
  command.data = request.Buffer;
  command.length = request.BufferLength;
  command.sense = request.SenseArea;
  command.senseCapacity = std::min<uint8_t>(request.SenseLength, sizeof request.SenseArea);
  command.timeoutMs = kWaitMs;

  sg::Result result = device_->Submit(command);
  sg::Outcome outcome;
  if (result == sg::Result::kOk) {
    if (!device_->WaitForAnswer(std::chrono::milliseconds(kWaitMs))) {
      // Assigning alone would open the new node before the old one is closed; the reset forces the
      // order.
      device_.reset();
      device_ = sg_.Open(nodePath_);
      return false;
    }
    result = device_->Collect(outcome);
  }
  if (result != sg::Result::kOk) {
    request.Status = kFailed;
    request.HostAdapterStatus = result == sg::Result::kNoDevice ? kHostSelectionTimeout : kHostBusFree;
    return true;
  }
  request.HostAdapterStatus = HostAdapterStatusOf(outcome);
  request.TargetStatus = outcome.status;
  request.Status = request.HostAdapterStatus == kHostOk && request.TargetStatus == 0 ? kComplete : kFailed;
  return true;
}

uint32_t AspiIO::Execute(uint8_t flags, const uint8_t* command, uint32_t commandLength, uint8_t* buffer,
                         uint32_t length) {
  // 16 is the size of the request's Cdb array, which the copy below must not overrun. A null
  // buffer is accepted only with length 0.
  if (command == nullptr || commandLength == 0 || commandLength > 16 || (length != 0 && buffer == nullptr)) {
    return status::kBadParameter;
  }
  ExecRequest request;
  request.AdapterId = AdapterId;
  request.TargetId = TargetId;
  request.Flags = flags;
  request.BufferLength = length;
  request.Buffer = length != 0 ? buffer : nullptr;
  request.SenseLength = kCommandSense;
  request.CdbLength = static_cast<uint8_t>(commandLength);
  std::memcpy(request.Cdb, command, commandLength);
  if (!Run(request)) return status::kTimeout;
  if (request.HostAdapterStatus == kHostOk && request.TargetStatus == 0) return 0;
  // A failure that brought no sense data: without this it would map to success.
  if ((request.SenseArea[0] & 0x7F) == 0) return status::kDeviceFailure;
  // The result can still be 0, for example for sense key 1 without an additional code. Passing
  // this lets MapSense store the end-of-page information that ExecuteIn corrects.
  return MapSense(request.SenseArea, this);
}

uint32_t AspiIO::ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                           uint32_t* delivered) {
  // This is the length asked for and is not lowered on an error.
  if (delivered != nullptr) *delivered = length;
  if (command == nullptr || commandLength == 0 || commandLength > 16) return status::kBadParameter;
  // The copy is 16 bytes long whatever the command's length, so setting bytes 6 to 8 stays inside
  // it; Execute sends only commandLength bytes.
  uint8_t block[16] = {};
  std::memcpy(block, command, commandLength);
  uint32_t offset = 0;
  // The test comes last so that a length of 0 still sends the command once.
  do {
    // The length field filled here has two usable bytes, so 150000 bytes go out as 65535, 65535
    // and 18930.
    const uint32_t piece = std::min(length - offset, kMaxPiece);
    block[6] = 0;
    block[7] = static_cast<uint8_t>(piece >> 8);
    block[8] = static_cast<uint8_t>(piece);
    const uint32_t error = Execute(kFlagsIn, block, commandLength, buffer + offset, piece);
    if (error != 0) {
      // A later piece would read past the failure (past the end of the page, into the next
      // one). An end of page speaks of its own piece; the caller reads it for the whole block.
      if (error == status::kEndOfPage && length > kMaxPiece) {
        // With kRm73Special the count is what was not delivered, so the pieces never requested are
        // added; otherwise the earlier pieces are. If the second piece of 150000 bytes reports
        // 20000, the results are 38930 and 85535.
        SenseInformation = DeviceHasOption(option::kRm73Special)
                               ? SenseInformation + (length - offset - piece)
                               : SenseInformation + offset;
      }
      return error;
    }
    offset += piece;
  } while (offset < length);
  return 0;
}

uint32_t AspiIO::ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                            uint32_t length) {
  // The request names one buffer for both directions; a data-out phase only reads it.
  return Execute(kFlagsOut, command, commandLength, const_cast<uint8_t*>(buffer), length);
}

// The out flag has no effect here, because Run picks no data phase for a zero length.
uint32_t AspiIO::ExecuteNoData(const uint8_t* command, uint32_t commandLength) {
  return Execute(kFlagsOut, command, commandLength, nullptr, 0);
}

// The search runs in the constructor, so a missing device raises an error here instead of giving a
// null pointer.
std::unique_ptr<CIOInterface> CreateAspiTransport(const DeviceConfig* table, const ScsiIdentity* identities) {
  return std::make_unique<AspiIO>(table, identities, platform::sg::CurrentSystem());
}

}  // namespace trx9
