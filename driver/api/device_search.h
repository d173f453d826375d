// SPDX-License-Identifier: MIT
// The device search run by the scanner object's construction: USB, then (with the
// option seam on) a SCSI identity from the seam, then SCSI pass-through, then ASPI.
#pragma once

#include <memory>
#include <optional>

#include "transport/transport_factory.h"

namespace trx9 {

// Replaces the factories for the rest of the process (tests); nullopt restores them.
void SetTransportFactories(std::optional<TransportFactories> factories);

// Runs the search; throws DriverError(kNoDevice) when no transport finds a device.
std::unique_ptr<CIOInterface> SearchDevice(bool optionSeamOn);

}  // namespace trx9
