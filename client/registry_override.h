// A private copy of the registry file in use with the USB/IP servers replaced: the way a front
// end points the driver at one server without touching the user's settings. Thread-safe.
#pragma once

#include <string>

namespace trx9::client {

// Writes the copy into a new temporary file and returns its path; empty when it cannot be
// written. `servers` is the registry value USBIP (empty: USB only); the caller checks it.
std::string WriteRegistryWithUsbip(const std::string& servers);

// True when `server` is a HOST:PORT that can stand in the registry value as it is.
bool IsUsbipServer(const std::string& server);

}  // namespace trx9::client
