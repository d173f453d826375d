// SPDX-License-Identifier: MIT
// A USB/IP server named by a user (HOST:PORT), checked before it reaches the driver's
// registry value USBIP. Pure; thread-safe.
#pragma once

#include <string>

namespace trx9::client {

// True when `server` is a HOST:PORT that can stand in the registry value as it is.
bool IsUsbipServer(const std::string& server);

}  // namespace trx9::client
