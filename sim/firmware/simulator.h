// SPDX-License-Identifier: MIT
// The simulator as a library: a set of emulated scanners exported over USB/IP, with an
// optional control interface. Tests start it in-process; trx9-sim wraps it.
// Thread-safe after Start(); Stop() is idempotent and runs on destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "faults.h"
#include "firmware.h"

namespace trx9::sim {

class UsbipServer;

class Simulator {
 public:
  struct Options {
    std::vector<uint16_t> models{0x0001};  // product ids; device i is bus id 1-(i+1)
    std::string host = "127.0.0.1";
    uint16_t port = 3240;   // 0 = ephemeral, see Port()
    bool exportUsb = true;  // false: no USB/IP server, the devices are driven in-process only
    std::optional<std::string> controlHost;  // set: serve the control interface there
    uint16_t controlPort = 0;
    uint32_t paper = 0;                                   // sheets in every feeder at start
    std::optional<std::chrono::milliseconds> lampWarmUp;  // overrides the models' warm-up
    std::vector<Fault> faults;                            // armed on every device
    double busRate = 0;                                   // bytes per second; 0 unlimited
    std::chrono::milliseconds feedTime{0};                // to feed one sheet
    PaperStock paperStock;                                // size and pictures of the sheets
  };

  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // False with a message for an unknown model or an address that cannot be bound.
  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const;
  uint16_t ControlPort() const;

  size_t DeviceCount() const { return devices_.size(); }
  Firmware& Device(size_t index) { return *devices_.at(index); }  // 0-based
  const ControlCommands& Control() const { return *control_; }

 private:
  Options options_;
  std::vector<std::unique_ptr<Firmware>> devices_;
  std::vector<uint16_t> unknownModels_;
  std::unique_ptr<ControlCommands> control_;
  std::unique_ptr<ControlServer> controlServer_;
  std::unique_ptr<UsbipServer> server_;
};

}  // namespace trx9::sim
