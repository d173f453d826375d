// SPDX-License-Identifier: MIT
// The sense data the firmware raises itself. Kept for REQUEST SENSE until it is read.
#pragma once

#include "protocol/sense.h"

namespace trx9::sim {

using protocol::kSenseLength;
using protocol::kStatusCheckCondition;
using protocol::kStatusGood;
using protocol::Sense;

namespace sense {
using namespace protocol::sense_key;
inline constexpr Sense kInvalidCommand = protocol::MakeSense(kIllegalRequest, protocol::asc::kInvalidOpcode);
inline constexpr Sense kParameterLength =
    protocol::MakeSense(kIllegalRequest, protocol::asc::kParameterListLength);
inline constexpr Sense kInvalidParameter = protocol::MakeSense(kIllegalRequest, protocol::asc::kInvalidField);
inline constexpr Sense kInvalidParameterValue =
    protocol::MakeSense(kIllegalRequest, protocol::asc::kParameterValueInvalid);  // e.g. a bad checksum
inline constexpr Sense kPaperEmpty = protocol::MakeSense(kMediumError, protocol::asc::kPaperEmpty);
inline constexpr Sense kCommandSequence =
    protocol::MakeSense(kIllegalRequest, protocol::asc::kCommandSequence);
// A sheet stuck in the feed path: a mechanical positioning error.
inline constexpr Sense kPaperJam = protocol::MakeSense(kMediumError, protocol::asc::kMechanicalPositioning);
}  // namespace sense

}  // namespace trx9::sim
