// SPDX-License-Identifier: MIT
// Blocking TCP sockets with time-outs, for the USB/IP client and server and the
// simulator's control interface. A Socket is used by one reader and one writer thread
// at a time; Shutdown() may be called from any thread to wake both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::net {

enum class IoResult { Ok, Timeout, Closed, Error };

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends every byte; Closed when the peer is gone.
  IoResult SendAll(const void* data, size_t length);
  // Receives exactly `length` bytes within `timeoutMs` (0 = no limit).
  IoResult RecvExact(void* data, size_t length, uint32_t timeoutMs);
  // Receives whatever is available, at most `length` bytes (waits up to timeoutMs for the first).
  IoResult RecvSome(void* data, size_t length, size_t& received, uint32_t timeoutMs);
  void Shutdown();  // wakes blocked readers and writers; the peer sees the connection close
  void Close();

 private:
  int fd_ = -1;
};

// Connects with a bounded wait (a refused or silent peer costs at most timeoutMs).
std::optional<Socket> Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, std::string* error);

class Listener {
 public:
  // Binds host:port (port 0 = ephemeral) with SO_REUSEADDR and listens.
  static std::optional<Listener> Bind(const std::string& host, uint16_t port, std::string* error);
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  uint16_t Port() const { return port_; }
  // Waits up to timeoutMs for a connection; nullopt on time-out or after Close().
  std::optional<Socket> Accept(uint32_t timeoutMs);
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Splits "host:port"; false when malformed.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace platform::net
