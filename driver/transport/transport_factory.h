// SPDX-License-Identifier: MIT
// Transports are made by factories, so each plugs into the device search on its own. A
// factory that finds no device throws DriverError with its code; one that finds a
// device returns an open transport and has set CurrentDeviceConfig.
#pragma once

#include <functional>
#include <memory>

#include "transport/device_table.h"
#include "transport/io_interface.h"

namespace trx9 {

using TransportFactory =
    std::function<std::unique_ptr<CIOInterface>(const DeviceConfig* table, const ScsiIdentity* identities)>;

struct TransportFactories {
  TransportFactory usb;
  TransportFactory scsi;
  TransportFactory aspi;
};

// The transports of this build.
TransportFactories DefaultTransportFactories();

}  // namespace trx9
