// SPDX-License-Identifier: MIT
// Blocking TCP sockets on POSIX, with poll() bounding every wait.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Milliseconds left until `deadline` for poll(); -1 waits without limit.
int PollTimeout(bool bounded, Clock::time_point deadline) {
  if (!bounded) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed must give 0, one immediate check, since poll() takes a negative
  // timeout as no limit. The cast drops fractions, so 0.4 ms left also becomes 0.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (or hung up). Ok, Timeout or Error.
IoResult WaitReadable(int fd, bool bounded, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeout(bounded, deadline));
    // Hang-up and error conditions count as Ok too; the recv() that follows turns them into Closed
    // or Error.
    if (n > 0) return IoResult::Ok;
    if (n == 0) return IoResult::Timeout;
    if (errno != EINTR) return IoResult::Error;
  }
}

void Configure(int fd) {
  // USB/IP carries many small headers; Nagle would add a round-trip delay to each.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Owns the getaddrinfo() result for the length of a scope, covering every return path. Pass it by
// reference: a copy would free the same list twice.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

bool Resolve(const std::string& host, uint16_t port, bool passive, AddrInfoList& list, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no host, AI_PASSIVE yields the wildcard addresses for a listener; without the flag, a
  // null host means loopback.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list.head);
  if (rc != 0) {
    SetError(error, "cannot resolve " + host + ": " + ::gai_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

Socket::~Socket() {
  Close();
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would close its own descriptor.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// send() may take only part of the data, so the loop advances until everything is handed to the
// kernel. Ok does not mean that the peer has read it, and after a failure the caller cannot tell
// how much went out.
IoResult Socket::SendAll(const void* data, size_t length) {
  if (fd_ < 0) return IoResult::Closed;
  auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE, mapped to Closed below, instead of a
    // SIGPIPE that by default ends the process.
    ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return IoResult::Closed;
      return IoResult::Error;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return IoResult::Ok;
}

// Fills the whole buffer or fails. On Timeout or Closed part of the data may already have been
// consumed without a count being returned, so the caller has lost its place in the stream. A
// timeoutMs of 0 waits without limit.
IoResult Socket::RecvExact(void* data, size_t length, uint32_t timeoutMs) {
  if (fd_ < 0) return IoResult::Closed;
  auto* p = static_cast<uint8_t*>(data);
  const bool bounded = timeoutMs != 0;
  // One deadline covers the whole record: with 1000 ms, a first piece arriving after 600 ms leaves
  // 400 ms for the rest.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (length > 0) {
    IoResult waited = WaitReadable(fd_, bounded, deadline);
    if (waited != IoResult::Ok) return waited;
    ssize_t n = ::recv(fd_, p, length, 0);
    if (n == 0) return IoResult::Closed;
    if (n < 0) {
      // Readiness can be gone by the time recv() runs; going back to poll() keeps the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET || errno == ENOTCONN) return IoResult::Closed;
      return IoResult::Error;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return IoResult::Ok;
}

// Returns after the first successful recv(), with between 1 and `length` bytes; `received` stays 0
// on every other result.
IoResult Socket::RecvSome(void* data, size_t length, size_t& received, uint32_t timeoutMs) {
  received = 0;
  if (fd_ < 0) return IoResult::Closed;
  // recv() with a zero length may return 0, which would be mistaken below for the peer closing.
  if (length == 0) return IoResult::Ok;
  const bool bounded = timeoutMs != 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    IoResult waited = WaitReadable(fd_, bounded, deadline);
    if (waited != IoResult::Ok) return waited;
    ssize_t n = ::recv(fd_, data, length, 0);
    if (n == 0) return IoResult::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET || errno == ENOTCONN) return IoResult::Closed;
      return IoResult::Error;
    }
    received = static_cast<size_t>(n);
    return IoResult::Ok;
  }
}

// Keeps fd_ valid, so a thread blocked in RecvExact() or RecvSome() wakes up and the descriptor
// number cannot be reused beneath it. Close() is still needed to release it.
void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<Socket> Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                              std::string* error) {
  AddrInfoList list;
  if (!Resolve(host, port, false, list, error)) return std::nullopt;
  // Starts after name resolution, so lookup time is not counted, and is shared by all addresses
  // tried. Here a timeoutMs of 0 does not mean unlimited: a pending connection gets a single
  // immediate check.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string last = "no address for " + host;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect() returns at once and poll() can bound the wait. The Socket
    // object closes the descriptor on each `continue`.
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s.Valid()) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int rc = ::connect(s.Fd(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // POLLOUT reports that the attempt has finished, whether it succeeded or failed; SO_ERROR
      // tells which.
      pollfd p{s.Fd(), POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, PollTimeout(true, deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        last = "connection to " + host + ":" + std::to_string(port) + " timed out";
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (n < 0 || ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      rc = soError == 0 ? 0 : -1;
      // Puts the result where a direct connect() failure leaves it, so the check below handles
      // both cases.
      errno = soError;
    }
    if (rc != 0) {
      last = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
      continue;
    }
    // Back to blocking mode, which SendAll() relies on: it treats EAGAIN from a full send buffer
    // as Error.
    int flags = ::fcntl(s.Fd(), F_GETFL);
    ::fcntl(s.Fd(), F_SETFL, flags & ~O_NONBLOCK);
    Configure(s.Fd());
    return s;
  }
  SetError(error, last);
  return std::nullopt;
}

// Listens on the first resolved address that works, and on that one only. If none does, `error`
// gets the reason of the last attempt.
std::optional<Listener> Listener::Bind(const std::string& host, uint16_t port, std::string* error) {
  AddrInfoList list;
  if (!Resolve(host, port, true, list, error)) return std::nullopt;
  std::string last = "no address for " + host;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // Lets a restarted server bind again while old connections on the port linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      // The message is built before close(), which could overwrite errno.
      last = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Reads back the actual port: when asked for port 0, the kernel picks a free one.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    Listener l;
    l.fd_ = fd;
    if (bound.ss_family == AF_INET)
      l.port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    else if (bound.ss_family == AF_INET6)
      l.port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return l;
  }
  SetError(error, last);
  return std::nullopt;
}

// Close() may run on another thread while Accept() waits: it only shuts the socket down
// (which wakes the poll); the descriptor itself is released by the destructor.
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor at once, unlike Close(), so no other thread may be inside Accept()
    // on this listener.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

// Returns nullopt for a timeout, a failure and a closed listener alike. A timeoutMs of 0 waits
// without limit, and retries share one deadline.
std::optional<Socket> Listener::Accept(uint32_t timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeout(timeoutMs != 0, deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Configure(fd);
      return Socket(fd);
    }
    // A client that gave up between poll and accept: wait on.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    return std::nullopt;  // EINVAL after Close()
  }
}

void Listener::Close() {
  // fd_ stays set, so a later Accept() finds the socket shut down and returns nullopt instead of
  // waiting.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Accepts "host:port" and "[address]:port"; `host` and `port` are written only on success.
// "[::1]:3240" has its bracket at index 4, giving "::1" and "3240".
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
  std::string h;
  std::string p;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // More than one colon is refused as ambiguous: in "::1:3240" the first is at 0 and the last at
    // 3.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // Five digits at most keep `value` at or below 99999, so the sum cannot overflow; 65536 to 99999
  // are refused after the loop.
  if (h.empty() || p.empty() || p.size() > 5) return false;
  uint32_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  host = h;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace platform::net
