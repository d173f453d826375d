// SPDX-License-Identifier: MIT
#include "usbip_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/tcp.h"
#include "protocol/usbip_wire.h"
#include "usbip_requests.h"

namespace trx9::sim {
namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;
using platform::net::Socket;

// A client that stops mid-packet is dropped after this long.
constexpr uint32_t kPacketTimeoutMs = 10000;
// The answer to a URB longer than the server accepts.
constexpr int kUrbTooLong = -90;  // -EMSGSIZE
// How long CMD_UNLINK waits for a completion the model has already committed to.
constexpr auto kUnlinkSettle = std::chrono::milliseconds(1000);
// How long an import waits for the previous client's release to finish.
constexpr auto kReleaseWait = std::chrono::milliseconds(1000);

// One imported device's connection. Shared with the model's completions, which may run
// after the connection ended; `closed` makes them a no-op then. The socket is only shut
// down while others may use it; its descriptor is released with the last reference.
struct Connection {
  Socket socket;
  UsbDeviceModel* model = nullptr;
  DeviceDescription description;

  std::mutex mutex;  // guards pending and closed, and serialises whole messages on the socket
  std::condition_variable settled;
  std::set<uint32_t> pending;  // IN requests handed to the model and not completed yet
  bool closed = false;

  // Sends a header and its data as one message; false when the socket failed.
  bool SendLocked(const wire::UrbHeader& header, std::span<const uint8_t> data = {}) {
    auto bytes = wire::EncodeUrbHeader(header);
    if (socket.SendAll(bytes.data(), bytes.size()) != IoResult::Ok) return false;
    return data.empty() || socket.SendAll(data.data(), data.size()) == IoResult::Ok;
  }

  bool SendRetSubmit(uint32_t seqnum, int32_t status, std::span<const uint8_t> data, int32_t actual) {
    wire::UrbHeader h;
    h.command = wire::kRetSubmit;
    h.seqnum = seqnum;
    h.status = status;
    h.actualLength = actual;
    h.numberOfPackets = wire::kNoIsoPackets;
    std::lock_guard lock(mutex);
    return !closed && SendLocked(h, data);
  }

  void Complete(uint32_t seqnum, uint32_t length, InResult result) {
    std::lock_guard lock(mutex);
    if (closed || pending.erase(seqnum) == 0) return;
    settled.notify_all();
    if (result.status == kUrbDisconnect) {
      socket.Shutdown();
      return;
    }
    if (result.data.size() > length) result.data.resize(length);
    wire::UrbHeader h;
    h.command = wire::kRetSubmit;
    h.seqnum = seqnum;
    h.status = result.status;
    h.numberOfPackets = wire::kNoIsoPackets;
    h.actualLength = result.status == kUrbOk ? static_cast<int32_t>(result.data.size()) : 0;
    if (!SendLocked(
            h, result.status == kUrbOk ? std::span<const uint8_t>(result.data) : std::span<const uint8_t>()))
      socket.Shutdown();
  }
};

}  // namespace

struct UsbipServer::Impl {
  struct Worker {
    std::thread thread;
    std::shared_ptr<Connection> connection;  // set once the worker has imported a device
    std::shared_ptr<Socket> opSocket;        // the socket before an import
    std::atomic<bool> done{false};
  };

  Options options;
  std::vector<UsbDeviceModel*> devices;

  std::mutex mutex;  // guards everything below
  std::optional<platform::net::Listener> listener;
  std::thread acceptThread;
  std::list<Worker> workers;
  // Per device: free, imported, or released by a client whose model is being detached.
  enum class Use { Free, Imported, Releasing };
  std::vector<Use> use;
  std::condition_variable released;
  bool running = false;
  uint16_t port = 0;

  void AcceptLoop();
  void Serve(Worker* worker, std::shared_ptr<Socket> socket);
  void SendDevlist(Socket& socket);
  void ServeImport(Worker* worker, std::shared_ptr<Socket> socket, const std::string& busId);
  void UrbLoop(const std::shared_ptr<Connection>& connection);
  void HandleUnlink(Connection& c, const wire::UrbHeader& h);
  void ReapLocked();
};

UsbipServer::UsbipServer(Options options, std::vector<UsbDeviceModel*> devices)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->devices = std::move(devices);
  impl_->use.assign(impl_->devices.size(), Impl::Use::Free);
}

UsbipServer::~UsbipServer() {
  Stop();
}

bool UsbipServer::Start(std::string* error) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) return true;
  auto listener = platform::net::Listener::Bind(impl_->options.host, impl_->options.port, error);
  if (!listener) return false;
  impl_->port = listener->Port();
  impl_->listener = std::move(listener);
  impl_->running = true;
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  return true;
}

uint16_t UsbipServer::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

