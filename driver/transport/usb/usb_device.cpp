// SPDX-License-Identifier: MIT
#include "usb_device.h"

#include <sstream>

#include "libusb_backend.h"
#include "platform/tcp.h"
#include "usbip_client.h"

namespace trx9::usb {

const char* ToString(UsbStatus status) {
  switch (status) {
    case UsbStatus::Ok:
      return "ok";
    case UsbStatus::Timeout:
      return "timeout";
    case UsbStatus::Stall:
      return "stall";
    case UsbStatus::NoDevice:
      return "no device";
    case UsbStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

std::vector<std::unique_ptr<UsbBackend>> CreateBackends(const std::string& servers) {
  std::vector<std::unique_ptr<UsbBackend>> backends;
  backends.push_back(std::make_unique<LibusbBackend>());
  std::stringstream list(servers);
  std::string item;
  while (std::getline(list, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    // An empty or all-blank item, as between the commas of "a:1,,b:2", has no first character to
    // keep; it must be dropped before substr, which throws on npos. For " a:1", first is 1 and
    // last is 3, so three characters remain.
    if (first == std::string::npos) continue;
    std::string host;
    uint16_t port = 0;
    // A malformed entry is skipped; the others still count.
    if (platform::net::ParseHostPort(item.substr(first, last - first + 1), host, port))
      backends.push_back(std::make_unique<UsbipBackend>(host, port));
  }
  return backends;
}

UsbDeviceManager::UsbDeviceManager(const std::string& usbipServers)
    : UsbDeviceManager(CreateBackends(usbipServers)) {}

UsbDeviceManager::UsbDeviceManager(std::vector<std::unique_ptr<UsbBackend>> backends)
    : backends_(std::move(backends)) {}

UsbDeviceManager::~UsbDeviceManager() = default;

std::vector<std::string> UsbDeviceManager::Enumerate(const std::function<bool(DeviceIds)>& wanted) {
  std::vector<std::string> paths;
  for (auto& backend : backends_) {
    auto found = backend->Enumerate(wanted);
    // Paths keep each backend's own order and are not merged or deduplicated, so a server listed
    // twice yields its paths twice.
    paths.insert(paths.end(), found.begin(), found.end());
  }
  return paths;
}

std::unique_ptr<UsbDevice> UsbDeviceManager::Open(const std::string& path, bool* busy) {
  if (busy != nullptr) *busy = false;
  for (auto& backend : backends_) {
    if (!backend->Handles(path)) continue;
    std::unique_ptr<UsbDevice> device = backend->Open(path);
    // Read right after the failed Open, because the backend's next Open resets the flag.
    if (!device && busy != nullptr) *busy = backend->LastOpenBusy();
    // The first backend that handles the path decides: its null is final, and later backends are
    // not tried.
    return device;
  }
  return nullptr;
}

}  // namespace trx9::usb
