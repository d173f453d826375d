// SPDX-License-Identifier: MIT
// The status byte and the 22-byte fixed-format sense data that REQUEST SENSE returns:
// byte 0 response code (low 7 bits), byte 2 sense key (low 4 bits), bytes 3-6 the
// information field (big-endian), byte 7 the additional length (14), byte 12 the additional
// sense code (ASC), byte 13 its qualifier (ASCQ).
//
// End of page (ASC/ASCQ 80/04) ends an image READ early: the data phase still has its full
// length, and the information field tells how much of it is image. It has two meanings, by
// device: the number of valid bytes (the usual one), or, on devices with option 0x08
// (`RM73_SPECIAL`), the number of bytes that are NOT valid (the residue), so that valid =
// transfer length - information.
//
// Plain data and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/commands.h"

namespace trx9::protocol {

inline constexpr uint8_t kStatusGood = 0;
inline constexpr uint8_t kStatusCheckCondition = 2;

inline constexpr uint8_t kResponseCurrent = 0x70;
inline constexpr uint8_t kResponseDeferred = 0x71;
inline constexpr uint8_t kResponseVendor = 0x7F;

namespace sense_key {
inline constexpr uint8_t kNoSense = 0;
inline constexpr uint8_t kRecovered = 1;
inline constexpr uint8_t kNotReady = 2;
inline constexpr uint8_t kMediumError = 3;
inline constexpr uint8_t kHardwareError = 4;
inline constexpr uint8_t kIllegalRequest = 5;
inline constexpr uint8_t kUnitAttention = 6;
inline constexpr uint8_t kAbortedCommand = 11;
}  // namespace sense_key

// ASC/ASCQ pairs as ASC × 256 + ASCQ.
namespace asc {
inline constexpr uint16_t kNone = 0x0000;
inline constexpr uint16_t kMechanicalPositioning = 0x1501;
inline constexpr uint16_t kParameterListLength = 0x1A00;
inline constexpr uint16_t kInvalidOpcode = 0x2000;
inline constexpr uint16_t kInvalidField = 0x2600;
inline constexpr uint16_t kCommandSequence = 0x2C00;  // e.g. READ of image data before SCAN
inline constexpr uint16_t kParameterValueInvalid = 0x2602;
inline constexpr uint16_t kLampFailure = 0x6000;
inline constexpr uint16_t kPaperEmpty = 0x8003;  // device specific: the feeder has no sheet
inline constexpr uint16_t kEndOfPage = 0x8004;
}  // namespace asc

struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint32_t information = 0;
  uint8_t responseCode = kResponseCurrent;

  uint16_t Code() const { return static_cast<uint16_t>(asc << 8 | ascq); }
  bool IsEndOfPage() const { return Code() == asc::kEndOfPage; }
  bool operator==(const Sense&) const = default;
};

constexpr Sense MakeSense(uint8_t key, uint16_t code, uint32_t information = 0) {
  return Sense{key, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), information};
}
// End of page with its information field in the device's meaning (see above).
constexpr Sense EndOfPageSense(uint32_t information) {
  return MakeSense(sense_key::kNoSense, asc::kEndOfPage, information);
}
// The information field an end of page carries for `valid` image bytes of a READ of
// `transferLength` bytes.
constexpr uint32_t EndOfPageInformation(uint32_t valid, uint32_t transferLength, bool residue) {
  return residue ? transferLength - valid : valid;
}
// The valid image bytes an end of page reports; the inverse of EndOfPageInformation.
constexpr uint32_t EndOfPageValidBytes(uint32_t information, uint32_t transferLength, bool residue) {
  return residue ? transferLength - information : information;
}

std::array<uint8_t, kSenseLength> EncodeSense(const Sense& sense);
// Reads the fields above from the first 22 bytes (the response code keeps its low 7 bits).
Sense DecodeSense(std::span<const uint8_t, kSenseLength> bytes);

}  // namespace trx9::protocol
