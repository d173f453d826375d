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

#include "platform/tcp.h"
#include "protocol/usbip_wire.h"

namespace trx9::sim {
namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;
using platform::net::Socket;

// A client that stops mid-packet is dropped after this long.
constexpr uint32_t kPacketTimeoutMs = 10000;
// A client may connect and say nothing for this long before it is dropped.
constexpr uint32_t kIdleOpTimeoutMs = 30000;
// Larger transfers are refused: a scanner block is far smaller, and the length comes from the network.
constexpr int32_t kMaxTransferLength = 64 * 1024 * 1024;
// How long CMD_UNLINK waits for a completion the model has already committed to.
constexpr auto kUnlinkSettle = std::chrono::milliseconds(1000);
// How long an import waits for the previous client's release to finish.
constexpr auto kReleaseWait = std::chrono::milliseconds(1000);

constexpr uint8_t kReqGetStatus = 0;
constexpr uint8_t kReqClearFeature = 1;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kReqSetInterface = 11;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kLangEnUs = 0x0409;

void Append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> DeviceDescriptor(const DeviceDescription& d) {
  std::vector<uint8_t> out{18, kDescDevice};
  Append16(out, d.bcdUsb);
  out.insert(out.end(), {0, 0, 0, 64});  // class at interface level; ep0 max packet 64
  Append16(out, d.vendorId);
  Append16(out, d.productId);
  Append16(out, d.bcdDevice);
  out.push_back(d.manufacturer.empty() ? 0 : 1);
  out.push_back(d.product.empty() ? 0 : 2);
  out.push_back(d.serial.empty() ? 0 : 3);
  out.push_back(1);
  return out;
}

std::vector<uint8_t> ConfigurationDescriptor(const DeviceDescription& d) {
  const size_t endpoints = std::min<size_t>(d.endpoints.size(), 30);
  std::vector<uint8_t> out{9, kDescConfiguration};
  Append16(out, static_cast<uint16_t>(9 + 9 + 7 * endpoints));
  out.insert(out.end(), {1, 1, 0, 0xC0, 0});  // one interface, value 1, self-powered
  out.insert(out.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints), d.interfaceClass, 0, 0, 0});
  for (size_t i = 0; i < endpoints; ++i) {
    const EndpointDescription& e = d.endpoints[i];
    out.insert(out.end(), {7, 5, e.address, e.attributes});
    Append16(out, e.maxPacketSize);
    out.push_back(e.interval);
  }
  return out;
}

// UTF-16LE of an ASCII text; other bytes become '?'. A descriptor holds at most 126 characters.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * n), kDescString};
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    Append16(out, c < 0x80 ? c : '?');
  }
  return out;
}

wire::DeviceRecord MakeRecord(const DeviceDescription& d, size_t index) {
  const std::string n = std::to_string(index + 1);
  wire::DeviceRecord r;
  r.path = "/sys/devices/platform/trx9-sim/usb1/1-" + n;
  r.busId = "1-" + n;
  r.busnum = 1;
  r.devnum = static_cast<uint32_t>(index + 1);
  r.speed = d.speed;
  r.idVendor = d.vendorId;
  r.idProduct = d.productId;
  r.bcdDevice = d.bcdDevice;
  r.bConfigurationValue = 1;
  r.bNumConfigurations = 1;
  r.bNumInterfaces = 1;
  r.interfaces.push_back(wire::InterfaceRecord{d.interfaceClass, 0, 0});
  return r;
}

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
  void ServeImport(Worker* worker, std::shared_ptr<Socket> socket);
  void UrbLoop(const std::shared_ptr<Connection>& connection);
  bool HandleControl(Connection& c, const wire::UrbHeader& h, const std::vector<uint8_t>& out);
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
  std::array<uint8_t, wire::kOpHeaderSize> bytes;
  if (socket->RecvExact(bytes.data(), bytes.size(), kIdleOpTimeoutMs) != IoResult::Ok) return;
  wire::OpHeader op = wire::DecodeOpHeader(bytes);
  if (op.code == wire::kOpReqDevlist) {
    SendDevlist(*socket);
  } else if (op.code == wire::kOpReqImport) {
    ServeImport(worker, socket);
  }
  // Anything else is not ours to answer: the connection closes.
}

void UsbipServer::Impl::SendDevlist(Socket& socket) {
  std::vector<wire::DeviceRecord> records;
  for (size_t i = 0; i < devices.size(); ++i) records.push_back(MakeRecord(devices[i]->Describe(), i));
  auto reply = wire::EncodeDevlistReply(records);
  socket.SendAll(reply.data(), reply.size());
}

