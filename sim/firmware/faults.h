// SPDX-License-Identifier: MIT
// Faults the firmware produces on request, and their one-line text form, shared by the
// command line (--fault) and the control interface:
//   KIND [cmd=OP[/DTC]] [phase=command|data|status] [key=K asc=A ascq=Q info=N] [bytes=N]
//        [line=N] [always]
// KIND is sense, short, nostatus, stall, error, disconnect or jam; words may be separated by
// blanks or commas; numbers are decimal or 0x-hex. Without cmd= the fault matches any
// command (a disconnect without cmd= hits the next transfer of any kind). line=N moves a
// sense, short, disconnect or jam fault into the page: the image READ that reaches line N of
// the page's stream delivers the lines before it and then fails (sense: CHECK CONDITION with
// that sense; short: the data phase ends there; disconnect: the device drops off the bus;
// jam: the sheet sticks, and every image READ fails with a jam until RELEASE UNIT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sense.h"

namespace trx9::sim {

enum class FaultKind {
  kSense,       // CHECK CONDITION with the given sense; the command has no effect
  kShortData,   // the IN data phase delivers only `bytes` bytes
  kNoStatus,    // the status phase is a zero-length transfer
  kStall,       // a transfer of the chosen phase stalls
  kError,       // a transfer of the chosen phase fails
  kDisconnect,  // the device drops off the bus at the chosen phase
  kJam,         // the sheet sticks in the feed path (with line=)
};

enum class FaultPhase { kCommand, kData, kStatus };

struct Fault {
  FaultKind kind = FaultKind::kSense;
  std::optional<uint8_t> opcode;           // unset: any command
  std::optional<uint8_t> dataType;         // READ/SEND data type code; unset: any
  FaultPhase phase = FaultPhase::kStatus;  // for stall, error and disconnect
  Sense sense;                             // for kSense
  uint32_t bytes = 0;                      // for kShortData
  std::optional<uint32_t> line;            // a line of the page (image READs only)
  bool always = false;                     // false: fires once

  bool Matches(uint8_t op, std::optional<uint8_t> dtc) const {
    if (opcode && *opcode != op) return false;
    if (dataType && (!dtc || *dtc != *dataType)) return false;
    return true;
  }
};

// nullopt with a message in *error when the text is not a fault.
std::optional<Fault> ParseFault(const std::string& text, std::string* error);
std::string FormatFault(const Fault& fault);

}  // namespace trx9::sim
