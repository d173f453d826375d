// The transports this build carries. The USB transport plugs in here; the SCSI
// pass-through and ASPI transports find no device until they are built.
#include "diag/status.h"
#include "transport/transport_factory.h"

namespace trx9 {

TransportFactories DefaultTransportFactories() {
  TransportFactories factories;
  factories.usb = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
    Raise(status::kNoDevice);
  };
  factories.scsi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
    Raise(status::kNoDevice);
  };
  factories.aspi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
    Raise(status::kDeviceFailure);
  };
  return factories;
}

}  // namespace trx9