// Stop order: no new clients (listener), wake every connection, join the workers (each
// cancels its pending requests and detaches its model), then release the listener.
void UsbipServer::Stop() {
  std::thread acceptThread;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->released.notify_all();
    impl_->listener->Close();
    acceptThread = std::move(impl_->acceptThread);
  }
  acceptThread.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->workers) {
      if (w.connection) w.connection->socket.Shutdown();
      if (w.opSocket) w.opSocket->Shutdown();
    }
    workers.splice(workers.end(), impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->listener.reset();
}

void UsbipServer::DropConnections() {
  std::lock_guard lock(impl_->mutex);
  for (auto& w : impl_->workers)
    if (w.connection) w.connection->socket.Shutdown();
}

void UsbipServer::Impl::ReapLocked() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

void UsbipServer::Impl::AcceptLoop() {
  for (;;) {
    std::optional<Socket> accepted;
    {
      std::lock_guard lock(mutex);
      if (!running) return;
    }
    // The listener is only closed (shut down) while this runs, never released.
    accepted = listener->Accept(500);
    std::lock_guard lock(mutex);
    ReapLocked();
    if (!running) return;
    if (!accepted) continue;
    // Over the limit the client sees its connection closed at once, before it has said anything.
    const auto live = std::count_if(workers.begin(), workers.end(), [](const Worker& w) { return !w.done; });
    if (static_cast<size_t>(live) >= options.maxConnections) continue;
    auto socket = std::make_shared<Socket>(std::move(*accepted));
    Worker& w = workers.emplace_back();
    w.opSocket = socket;
    w.thread = std::thread([this, worker = &w, socket] {
      Serve(worker, socket);
      // The peer sees the end now, not when the worker is reaped.
      socket->Shutdown();
      std::lock_guard lock(mutex);
      worker->opSocket.reset();
      worker->connection.reset();
      worker->done = true;
    });
  }
}

void UsbipServer::Impl::Serve(Worker* worker, std::shared_ptr<Socket> socket) {
  // A client may take its time to ask; the rest of its request follows at once. Anything
  // but a listing or an import is not ours to answer: the connection closes.
  OpRequest request;
  uint32_t timeoutMs = options.requestTimeoutMs;
  for (std::span<uint8_t> next = request.Next(); !next.empty(); next = request.Next()) {
    if (socket->RecvExact(next.data(), next.size(), timeoutMs) != IoResult::Ok || !request.Took()) return;
    timeoutMs = kPacketTimeoutMs;
  }
  if (request.What() == OpRequest::Kind::Devlist)
    SendDevlist(*socket);
  else
    ServeImport(worker, socket, request.BusId());
}

void UsbipServer::Impl::SendDevlist(Socket& socket) {
  std::vector<wire::DeviceRecord> records;
  for (size_t i = 0; i < devices.size(); ++i) records.push_back(MakeRecord(devices[i]->Describe(), i));
  auto reply = wire::EncodeDevlistReply(records);
  socket.SendAll(reply.data(), reply.size());
}

void UsbipServer::Impl::ServeImport(Worker* worker, std::shared_ptr<Socket> socket,
                                    const std::string& busId) {
  std::optional<size_t> index;
  for (size_t i = 0; i < devices.size(); ++i)
    if (busId == "1-" + std::to_string(i + 1)) index = i;

  auto connection = std::make_shared<Connection>();
  bool busy = false;
  {
    std::unique_lock lock(mutex);
    // A client that reconnects right after a drop must not find its device busy.
    if (index)
      platform::CurrentClock().WaitFor(released, lock, kReleaseWait,
                                       [&] { return use[*index] != Use::Releasing || !running; });
    if (index && running && use[*index] != Use::Free) busy = true;
    if (!index || use[*index] != Use::Free || !running)
      index.reset();
    else
      use[*index] = Use::Imported;
    if (index) {
      connection->socket = std::move(*socket);
      worker->connection = connection;
      worker->opSocket.reset();
    }
  }
  if (!index) {
    // Held by another client: the kernel's ST_DEV_BUSY, so that client tells "busy" from "none".
    auto header = wire::EncodeOpHeader(
        {wire::kVersion, wire::kOpRepImport, busy ? wire::kStatusDeviceBusy : wire::kStatusError});
    socket->SendAll(header.data(), header.size());
    return;
  }

  Connection& c = *connection;
  c.model = devices[*index];
  c.description = c.model->Describe();
  std::vector<uint8_t> reply;
  auto header = wire::EncodeOpHeader({wire::kVersion, wire::kOpRepImport, wire::kStatusOk});
  auto record = wire::EncodeDevice(MakeRecord(c.description, *index));
  reply.insert(reply.end(), header.begin(), header.end());
  reply.insert(reply.end(), record.begin(), record.end());
  c.model->Attached();
  if (c.socket.SendAll(reply.data(), reply.size()) == IoResult::Ok) UrbLoop(connection);

  // The connection has ended: no completion may write any more; what the model still
  // holds is cancelled, and the device is free for the next client.
  {
    std::lock_guard lock(mutex);
    use[*index] = Use::Releasing;
  }
  std::set<uint32_t> leftover;
  {
    std::lock_guard lock(c.mutex);
    c.closed = true;
    leftover.swap(c.pending);
    c.socket.Shutdown();
  }
  for (uint32_t id : leftover) c.model->CancelIn(id);
  c.model->Detached();
  std::lock_guard lock(mutex);
  use[*index] = Use::Free;
  released.notify_all();
}

