// SPDX-License-Identifier: MIT
// Throughput and command latency of the USB/IP client over loopback TCP, against a
// minimal device that answers every bulk read in full at once (so the client and the
// wire are what is measured, not a firmware model).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tcp.h"
#include "protocol/usbip_wire.h"
#include "transport/usb/usbip_client.h"

namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;

// One connection is served by one thread: a single import exchange, then URB after URB in strict
// turn, each reply sent before the next header is read. The session ends when a transfer fails or
// something other than a submit arrives.
class LoopbackDevice {
 public:
  // Port 0 has the system pick a free port, which Port() passes on to the client. The thread
  // starts in the constructor body, when the members Serve uses are already built.
  LoopbackDevice() : listener_(*platform::net::Listener::Bind("127.0.0.1", 0, nullptr)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve may be blocked receiving on the socket, so the shutdown has to come before the join: it
  // makes that receive fail and the thread return. The socket is only shut down, not destroyed,
  // because Serve still holds a reference to it. It is empty when no client was accepted.
  ~LoopbackDevice() {
    listener_.Close();
    {
      std::lock_guard lock(mutex_);
      if (socket_) socket_->Shutdown();
    }
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }

 private:
  void Serve() {
    auto accepted = listener_.Accept(5000);
    if (!accepted) return;
    {
      std::lock_guard lock(mutex_);
      socket_ = std::move(*accepted);
    }
    // Used without the lock from here on: socket_ is assigned once, above, and the destructor only
    // shuts it down.
    auto& s = *socket_;
    std::array<uint8_t, wire::kImportRequestSize> request;
    // The request is read to clear it from the stream; its content is not looked at, and the reply
    // is the same whatever bus was asked for.
    if (s.RecvExact(request.data(), request.size(), 5000) != IoResult::Ok) return;
    wire::DeviceRecord d;
    // Matches the "1-1" the benchmarks append to the backend's prefix when they open the device.
    d.busId = "1-1";
    d.busnum = d.devnum = 1;
    auto header = wire::EncodeOpHeader({wire::kVersion, wire::kOpRepImport, 0});
    auto record = wire::EncodeDevice(d);
    s.SendAll(header.data(), header.size());
    s.SendAll(record.data(), record.size());
    const std::vector<uint8_t> config{9, 2, 32, 0, 1,    1, 0, 0xC0, 0, 9, 4, 0,    0, 2, 0xFF, 0,
                                      0, 0, 7,  5, 0x81, 2, 0, 2,    0, 7, 5, 0x02, 2, 0, 2,    0};
    std::vector<uint8_t> payload;
    for (;;) {
      std::array<uint8_t, wire::kUrbHeaderSize> bytes;
      if (s.RecvExact(bytes.data(), bytes.size(), 0) != IoResult::Ok) return;
      auto h = wire::DecodeUrbHeader(bytes);
      // An unlink request ends the session too, without a reply.
      if (!h || h->command != wire::kCmdSubmit) return;
      // The wire field is signed; a negative length becomes 0 here, as the cast alone would turn
      // -1 into a huge size.
      const auto length = static_cast<size_t>(std::max(h->transferBufferLength, 0));
      if (h->direction == wire::kDirOut) {
        // The data is thrown away but must be read, or the next header would be taken from the
        // middle of it. Clearing the buffer afterwards keeps the reply to a bare header.
        payload.resize(length);
        if (length && s.RecvExact(payload.data(), length, 5000) != IoResult::Ok) return;
        payload.clear();
      } else if (h->ep == 0) {
        // Every control read gets these bytes, whatever it asks for, cut to the requested length:
        // 9 asked gives 9, 255 asked gives the 32 there are.
        payload.assign(config.begin(), config.begin() + std::min(length, config.size()));
      } else {
        payload.assign(length, 0x55);
      }
      wire::UrbHeader ret;
      ret.command = wire::kRetSubmit;
      // The reply carries the request's number, by which the client pairs the two.
      ret.seqnum = h->seqnum;
      ret.numberOfPackets = wire::kNoIsoPackets;
      // A write reports the length received, since its payload is already cleared; a read reports
      // what follows the header, which on endpoint 0 can be less than requested.
      ret.actualLength = static_cast<int32_t>(h->direction == wire::kDirOut ? length : payload.size());
      auto out = wire::EncodeUrbHeader(ret);
      if (s.SendAll(out.data(), out.size()) != IoResult::Ok) return;
      if (!payload.empty() && s.SendAll(payload.data(), payload.size()) != IoResult::Ok) return;
    }
  }

  platform::net::Listener listener_;
  std::mutex mutex_;  // guards socket_ being set against the destructor's shutdown
  std::optional<platform::net::Socket> socket_;
  std::thread thread_;
};

void BM_UsbipBulkRead(benchmark::State& state) {
  LoopbackDevice device;
  trx9::usb::UsbipBackend backend("127.0.0.1", device.Port());
  auto usb = backend.Open(backend.Prefix() + "1-1");
  if (!usb) return state.SkipWithError("open failed");
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  size_t received = 0;
  for (auto _ : state) {
    if (usb->BulkRead(buffer, received, 2000) != trx9::usb::UsbStatus::Ok)
      return state.SkipWithError("read failed");
  }
  // Counting the requested size is exact because the device fills every bulk read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Wall-clock time, because the benchmark's thread spends part of each read waiting for the
// device's thread, which its own CPU time would not show.
BENCHMARK(BM_UsbipBulkRead)->Arg(512)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// One command of the scanner's framing without a data phase: 10 bytes out, 1 status byte in.
void BM_UsbipCommandRoundTrip(benchmark::State& state) {
  LoopbackDevice device;
  trx9::usb::UsbipBackend backend("127.0.0.1", device.Port());
  auto usb = backend.Open(backend.Prefix() + "1-1");
  if (!usb) return state.SkipWithError("open failed");
  std::vector<uint8_t> command(10), status(1);
  size_t moved = 0;
  for (auto _ : state) {
    usb->BulkWrite(command, moved, 2000);
    usb->BulkRead(status, moved, 2000);
  }
}
BENCHMARK(BM_UsbipCommandRoundTrip)->UseRealTime();

// Enumeration against a port where nothing listens: what every device search pays for a
// USB/IP server in the registry that is not running.
void BM_UsbipEnumerateRefused(benchmark::State& state) {
  uint16_t port;
  {
    // Bound only to learn a port number that was free a moment ago; the scope ends the listener
    // before the first Enumerate.
    auto listener = platform::net::Listener::Bind("127.0.0.1", 0, nullptr);
    port = listener->Port();
  }
  trx9::usb::UsbipBackend backend("127.0.0.1", port);
  for (auto _ : state) benchmark::DoNotOptimize(backend.Enumerate(nullptr));
}
BENCHMARK(BM_UsbipEnumerateRefused)->UseRealTime();

}  // namespace
