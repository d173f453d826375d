// SPDX-License-Identifier: MIT
// The firmware's commands: what a handler sees of a command, what it answers, and the table
// that maps an opcode (and, for READ and SEND, a data type code) to its handler. Adding a
// command is adding a handler to the table.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "colour_state.h"
#include "feeder.h"
#include "models.h"
#include "platform/clock.h"
#include "protocol/commands.h"
#include "protocol/window_description.h"
#include "scan_session.h"
#include "sense.h"
#include "service_state.h"

namespace trx9::sim {

inline constexpr size_t kCommandLength = protocol::kCommandBlockLength;
using protocol::CommandBlock;
using protocol::DataPhase;
using protocol::DataPhaseOf;
using protocol::Direction;
namespace opcode = protocol::opcode;
namespace dtc = protocol::dtc;

struct Request {
  CommandBlock cdb{};
  uint32_t length = 0;               // announced data phase
  std::span<const uint8_t> dataOut;  // the OUT data phase, `length` bytes

  uint8_t Opcode() const { return cdb[0]; }
  // READ and SEND: byte 2.
  std::optional<uint8_t> DataType() const;
  uint8_t ReadType() const { return cdb[3]; }
  uint16_t Qualifier() const { return static_cast<uint16_t>(cdb[4] << 8 | cdb[5]); }
};

struct Reply {
  std::vector<uint8_t> data;   // IN data; more than announced is cut, less is a short data phase
  std::optional<Sense> check;  // set: CHECK CONDITION with this sense
  bool disconnect = false;     // the device drops off the bus after the data

  static Reply Good(std::vector<uint8_t> data = {}) { return Reply{std::move(data), std::nullopt}; }
  static Reply Check(Sense s) { return Reply{{}, s}; }
};

// Everything the firmware remembers. Persistent parts (firmware version, LED, later NVM and
// flash) outlive connections. Guarded by the owning Firmware's lock.
struct DeviceState {
  // Times on the platform clock, so tests move the warm-up on without waiting.
  using Time = platform::Clock::Duration;

  explicit DeviceState(const ScannerModel& m)
      : model(m),
        inquiry(m.inquiry),
        firmwareStatus(m.firmwareStatus),
        warmUpPeriod(std::chrono::milliseconds(m.lampWarmUpMs)) {}

  bool WarmingUp(Time now) const { return lampOn && now < warmUpEnds; }
  bool LampReady(Time now) const { return lampOn && !WarmingUp(now); }
  void StartWarmUp() { warmUpEnds = platform::CurrentClock().Now() + warmUpPeriod; }

  const ScannerModel& model;
  InquiryData inquiry;
  std::array<uint8_t, 8> firmwareStatus;
  std::optional<Sense> pendingSense;  // the last CHECK CONDITION's sense, until REQUEST SENSE
  Feeder feeder;
  uint8_t ledNumber = 0;
  uint8_t buttonLatch = 0;  // last button pressed, until READ 0xA1 reports it
  bool lampOn = true;
  std::chrono::milliseconds warmUpPeriod;  // after power-on and after each lamp-on
  Time warmUpEnds{};
  ColourState colour;
  ServiceState services;
  std::optional<protocol::WindowDescription> window;  // the last SET WINDOW
  bool reserved = false;
  ScanSession scan;
  PaperStock paper;
};

class CommandTable {
 public:
  using Handler = std::function<Reply(DeviceState&, const Request&)>;

  void Add(uint8_t opcode, Handler handler);  // commands other than READ and SEND
  void AddRead(uint8_t dataType, Handler handler);
  void AddSend(uint8_t dataType, Handler handler);
  // Null when the firmware does not know the command (or the data type code).
  const Handler* Find(const Request& request) const;

  // Every command this firmware knows.
  static const CommandTable& Standard();

 private:
  static uint32_t Key(uint8_t opcode, uint8_t dataType) { return uint32_t{opcode} << 8 | dataType; }
  std::map<uint32_t, Handler> handlers_;
};

// Handler groups, one per area of the command set.
void AddBasicCommands(CommandTable& table);
void AddColourCommands(CommandTable& table);
void AddServiceCommands(CommandTable& table);
void AddScanCommands(CommandTable& table);

}  // namespace trx9::sim