void UsbipServer::Impl::ServeImport(Worker* worker, std::shared_ptr<Socket> socket) {
  std::array<uint8_t, wire::kBusIdSize> busIdBytes;
  if (socket->RecvExact(busIdBytes.data(), busIdBytes.size(), kPacketTimeoutMs) != IoResult::Ok) return;
  const std::string busId = wire::DecodeImportBusId(busIdBytes);

  std::optional<size_t> index;
  for (size_t i = 0; i < devices.size(); ++i)
    if (busId == "1-" + std::to_string(i + 1)) index = i;

  auto connection = std::make_shared<Connection>();
  {
    std::unique_lock lock(mutex);
    // A client that reconnects right after a drop must not find its device busy.
    if (index)
      released.wait_for(lock, kReleaseWait, [&] { return use[*index] != Use::Releasing || !running; });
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
    auto header = wire::EncodeOpHeader({wire::kVersion, wire::kOpRepImport, wire::kStatusError});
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
  for (;;) {
    std::array<uint8_t, wire::kUrbHeaderSize> bytes;
    if (c.socket.RecvExact(bytes.data(), bytes.size(), 0) != IoResult::Ok) return;
    auto header = wire::DecodeUrbHeader(bytes);
    if (!header) return;
    const wire::UrbHeader& h = *header;

    if (h.command == wire::kCmdUnlink) {
      HandleUnlink(c, h);
      continue;
    }
    if (h.command != wire::kCmdSubmit) return;
    if (h.transferBufferLength < 0 || h.transferBufferLength > kMaxTransferLength) return;
    if (h.numberOfPackets > 1024) return;

    std::vector<uint8_t> out;
    if (h.direction == wire::kDirOut && h.transferBufferLength > 0) {
      out.resize(static_cast<size_t>(h.transferBufferLength));
      if (c.socket.RecvExact(out.data(), out.size(), kPacketTimeoutMs) != IoResult::Ok) return;
    }
    if (wire::HasIsoPackets(h)) {
      // No isochronous endpoint is ever described: swallow the packet descriptors and fail it.
      std::vector<uint8_t> iso(static_cast<size_t>(h.numberOfPackets) * 16);
      if (c.socket.RecvExact(iso.data(), iso.size(), kPacketTimeoutMs) != IoResult::Ok) return;
      if (!c.SendRetSubmit(h.seqnum, kUrbError, {}, 0)) return;
      continue;
    }

    if (h.ep == 0) {
      if (!HandleControl(c, h, out)) return;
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

bool UsbipServer::Impl::HandleControl(Connection& c, const wire::UrbHeader& h,
                                      const std::vector<uint8_t>& out) {
  (void)out;  // no supported request carries OUT data
  const wire::SetupPacket s = wire::DecodeSetup(h.setup);
  const bool standard = (s.bmRequestType & 0x60) == 0;
  const uint8_t recipient = s.bmRequestType & 0x1F;
  const bool in = (s.bmRequestType & 0x80) != 0;
  std::optional<std::vector<uint8_t>> reply;  // nullopt = stall

  if (standard && in && s.bRequest == kReqGetDescriptor && recipient == 0) {
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    if (type == kDescDevice && index == 0) {
      reply = DeviceDescriptor(c.description);
    } else if (type == kDescConfiguration && index == 0) {
      reply = ConfigurationDescriptor(c.description);
    } else if (type == kDescString && index == 0) {
      reply = std::vector<uint8_t>{4, kDescString, kLangEnUs & 0xFF, kLangEnUs >> 8};
    } else if (type == kDescString && index >= 1 && index <= 3) {
      const std::string& text = index == 1   ? c.description.manufacturer
                                : index == 2 ? c.description.product
                                             : c.description.serial;
      if (!text.empty()) reply = StringDescriptor(text);
    }
  } else if (standard && !in && s.bRequest == kReqSetConfiguration && recipient == 0 && s.wValue <= 1) {
    reply = std::vector<uint8_t>{};
  } else if (standard && !in && s.bRequest == kReqSetInterface && recipient == 1 && s.wIndex == 0 &&
             s.wValue == 0) {
    reply = std::vector<uint8_t>{};
  } else if (standard && !in && s.bRequest == kReqClearFeature && recipient == 2 &&
             s.wValue == kFeatureEndpointHalt) {
    reply = std::vector<uint8_t>{};
  } else if (standard && in && s.bRequest == kReqGetStatus && recipient <= 2) {
    reply = std::vector<uint8_t>{static_cast<uint8_t>(recipient == 0 ? 1 : 0), 0};  // self-powered
  }

  if (!reply) return c.SendRetSubmit(h.seqnum, kUrbStall, {}, 0);
  const size_t limit = std::min<size_t>(s.wLength, static_cast<size_t>(h.transferBufferLength));
  if (reply->size() > limit) reply->resize(limit);
  return c.SendRetSubmit(h.seqnum, kUrbOk, *reply, static_cast<int32_t>(reply->size()));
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
    c.settled.wait_for(lock, kUnlinkSettle, [&] { return c.closed || c.pending.count(h.unlinkSeqnum) == 0; });
  }
  reply.status = cancelled ? -wire::kEconnreset : 0;
  if (!c.closed && !c.SendLocked(reply)) c.socket.Shutdown();
}

}  // namespace trx9::sim
