// SPDX-License-Identifier: MIT
// The service's settings: /etc/trx9/scand.conf (KEY = VALUE lines, '#' comments) and the
// command line over it. Pure; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "imaging/process.h"

namespace trx9::scand {

struct Config {
  std::string address = "127.0.0.1";
  int port = 8090;
  std::string name = "TRX9 Scanner";
  std::string uuid;  // empty: derived from the scanner
  std::string driver;
  std::string device;  // a USB/IP server HOST:PORT for the driver, as trx9-scan --device
  std::string quillet = "quillet";
  std::string notice;  // where the service leaves its address; empty: the user's runtime folder
  // HTTPS (eSCL over TLS, announced as _uscans._tcp) when both are given: PEM files.
  std::string tlsCertificate, tlsKey;
  // The item (1 to 9) each button starts; 0 for none. Button N starts item N unless told.
  std::array<int, 16> buttonItems{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0};
  int stopButton = 0;  // 0: none
  bool buttons = true;
  bool dnssd = true;
  bool verbose = false;
  // The page steps every job gets, each off unless set here; a job may ask for blank-page
  // removal itself. Text recognition goes into PDF documents only.
  imaging::process::Steps steps;
};

// The configuration file's place: /etc/trx9/scand.conf, moved with an installed copy.
std::string DefaultConfigPath();

// Applies the file's lines to `config`; false with `error` ("line N: ...") at the first bad one.
bool ApplyConfigText(const std::string& text, Config& config, std::string& error);

// "HOST:PORT" or "[V6]:PORT"; PORT 0 asks for any free port.
bool ParseListen(const std::string& text, std::string& host, int& port);

struct Options {
  Config config;
  std::string configPath;
  bool configGiven = false;
  bool help = false, version = false;
};

// The command line (argv[1] onwards) over the configuration file it names or the default one.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);
std::string Usage();

}  // namespace trx9::scand
