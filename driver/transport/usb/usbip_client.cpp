// SPDX-License-Identifier: MIT
#include "usbip_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/tcp.h"
#include "protocol/usbip_wire.h"
#include "usbip_session.h"

namespace trx9::usb {
namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;
using platform::net::Socket;

constexpr uint32_t kImportTimeoutMs = 2000;
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr uint16_t kMaxConfigurationLength = 4096;

constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kDescConfiguration = 2;

UsbStatus StatusFromUrb(int32_t status) {
  if (status == 0) return UsbStatus::Ok;
  if (status == -wire::kEpipe) return UsbStatus::Stall;
  return UsbStatus::Error;
}

// Reads a reply piece by piece as `reply` asks for it; false when the connection failed
// or the reply was refused.
template <typename Reply>
bool Receive(Socket& socket, Reply& reply, uint32_t timeoutMs) {
  for (std::span<uint8_t> next = reply.Next(); !next.empty(); next = reply.Next()) {
    if (socket.RecvExact(next.data(), next.size(), timeoutMs) != IoResult::Ok || !reply.Took()) return false;
  }
  return true;
}

// An imported device. Thread-safe as the UsbDevice contract asks: one bulk caller and one
// interrupt poller at a time; a reader thread delivers every answer.
class UsbipDevice : public UsbDevice {
 public:
  size_t InFlight() {
    std::lock_guard lock(mutex_);
    return session_.InFlight();
  }

  UsbipDevice(std::string path, Socket socket, const wire::DeviceRecord& record, uint32_t unlinkTimeoutMs)
      : path_(std::move(path)),
        socket_(std::move(socket)),
        ids_{record.idVendor, record.idProduct},
        unlinkTimeoutMs_(unlinkTimeoutMs),
        session_(record.busnum << 16 | (record.devnum & 0xFFFF)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~UsbipDevice() override {
    // Closing the connection releases the import; the server drops what is still pending,
    // the interrupt read included.
    socket_.Shutdown();
    reader_.join();
  }

  // Reads the descriptors and selects the configuration; false when the device does not answer.
  bool Initialise() {
    std::vector<uint8_t> head;
    if (GetDescriptor(kDescConfiguration, 0, 0, 9, head) != UsbStatus::Ok || head.size() < 9) return false;
    const uint16_t total = static_cast<uint16_t>(head[2] | head[3] << 8);
    std::vector<uint8_t> config;
    if (GetDescriptor(kDescConfiguration, 0, 0, std::min(total, kMaxConfigurationLength), config) !=
            UsbStatus::Ok ||
        config.size() < 9)
      return false;
    endpoints_ = ParseInterfaceEndpoints(config, 0);
    for (const Endpoint& e : endpoints_) {
      const bool in = e.address & 0x80;
      if (e.type == EndpointType::Bulk && in && !bulkIn_) bulkIn_ = e;
      if (e.type == EndpointType::Bulk && !in && !bulkOut_) bulkOut_ = e;
      if (e.type == EndpointType::Interrupt && in && !interruptIn_) interruptIn_ = e;
    }
    // A real usbipd's device is configured already; a refused SET_CONFIGURATION is no failure.
    wire::SetupPacket set{0x00, kReqSetConfiguration, config[5], 0, 0};
    size_t ignored;
    Control(set, nullptr, ignored);
    return true;
  }

  const std::string& Path() const override { return path_; }
  DeviceIds Ids() const override { return ids_; }
  std::vector<Endpoint> Endpoints() const override { return endpoints_; }

  UsbStatus GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, uint16_t maxLength,
                          std::vector<uint8_t>& out) override {
    out.clear();
    wire::SetupPacket setup{0x80, kReqGetDescriptor, static_cast<uint16_t>(type << 8 | index), languageId,
                            maxLength};
    size_t received = 0;
    return Control(setup, &out, received);
  }

  UsbStatus BulkWrite(std::span<const uint8_t> data, size_t& written, uint32_t timeoutMs) override {
    written = 0;
    if (!bulkOut_) return UsbStatus::Error;
    auto request = Submit(*bulkOut_, data.size(), data, {});
    if (!request) return UsbStatus::NoDevice;
    UsbStatus status = Wait(request, timeoutMs);
    if (status == UsbStatus::Ok) written = std::min(request->actual, data.size());
    return status;
  }

  UsbStatus BulkRead(std::span<uint8_t> data, size_t& received, uint32_t timeoutMs) override {
    received = 0;
    if (!bulkIn_) return UsbStatus::Error;
    auto request = Submit(*bulkIn_, data.size(), {}, {}, data);
    if (!request) return UsbStatus::NoDevice;
    UsbStatus status = Wait(request, timeoutMs);
    if (status == UsbStatus::Ok) {
      if (request->wroteInto) {
        received = request->actual;
      } else {
        received = request->data.size();
        std::copy(request->data.begin(), request->data.end(), data.begin());
      }
    }
    return status;
  }

