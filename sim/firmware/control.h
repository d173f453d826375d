// SPDX-License-Identifier: MIT
// The simulator's control interface: one command a line, answered by zero or more lines of
// output and a last line "ok" or "error: <why>". Devices are numbered from 1 (bus id 1-N).
//   help | devices | status DEV | press DEV CODE | paper DEV N | add DEV N | remove-paper DEV
//   fault DEV FAULT | fault DEV clear | fault DEV list | lamp-warmup DEV MS | rate DEV MB/S
//   feed-time DEV MS | log DEV [clear] | quit
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware.h"
#include "platform/tcp.h"

namespace trx9::sim {

// Thread-safe (it holds no state of its own; the firmware locks).
class ControlCommands {
 public:
  explicit ControlCommands(std::vector<Firmware*> devices) : devices_(std::move(devices)) {}
  std::string Execute(const std::string& line) const;
  static std::string Help();

 private:
  std::vector<Firmware*> devices_;
};

// Formats one command record as a log line.
std::string FormatRecord(const CommandRecord& record);

// Serves ControlCommands over TCP, one thread per connection. Thread-safe; Stop() is idempotent.
class ControlServer {
 public:
  static constexpr size_t kMaxLine = 4096;

  explicit ControlServer(const ControlCommands& commands) : commands_(commands) {}
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(const std::string& host, uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }
  // Stops accepting, closes every connection and joins the threads.
  void Stop();

 private:
  struct Connection {
    platform::net::Socket socket;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void AcceptLoop();
  void Serve(Connection& connection);
  void Reap(bool all);

  const ControlCommands& commands_;
  std::optional<platform::net::Listener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
};

// Client side: sends one command and collects the reply up to its "ok"/"error" line.
// nullopt with *error when the simulator cannot be reached.
std::optional<std::string> SendControlCommand(const std::string& host, uint16_t port,
                                              const std::string& command, std::string* error);

}  // namespace trx9::sim
