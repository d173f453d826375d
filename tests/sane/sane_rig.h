// SPDX-License-Identifier: MIT
// A SANE set-up of our own in a temporary folder: the simulator as its own process, a
// configuration folder (dll.conf naming only trx9, trx9.conf naming the built driver and the
// simulator's server) for Debian's libsane through SANE_CONFIG_DIR, a private registry and
// call-guard instance (its registry names the simulator's server, which a driver without the
// registry extension needs). LD_LIBRARY_PATH (set by the test's environment) lets libsane's dll
// backend find the built libsane-trx9.so.1.
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace trx9::test {

class SaneRig {
 public:
  SaneRig()
      : configDir_(dir_.path() + "/conf"),
        config_("SANE_CONFIG_DIR", configDir_),
        registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        instance_("TRX9_INSTANCE", "sane" + std::to_string(getpid()) + "-" + std::to_string(++Runs())) {
    std::filesystem::create_directory(configDir_);
    dir_.Write("conf/dll.conf", "trx9\n");
  }

  // Starts a simulator with these arguments and names it (and `extra` lines) in trx9.conf;
  // `registry` lines go into the driver's registry under its key.
  int StartSim(std::vector<std::string> args, const std::string& extra = "",
               const std::string& registry = "") {
    args.insert(args.end(), {"--control", "127.0.0.1:0"});
    sim_ = std::make_unique<SimProcess>(TRX9_SIM_BINARY, args);
    const std::string server = "127.0.0.1:" + std::to_string(sim_->Port());
    dir_.Write("conf/trx9.conf",
               std::string("driver ") + TRX9_DRIVER_LIBRARY + "\nusbip " + server + "\n" + extra);
    dir_.Write("registry.reg",
               "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"" + server +
                   "\"\r\n" + registry);
    return sim_->Port();
  }
  // A configuration of `driver` and its USB scanner only, without a simulator.
  void UseDriver(const std::string& driver, const std::string& extra = "") {
    dir_.Write("conf/trx9.conf", "driver " + driver + "\nusb\n" + extra);
  }
  std::string Device() const { return "trx9:usbip:127.0.0.1:" + std::to_string(sim_->Port()); }
  CommandResult Control(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {TRX9_SIM_BINARY, "control",
                                     "127.0.0.1:" + std::to_string(sim_->ControlPort())};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunCommand(argv);
  }
  const TempDir& Dir() const { return dir_; }

 private:
  static int& Runs() {
    static int runs = 0;
    return runs;
  }
  TempDir dir_;
  std::string configDir_;
  ScopedEnv config_, registry_, instance_;
  std::unique_ptr<SimProcess> sim_;
};

// A PNM file's header and samples (16-bit samples as stored: most significant byte first).
struct Pnm {
  std::string magic;
  int width = 0, height = 0, maxval = 1;
  std::string data;
};
inline std::optional<Pnm> ReadPnm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Pnm p;
  auto token = [&]() {
    std::string t;
    char c;
    while (in.get(c)) {
      if (c == '#') {
        std::string comment;
        std::getline(in, comment);
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!t.empty()) break;
        continue;
      }
      t += c;
    }
    return t;
  };
  p.magic = token();
  if (p.magic != "P4" && p.magic != "P5" && p.magic != "P6") return std::nullopt;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  if (p.magic != "P4") p.maxval = std::stoi(token());
  std::stringstream rest;
  rest << in.rdbuf();
  p.data = rest.str();
  return p;
}

}  // namespace trx9::test