  UsbStatus SubmitInterruptRead(size_t length) override {
    if (!interruptIn_) return UsbStatus::Error;
    {
      std::lock_guard lock(mutex_);
      if (session_.Closed()) return UsbStatus::NoDevice;
      if (interrupt_) return UsbStatus::Error;  // pending, or its result not collected
    }
    auto request = Submit(*interruptIn_, length, {}, {});
    if (!request) return UsbStatus::NoDevice;
    std::lock_guard lock(mutex_);
    interrupt_ = request;
    return UsbStatus::Ok;
  }

  InterruptState PollInterruptRead(std::vector<uint8_t>& data, UsbStatus& error) override {
    std::lock_guard lock(mutex_);
    if (!interrupt_) return InterruptState::Idle;
    if (!interrupt_->done) {
      if (!session_.Closed()) return InterruptState::Pending;
      interrupt_.reset();
      error = UsbStatus::NoDevice;
      return InterruptState::Failed;
    }
    auto request = std::move(interrupt_);
    error = StatusFromUrb(request->status);
    if (error != UsbStatus::Ok) return InterruptState::Failed;
    data.assign(request->data.begin(), request->data.end());
    return InterruptState::Done;
  }

 private:
  // Sends one CMD_SUBMIT; null when the connection is gone.
  // `into`: the caller's buffer for an IN answer, written by the reader until Wait returns.
  std::shared_ptr<UrbRequest> Submit(const Endpoint& endpoint, size_t length, std::span<const uint8_t> out,
                                     std::optional<wire::SetupPacket> setup, std::span<uint8_t> into = {}) {
    wire::UrbHeader h;
    std::shared_ptr<UrbRequest> request;
    {
      std::lock_guard lock(mutex_);
      request = session_.Submit(endpoint, length, setup, h, into);
    }
    if (!request || !Send(h, out)) return nullptr;
    return request;
  }

  bool Send(const wire::UrbHeader& header, std::span<const uint8_t> payload) {
    auto bytes = wire::EncodeUrbHeader(header);
    std::lock_guard lock(writeMutex_);
    bool ok = socket_.SendAll(bytes.data(), bytes.size()) == IoResult::Ok &&
              (payload.empty() || socket_.SendAll(payload.data(), payload.size()) == IoResult::Ok);
    if (!ok) socket_.Shutdown();  // the reader sees it and fails everyone
    return ok;
  }

  UsbStatus Control(const wire::SetupPacket& setup, std::vector<uint8_t>* in, size_t& received) {
    const Endpoint ep0{static_cast<uint8_t>(setup.bmRequestType & 0x80), EndpointType::Control, 64, 0};
    auto request = Submit(ep0, setup.wLength, {}, setup);
    if (!request) return UsbStatus::NoDevice;
    UsbStatus status = Wait(request, kControlTimeoutMs);
    received = request->actual;
    if (status == UsbStatus::Ok && in) in->assign(request->data.begin(), request->data.end());
    return status;
  }

  // Waits for a submitted URB. On time-out the URB is unlinked; when the server answers
  // that it had already completed, its answer is used, so no data is lost. A payload that
  // stops half-way into the caller's buffer past both waits ends the connection.
  UsbStatus Wait(const std::shared_ptr<UrbRequest>& request, uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto finished = [&] { return request->done || session_.Closed(); };
    if (timeoutMs == 0)
      cv_.wait(lock, finished);
    else
      platform::CurrentClock().WaitFor(cv_, lock, std::chrono::milliseconds(timeoutMs), finished);
    if (request->done) return StatusFromUrb(request->status);
    if (session_.Closed()) return UsbStatus::NoDevice;

    wire::UrbHeader h;
    auto unlink = session_.Unlink(*request, h);
    lock.unlock();
    Send(h, {});
    lock.lock();
    // RET_UNLINK 0 means the URB completed first: its RET_SUBMIT is on the way.
    platform::CurrentClock().WaitFor(cv_, lock, std::chrono::milliseconds(unlinkTimeoutMs_), [&] {
      return request->done || session_.Closed() || (unlink->done && unlink->status != 0);
    });
    session_.EndUnlink(*unlink);
    if (request->done) return StatusFromUrb(request->status);
    if (session_.Closed()) return UsbStatus::NoDevice;
    if (request->receiving) {
      // Its payload stopped half-way into the caller's buffer, which is the caller's again once
      // this returns: the connection ends, so that the reader writes no more into it.
      lock.unlock();
      socket_.Shutdown();
      lock.lock();
      cv_.wait(lock, [&] { return !request->receiving; });
      return request->done ? StatusFromUrb(request->status) : UsbStatus::NoDevice;
    }
    // No word from the server in time: forget the URB, but stay able to read past a late answer.
    session_.Drop(*request, *unlink);
    return UsbStatus::Timeout;
  }