void UsbipServer::Impl::UrbLoop(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  const std::weak_ptr<Connection> weak = connection;
  UrbCommands commands(options.maxTransferLength);
  for (;;) {
    // An imported device may sit idle as long as its client likes; the rest of a message
    // follows promptly.
    std::span<uint8_t> next = commands.Next();
    if (c.socket.RecvExact(next.data(), next.size(), commands.InMessage() ? kPacketTimeoutMs : 0) !=
        IoResult::Ok)
      return;
    const UrbCommands::Step step = commands.Took();
    const wire::UrbHeader& h = commands.Header();
    switch (step) {
      case UrbCommands::Step::Broken:
        return;
      case UrbCommands::Step::Read:
        continue;
      case UrbCommands::Step::Unlink:
        HandleUnlink(c, h);
        continue;
      case UrbCommands::Step::TooLong:
        // An OUT request's data is never read, so its connection cannot stay in step and
        // ends after the answer.
        if (!c.SendRetSubmit(h.seqnum, kUrbTooLong, {}, 0) || h.direction == wire::kDirOut) return;
        continue;
      case UrbCommands::Step::Iso:
        // No isochronous endpoint is ever described.
        if (!c.SendRetSubmit(h.seqnum, kUrbError, {}, 0)) return;
        continue;
      case UrbCommands::Step::Submit:
        break;
    }
    std::span<const uint8_t> out = commands.Out();

    if (h.ep == 0) {
      // No supported request carries OUT data.
      auto reply = ControlReply(c.description, h);
      const bool sent = reply ? c.SendRetSubmit(h.seqnum, kUrbOk, *reply, static_cast<int32_t>(reply->size()))
                              : c.SendRetSubmit(h.seqnum, kUrbStall, {}, 0);
      if (!sent) return;
      continue;
    }

    const uint8_t address = static_cast<uint8_t>((h.ep & 0x0F) | (h.direction == wire::kDirIn ? 0x80 : 0));
    const bool known = std::any_of(c.description.endpoints.begin(), c.description.endpoints.end(),
                                   [&](const EndpointDescription& e) { return e.address == address; });
    if (!known) {
      if (!c.SendRetSubmit(h.seqnum, kUrbStall, {}, 0)) return;
      continue;
    }

    if (h.direction == wire::kDirOut) {
      int status = c.model->BulkOut(address, out);
      if (status == kUrbDisconnect) return;
      if (!c.SendRetSubmit(h.seqnum, status, {}, status == kUrbOk ? static_cast<int32_t>(out.size()) : 0))
        return;
      continue;
    }

    {
      std::lock_guard lock(c.mutex);
      c.pending.insert(h.seqnum);
    }
    // The completion may run inline, on any thread, or after the connection is gone.
    const auto length = static_cast<uint32_t>(h.transferBufferLength);
    c.model->SubmitIn(address, length, h.seqnum, [weak, seqnum = h.seqnum, length](InResult result) {
      if (auto connection = weak.lock()) connection->Complete(seqnum, length, std::move(result));
    });
  }
}

void UsbipServer::Impl::HandleUnlink(Connection& c, const wire::UrbHeader& h) {
  bool wasPending;
  {
    std::lock_guard lock(c.mutex);
    wasPending = c.pending.count(h.unlinkSeqnum) != 0;
  }
  bool cancelled = wasPending && c.model->CancelIn(h.unlinkSeqnum);
  wire::UrbHeader reply;
  reply.command = wire::kRetUnlink;
  reply.seqnum = h.seqnum;
  std::unique_lock lock(c.mutex);
  if (cancelled) {
    c.pending.erase(h.unlinkSeqnum);
  } else if (wasPending) {
    // The model is completing it right now: its RET_SUBMIT goes out before our answer.
    platform::CurrentClock().WaitFor(c.settled, lock, kUnlinkSettle,
                                     [&] { return c.closed || c.pending.count(h.unlinkSeqnum) == 0; });
  }
  reply.status = cancelled ? -wire::kEconnreset : 0;
  if (!c.closed && !c.SendLocked(reply)) c.socket.Shutdown();
}

}  // namespace trx9::sim
