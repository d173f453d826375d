// SPDX-License-Identifier: MIT
#include "client/usbip_server.h"

#include <cstdlib>

namespace trx9::client {

bool IsUsbipServer(const std::string& server) {
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= server.size()) return false;
  // The text lands inside a quoted registry string: nothing that could end it or add a line.
  if (server.find_first_of(",\r\n\"\\ \t") != std::string::npos) return false;
  const std::string port = server.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  const long value = std::strtol(port.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

}  // namespace trx9::client
