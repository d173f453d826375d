#include "client/registry_override.h"

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace trx9::client {

std::string WriteRegistryWithUsbip(const std::string& servers) {
  std::string text = platform::files::ReadFile(platform::folders::RegistryPath()).value_or("");
  if (text.rfind("REGEDIT4", 0) != 0) text = "REGEDIT4\r\n" + text;
  // The later value wins, so the user's other settings stay as they are.
  text += "\r\n[" + std::string(platform::kTwainKey) + "]\r\n\"USBIP\"=\"" + servers + "\"\r\n";
  auto temp = platform::files::CreateTempFile("trx9-registry-");
  if (!temp) return {};
  const bool ok = platform::files::WriteAll(temp->fd, text.data(), text.size());
  platform::files::CloseFile(temp->fd);
  if (!ok) {
    platform::files::RemoveFile(temp->path);
    return {};
  }
  return temp->path;
}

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
