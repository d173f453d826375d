// SPDX-License-Identifier: MIT
// An in-process simulator on an ephemeral port, with a registry file that points the
// driver's USB/IP search at it and at nothing else.
#pragma once

#include <gtest/gtest.h>

#include "simulator.h"
#include "temp_dir.h"

namespace trx9::test {

class SimFixture : public ::testing::Test {
 protected:
  SimFixture()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()) {}

  void StartSimulator(std::vector<uint16_t> models, uint32_t paper = 0) {
    sim::Simulator::Options options;
    options.models = std::move(models);
    options.port = 0;
    options.paper = paper;
    sim_ = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    WriteRegistry("");
  }
  void WriteRegistry(const std::string& extra) {
    dir_.Write("registry.reg", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                                   dir_.path() + "/\"\r\n\"USBIP\"=\"127.0.0.1:" + std::to_string(sim_->Port()) +
                                   "\"\r\n" + extra);
  }
  sim::Firmware& Device(size_t i = 0) { return sim_->Device(i); }
  std::vector<sim::CommandRecord> Commands(size_t i = 0) { return sim_->Device(i).CommandLog(); }

  TempDir dir_;
  ScopedEnv registry_, sysdir_, windir_;
  std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace trx9::test
