// SPDX-License-Identifier: MIT
// What a USB/IP client says to the server, decoded a piece at a time, and what the server
// answers on an imported device's control pipe. No I/O: the caller reads exactly the bytes
// Next() asks for from its connection into the span it returns, then calls Took(). The
// server drives these over TCP; the fuzz harness over bytes in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_model.h"
#include "protocol/usbip_wire.h"

namespace trx9::sim {

// OP_REQ_DEVLIST, or OP_REQ_IMPORT and its bus id. Thread-bound.
class OpRequest {
 public:
  enum class Kind { Devlist, Import };

  // Where the next piece goes; empty once the request is complete.
  std::span<uint8_t> Next();
  // Decodes the piece just read; false when it is no request this server answers.
  bool Took();
  bool Complete() const { return part_ == Part::Done; }
  Kind What() const { return kind_; }
  const std::string& BusId() const { return busId_; }

 private:
  enum class Part { Header, BusId, Done };
  Part part_ = Part::Header;
  Kind kind_ = Kind::Devlist;
  std::array<uint8_t, protocol::usbip::kBusIdSize> piece_{};
  std::string busId_;
};

// The CMD_SUBMIT and CMD_UNLINK stream of an imported device: each header, an OUT
// request's data and an isochronous request's packet descriptors. Thread-bound.
class UrbCommands {
 public:
  // Longest URB whose data is taken (`UsbipServer::Options::maxTransferLength`).
  explicit UrbCommands(int32_t maxTransferLength) : maxTransferLength_(maxTransferLength) {}

  // Where the next piece goes: a URB header, or what follows one.
  std::span<uint8_t> Next();
  // Whether a message is half read: its rest must follow promptly.
  bool InMessage() const { return part_ != Part::Header; }

  enum class Step {
    Broken,   // not a command this server takes, or one it cannot stay in step after
    Read,     // more of the same command follows
    Unlink,   // CMD_UNLINK in Header()
    Submit,   // CMD_SUBMIT in Header(), an OUT request's data in Out()
    TooLong,  // CMD_SUBMIT beyond the longest accepted; an OUT one's data is not read
    Iso,      // isochronous CMD_SUBMIT; its data and packet descriptors were read past
  };
  Step Took();

  const protocol::usbip::UrbHeader& Header() const { return header_; }
  std::span<const uint8_t> Out() const { return out_; }

 private:
  enum class Part { Header, Out, Iso };
  Step AfterOut();

  const int32_t maxTransferLength_;
  Part part_ = Part::Header;
  std::array<uint8_t, protocol::usbip::kUrbHeaderSize> bytes_{};
  protocol::usbip::UrbHeader header_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> iso_;
};

// The answer to a standard request on endpoint 0 of the device `d` describes, cut to what
// the request asked for; nullopt: the request stalls. Safe from any thread.
std::optional<std::vector<uint8_t>> ControlReply(const DeviceDescription& d,
                                                 const protocol::usbip::UrbHeader& h);

// The record the server lists and imports device `index` by (bus id "1-<index+1>").
// Safe from any thread.
protocol::usbip::DeviceRecord MakeRecord(const DeviceDescription& d, size_t index);

}  // namespace trx9::sim
