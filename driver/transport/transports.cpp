// SPDX-License-Identifier: MIT
// The transports this build carries, in the order the device search tries them.
#include "transport/aspi_io.h"
#include "transport/scsi_io.h"
#include "transport/transport_factory.h"
#include "transport/usb_io.h"

namespace trx9 {

TransportFactories DefaultTransportFactories() {
  TransportFactories factories;
  factories.usb = [](const DeviceConfig* table, const ScsiIdentity*) { return CreateUsbTransport(table); };
  factories.scsi = CreateScsiTransport;
  factories.aspi = CreateAspiTransport;
  return factories;
}

}  // namespace trx9
