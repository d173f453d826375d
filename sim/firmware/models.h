// SPDX-License-Identifier: MIT
// The scanner models the simulator can be: their INQUIRY bytes, USB identity and firmware
// quirks. Behaviour code reads these fields; it never asks which model it is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/commands.h"
#include "sense.h"

namespace trx9::sim {

inline constexpr uint16_t kVendorId = 0x1209;  // pid.codes open vendor id
using protocol::kInquiryLength;

using InquiryData = std::array<uint8_t, kInquiryLength>;

struct ScannerModel {
  uint16_t productId = 0;
  std::string name;          // short name for --list-models
  std::string description;   // one line
  std::string manufacturer;  // USB string descriptors
  std::string product;
  uint8_t speed = 3;  // USB/IP speed code: 2 full, 3 high
  uint16_t bulkMaxPacket = 512;
  uint8_t bulkOutEndpoint = 0x01;
  uint8_t bulkInEndpoint = 0x82;
  uint8_t interruptEndpoint = 0x83;
  uint8_t interruptInterval = 8;
  // The option bits the driver's device table carries for this id; the firmware behaves as
  // they describe (single-stream duplex, carry-over after an end of page, residue count).
  uint32_t driverOptions = 0;
  // Single-stream duplex sensors: lines between the red, green and blue rows at 600 dpi, and
  // how far the rear sensor sits behind the front one.
  uint32_t colourRowSpacing600 = 0;
  double rearSensorOffsetInches = 0;
  // READ 0x90 answer; byte 0 non-zero = the firmware accepts a download.
  std::array<uint8_t, 8> firmwareStatus{};
  uint32_t lampWarmUpMs = 0;  // after power-on and after each lamp-on
  // TEST UNIT READY sense while the lamp warms up. Key 2 with 00/00 is what the driver reads
  // as "not ready" (164); other ASC/ASCQ pairs map to a generic failure there.
  Sense warmUpSense = protocol::MakeSense(protocol::sense_key::kNotReady, protocol::asc::kNone);
  // Full-speed parts end an IN data phase that fills whole packets with a zero-length
  // packet, which the host then reads in place of the status byte.
  bool zeroLengthAfterFullPackets = false;
  InquiryData inquiry{};
};

std::span<const ScannerModel> Models();
const ScannerModel* FindModel(uint16_t productId);

}  // namespace trx9::sim
