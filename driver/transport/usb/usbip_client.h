// SPDX-License-Identifier: MIT
// The USB/IP client backend: lists the devices a USB/IP server exports and imports one
// per open device (the protocol of the Linux kernel's USB/IP documentation). Works with
// the simulator's server and with a real usbipd.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/tcp.h"

#include "usb_device.h"

namespace trx9::usb {

// Lists and opens the devices of one server. Thread-compatible; the devices it opens
// keep their own connections and outlive it.
class UsbipBackend : public UsbBackend {
 public:
  struct Options {
    // A server that is not there must cost milliseconds: enumeration runs at every
    // device search, for every server in the registry.
    uint32_t connectTimeoutMs = 250;
    uint32_t replyTimeoutMs = 500;
    // Bound on the wait for USBIP_RET_UNLINK after a transfer timed out.
    uint32_t unlinkTimeoutMs = 1000;
    // How a connection to the server is made; empty: TCP to host:port. Tests and fuzzing
    // hand in one end of a socket pair.
    std::function<std::optional<platform::net::Socket>()> connect;
  };

  UsbipBackend(std::string host, uint16_t port);
  UsbipBackend(std::string host, uint16_t port, Options options);

  std::vector<std::string> Enumerate(const std::function<bool(DeviceIds)>& wanted) override;
  bool Handles(const std::string& path) const override;
  std::unique_ptr<UsbDevice> Open(const std::string& path) override;
  bool LastOpenBusy() const override { return lastOpenBusy_; }

  // "usbip:HOST:PORT/" - every path of this server starts with it.
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string host_;
  uint16_t port_;
  Options options_;
  std::string prefix_;
  bool lastOpenBusy_ = false;

  std::optional<platform::net::Socket> Connect() const;
};

// Submitted URBs and unlinks of an imported device still waiting for an answer (0 for a
// device of another backend). For diagnostics and tests.
size_t UsbipRequestsInFlight(UsbDevice& device);

// The endpoints of interface `interfaceNumber` (alternate setting 0) in a configuration
// descriptor. Malformed records end the walk; what was read before them counts.
std::vector<Endpoint> ParseInterfaceEndpoints(std::span<const uint8_t> configuration,
                                              uint8_t interfaceNumber);

}  // namespace trx9::usb
