// The transports this build carries. The SCSI pass-through and ASPI transports find no
// device until they are built.
#include "diag/status.h"
#include "transport/transport_factory.h"
#include "transport/usb_io.h"

namespace trx9 {

TransportFactories DefaultTransportFactories() {
  TransportFactories factories;
  factories.usb = [](const DeviceConfig* table, const ScsiIdentity*) { return CreateUsbTransport(table); };
  factories.scsi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
    Raise(status::kNoDevice);
  };
  factories.aspi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
    Raise(status::kDeviceFailure);
  };
  return factories;
}

}  // namespace trx9
