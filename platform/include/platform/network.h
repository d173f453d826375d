// SPDX-License-Identifier: MIT
// Network interfaces, as far as a service announcing itself needs them. Thread-safe.
#pragma once

#include <string>

namespace platform {

// The loopback interface's index, 0 when there is none.
int LoopbackInterfaceIndex();
// True for an IPv4 or IPv6 loopback address ("127.0.0.1", "::1", "localhost").
bool IsLoopbackAddress(const std::string& host);

}  // namespace platform