  // The only reader of the socket: reads what the session asks for outside the lock and
  // hands it over under the lock. A failed read or a protocol violation ends the connection.
  void ReadLoop() {
    for (;;) {
      std::span<uint8_t> next;
      {
        std::lock_guard lock(mutex_);
        next = session_.Next();
      }
      if (socket_.RecvExact(next.data(), next.size(), 0) != IoResult::Ok) break;
      std::lock_guard lock(mutex_);
      const UsbipSession::Step step = session_.Took();
      if (step == UsbipSession::Step::Broken) break;
      if (step == UsbipSession::Step::Answered) cv_.notify_all();
    }
    socket_.Shutdown();
    std::lock_guard lock(mutex_);
    session_.Close();
    cv_.notify_all();
  }

  const std::string path_;
  Socket socket_;
  const DeviceIds ids_;
  const uint32_t unlinkTimeoutMs_;
  std::vector<Endpoint> endpoints_;
  std::optional<Endpoint> bulkIn_, bulkOut_, interruptIn_;

  std::mutex writeMutex_;  // whole messages on the socket

  std::mutex mutex_;  // guards session_ (and every UrbRequest's result fields) and interrupt_
  std::condition_variable cv_;
  UsbipSession session_;
  std::shared_ptr<UrbRequest> interrupt_;

  std::thread reader_;  // last: starts once everything above exists
};

}  // namespace

std::vector<Endpoint> ParseInterfaceEndpoints(std::span<const uint8_t> configuration,
                                              uint8_t interfaceNumber) {
  std::vector<Endpoint> endpoints;
  bool inWanted = false;
  size_t pos = 0;
  while (pos + 2 <= configuration.size()) {
    const uint8_t length = configuration[pos];
    const uint8_t type = configuration[pos + 1];
    if (length < 2 || pos + length > configuration.size()) break;
    const uint8_t* d = configuration.data() + pos;
    if (type == 4 && length >= 9) {
      inWanted = d[2] == interfaceNumber && d[3] == 0;
    } else if (type == 5 && length >= 7 && inWanted) {
      Endpoint e;
      e.address = d[2];
      e.type = static_cast<EndpointType>(d[3] & 0x03);
      e.maxPacketSize = static_cast<uint16_t>((d[4] | d[5] << 8) & 0x07FF);
      e.interval = d[6];
      endpoints.push_back(e);
    }
    pos += length;
  }
  return endpoints;
}

size_t UsbipRequestsInFlight(UsbDevice& device) {
  auto* usbip = dynamic_cast<UsbipDevice*>(&device);
  return usbip ? usbip->InFlight() : 0;
}

UsbipBackend::UsbipBackend(std::string host, uint16_t port)
    : UsbipBackend(std::move(host), port, Options{}) {}

UsbipBackend::UsbipBackend(std::string host, uint16_t port, Options options)
    : host_(std::move(host)), port_(port), options_(options) {
  const bool v6 = host_.find(':') != std::string::npos;
  prefix_ = "usbip:" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

std::vector<std::string> UsbipBackend::Enumerate(const std::function<bool(DeviceIds)>& wanted) {
  std::vector<std::string> found;
  auto socket = Connect();
  if (!socket) return found;
  auto request = wire::EncodeOpHeader({wire::kVersion, wire::kOpReqDevlist, wire::kStatusOk});
  if (socket->SendAll(request.data(), request.size()) != IoResult::Ok) return found;
  // A list cut short or refused lists nothing: its rows cannot be trusted.
  DevlistReply reply;
  if (!Receive(*socket, reply, options_.replyTimeoutMs)) return found;
  for (const wire::DeviceRecord& device : reply.Devices()) {
    // A bus id that fills its field has lost its terminating NUL: no import could name it.
    if (device.busId.empty() || device.busId.size() >= wire::kBusIdSize) continue;
    if (!wanted || wanted(DeviceIds{device.idVendor, device.idProduct}))
      found.push_back(prefix_ + device.busId);
  }
  return found;
}

std::optional<Socket> UsbipBackend::Connect() const {
  if (options_.connect) return options_.connect();
  return platform::net::Connect(host_, port_, options_.connectTimeoutMs, nullptr);
}

bool UsbipBackend::Handles(const std::string& path) const {
  return path.size() > prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0;
}

std::unique_ptr<UsbDevice> UsbipBackend::Open(const std::string& path) {
  lastOpenBusy_ = false;
  if (!Handles(path)) return nullptr;
  const std::string busId = path.substr(prefix_.size());
  if (busId.size() >= wire::kBusIdSize) return nullptr;
  auto socket = Connect();
  if (!socket) return nullptr;
  auto request = wire::EncodeImportRequest(busId);
  if (socket->SendAll(request.data(), request.size()) != IoResult::Ok) return nullptr;
  ImportReply reply;
  if (!Receive(*socket, reply, kImportTimeoutMs)) {
    lastOpenBusy_ = reply.Busy();
    return nullptr;
  }
  const wire::DeviceRecord& device = reply.Device();
  if (device.busId != busId) return nullptr;
  auto opened = std::make_unique<UsbipDevice>(path, std::move(*socket), device, options_.unlinkTimeoutMs);
  if (!opened->Initialise()) return nullptr;
  return opened;
}

}  // namespace trx9::usb
