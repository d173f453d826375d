// SPDX-License-Identifier: MIT
// A USB/IP server (the protocol of the Linux kernel's USB/IP documentation) that exports
// emulated devices over TCP, so the driver's USB/IP client, or the kernel's vhci driver
// through the usbip tool, can import them. Thread-safe; Stop() is idempotent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"
#include "platform/tcp.h"

namespace trx9::sim {

class UsbipServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 3240;  // 0 = an ephemeral port, see Port()
    // Connections served at once (listings and imports); more are closed as they arrive.
    size_t maxConnections = 16;
    // Longest URB accepted: a scanner command's 24-bit length. A longer one is answered
    // with -EMSGSIZE; an OUT one also ends its connection, as its data is never read.
    int32_t maxTransferLength = 0xFFFFFF;
    // How long a client may keep a connection without asking anything (before an import;
    // an imported device may sit idle while its client waits for a button).
    uint32_t requestTimeoutMs = 5000;
  };

  // The models outlive the server. Device i is exported with bus id "1-<i+1>".
  UsbipServer(Options options, std::vector<UsbDeviceModel*> devices);
  ~UsbipServer();
  UsbipServer(const UsbipServer&) = delete;
  UsbipServer& operator=(const UsbipServer&) = delete;

  // Binds and starts serving; false with a message when the address cannot be bound.
  bool Start(std::string* error);
  uint16_t Port() const;
  // Closes the listener and every connection and joins the server's threads.
  void Stop();
  // Drops every imported connection at once, as if the devices were unplugged.
  void DropConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trx9::sim
