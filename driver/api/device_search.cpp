// SPDX-License-Identifier: MIT
#include "api/device_search.h"

#include <cstring>
#include <mutex>

#include "api/option_entry.h"
#include "diag/log.h"
#include "diag/status.h"

namespace trx9 {

namespace {

// Tries the transport factories in turn and returns the first interface one of them yields.
// SearchDevice works on its own copy of the factories, and a DriverError from one of them only
// moves it on to the next. With the option seam on, OptionEntry may replace the device table
// before the USB try, and the table and identities before the SCSI and ASPI tries. Its answers are
// kept in static tables, so pointers to them outlast the search.
std::mutex g_factoryMutex;
std::optional<TransportFactories> g_factories;  // guarded by g_factoryMutex

// The option seam's one-row tables live as long as the driver: CurrentDeviceConfig may
// point into them.
DeviceConfig g_customUsbTable[2];
DeviceConfig g_customScsiTable[2];
ScsiIdentity g_customIdentities[2];

std::unique_ptr<CIOInterface> Try(const TransportFactory& factory, const DeviceConfig* table,
                                  const ScsiIdentity* identities) {
  // An empty factory counts as a transport that found nothing, so the search goes on.
  if (!factory) Raise(status::kNoDevice);
  return factory(table, identities);
}

}  // namespace

void SetTransportFactories(std::optional<TransportFactories> factories) {
  std::lock_guard lock(g_factoryMutex);
  g_factories = std::move(factories);
}

std::unique_ptr<CIOInterface> SearchDevice(bool optionSeamOn) {
  TransportFactories factories;
  {
    // The copy is taken under the mutex and used after its release, so a slow search does not
    // block SetTransportFactories.
    std::lock_guard lock(g_factoryMutex);
    factories = g_factories ? *g_factories : DefaultTransportFactories();
  }
  const DeviceConfig* table = DefaultDeviceTable();
  const ScsiIdentity* identities = DefaultScsiIdentityTable();
  if (optionSeamOn) {
    // Cleared first, so that a row left by an earlier search can't pass for this call's answer.
    std::memset(g_customUsbTable, 0, sizeof g_customUsbTable);
    OptionEntry(kOptionVersion, 22, g_customUsbTable, nullptr);
    if (g_customUsbTable[0].VendorId != 0 && g_customUsbTable[0].ProductId != 0) {
      DebugPrintf(1, "Custom find PID:VID=%x:%x", g_customUsbTable[0].VendorId,
                  g_customUsbTable[0].ProductId);
      g_customUsbTable[1] = {kTerminatorId, kTerminatorId, 0, 0};
      table = g_customUsbTable;
    } else {
      DebugPrint(1, "Option module return no module - Use Default Search List");
    }
  }

  std::unique_ptr<CIOInterface> io;
  bool usbBusy = false;  // a scanner was found on USB, held by another program
  try {
    io = Try(factories.usb, table, identities);
  } catch (const DriverError& e) {
    usbBusy = e.code == status::kScannerBusy;
    DebugPrint(1, usbBusy ? "Can not use USB scanner: another program holds it" : "Can not find USB scanner");
  }
  // Without a SCSI answer from the seam, the later tries get the table USB had, be it the default
  // one or the seam's.
  const DeviceConfig* scsiTable = table;
  if (!io && optionSeamOn) {
    std::memset(g_customScsiTable, 0, sizeof g_customScsiTable);
    std::memset(g_customIdentities, 0, sizeof g_customIdentities);
    OptionEntry(kOptionVersion, 25, &g_customScsiTable[0], &g_customIdentities[0]);
    if (g_customScsiTable[0].VendorId == kScsiRowVendor && g_customIdentities[0].Vendor[0] != '\0' &&
        g_customIdentities[0].Product[0] != '\0') {
      g_customScsiTable[1] = {kTerminatorId, kTerminatorId, 0, 0};
      scsiTable = g_customScsiTable;
      identities = g_customIdentities;
      // The precisions print at most 8 and 16 characters, so a full field needs no terminating
      // null.
      DebugPrintf(1, "Option model want to find SCSI scanner Vendor=%.8s Product=%.16s",
                  g_customIdentities[0].Vendor, g_customIdentities[0].Product);
    }
  }
  if (!io) {
    DebugPrint(1, "Finding Scsi scanner with Scsi IO");
    try {
      io = Try(factories.scsi, scsiTable, identities);
      DebugPrint(1, "Find device with Scsi IO");
    } catch (const DriverError&) {
      DebugPrint(1, "Can not find device with Scsi IO");
    }
  }
  if (!io) {
    DebugPrint(1, "Finding Scsi scanner with Aspi IO");
    try {
      io = Try(factories.aspi, scsiTable, identities);
      DebugPrint(1, "Find device with Aspi IO");
    } catch (const DriverError&) {
      DebugPrint(1, "Can not find device with Aspi IO");
    }
  }
  // Only USB's busy status is remembered: with USB busy and nothing on SCSI or ASPI the caller
  // gets kScannerBusy, yet a scanner found on either of those is still returned.
  if (!io) Raise(usbBusy ? status::kScannerBusy : status::kNoDevice);
  return io;
}

}  // namespace trx9
