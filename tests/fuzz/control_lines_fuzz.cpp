// SPDX-License-Identifier: MIT
// Lines a client sends to the simulator's control interface, and fault texts.
#include <cstdint>
#include <string>

#include "control.h"
#include "faults.h"
#include "simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static trx9::sim::Simulator* simulator = [] {
    trx9::sim::Simulator::Options options;
    options.exportUsb = false;
    options.models = {0x0001, 0x0005};
    auto* s = new trx9::sim::Simulator(options);
    std::string error;
    s->Start(&error);
    return s;
  }();
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string error;
  trx9::sim::ParseFault(line, &error);
  simulator->Control().Execute(line);
  return 0;
}
