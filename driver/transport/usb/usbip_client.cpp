#include "usbip_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tcp.h"
#include "protocol/usbip_wire.h"

namespace trx9::usb {
namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;
using platform::net::Socket;
using Clock = std::chrono::steady_clock;

// Bounds on what a server may announce; beyond them the reply is taken as garbage.
constexpr uint32_t kMaxListedDevices = 256;
constexpr uint32_t kImportTimeoutMs = 2000;
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr uint16_t kMaxConfigurationLength = 4096;

constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;

UsbStatus StatusFromUrb(int32_t status) {
  if (status == 0) return UsbStatus::Ok;
  if (status == -wire::kEpipe) return UsbStatus::Stall;
  return UsbStatus::Error;
}

// One submitted URB, shared by the caller that waits for it and the reader thread.
struct Request {
  uint32_t seqnum = 0;
  bool in = false;
  size_t length = 0;          // requested bytes; an IN answer may not exceed it
  uint32_t unlinkTarget = 0;  // for CMD_UNLINK: the seqnum it cancels
  bool done = false;
  int32_t status = 0;
  size_t actual = 0;
  std::vector<uint8_t> data;  // IN payload
};

// An imported device. Thread-safe as the UsbDevice contract asks: one bulk caller and one
// interrupt poller at a time; a reader thread delivers every answer.
class UsbipDevice : public UsbDevice {
 public:
  UsbipDevice(std::string path, Socket socket, const wire::DeviceRecord& record, uint32_t unlinkTimeoutMs)
      : path_(std::move(path)),
        socket_(std::move(socket)),
        ids_{record.idVendor, record.idProduct},
        devid_(record.busnum << 16 | (record.devnum & 0xFFFF)),
        unlinkTimeoutMs_(unlinkTimeoutMs) {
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
    auto request = Submit(*bulkIn_, data.size(), {}, {});
    if (!request) return UsbStatus::NoDevice;
    UsbStatus status = Wait(request, timeoutMs);
    if (status == UsbStatus::Ok) {
      received = request->data.size();
      std::copy(request->data.begin(), request->data.end(), data.begin());
    }
    return status;
  }

  UsbStatus SubmitInterruptRead(size_t length) override {
    if (!interruptIn_) return UsbStatus::Error;
    {
      std::lock_guard lock(mutex_);
      if (dead_) return UsbStatus::NoDevice;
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
      if (!dead_) return InterruptState::Pending;
      interrupt_.reset();
      error = UsbStatus::NoDevice;
      return InterruptState::Failed;
    }
    auto request = std::move(interrupt_);
    error = StatusFromUrb(request->status);
    if (error != UsbStatus::Ok) return InterruptState::Failed;
    data = std::move(request->data);
    return InterruptState::Done;
  }

 private:
  // Sends one CMD_SUBMIT; null when the connection is gone.
  std::shared_ptr<Request> Submit(const Endpoint& endpoint, size_t length, std::span<const uint8_t> out,
                                  std::optional<wire::SetupPacket> setup) {
    auto request = std::make_shared<Request>();
    request->in = endpoint.address & 0x80;
    request->length = length;
    wire::UrbHeader h;
    h.command = wire::kCmdSubmit;
    h.devid = devid_;
    h.direction = request->in ? wire::kDirIn : wire::kDirOut;
    h.ep = endpoint.address & 0x0F;
    h.transferBufferLength = static_cast<int32_t>(length);
    h.numberOfPackets = wire::kNoIsoPackets;
    h.interval = endpoint.interval;
    if (setup) h.setup = wire::EncodeSetup(*setup);
    {
      std::lock_guard lock(mutex_);
      if (dead_) return nullptr;
      request->seqnum = h.seqnum = nextSeqnum_++;
      waiting_[h.seqnum] = request;
    }
    if (!Send(h, out)) return nullptr;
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
    if (status == UsbStatus::Ok && in) *in = request->data;
    return status;
  }

  // Waits for a submitted URB. On time-out the URB is unlinked; when the server answers
  // that it had already completed, its answer is used, so no data is lost.
  UsbStatus Wait(const std::shared_ptr<Request>& request, uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto finished = [&] { return request->done || dead_; };
    if (timeoutMs == 0)
      cv_.wait(lock, finished);
    else
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished);
    if (request->done) return StatusFromUrb(request->status);
    if (dead_) return UsbStatus::NoDevice;

    auto unlink = std::make_shared<Request>();
    unlink->unlinkTarget = request->seqnum;
    wire::UrbHeader h;
    h.command = wire::kCmdUnlink;
    h.devid = devid_;
    h.unlinkSeqnum = request->seqnum;
    unlink->seqnum = h.seqnum = nextSeqnum_++;
    unlinks_[h.seqnum] = unlink;
    lock.unlock();
    Send(h, {});
    lock.lock();
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlinkTimeoutMs_);
    // RET_UNLINK 0 means the URB completed first: its RET_SUBMIT is on the way.
    cv_.wait_until(lock, deadline,
                   [&] { return request->done || dead_ || (unlink->done && unlink->status != 0); });
    unlinks_.erase(unlink->seqnum);
    if (request->done) return StatusFromUrb(request->status);
    if (dead_) return UsbStatus::NoDevice;
    return UsbStatus::Timeout;
  }

  // The only reader of the socket. Any protocol violation ends the connection: the device
  // cannot be trusted to stay in step after it.
  void ReadLoop() {
    for (;;) {
      std::array<uint8_t, wire::kUrbHeaderSize> bytes;
      if (socket_.RecvExact(bytes.data(), bytes.size(), 0) != IoResult::Ok) break;
      auto header = wire::DecodeUrbHeader(bytes);
      if (!header) break;
      if (header->command == wire::kRetSubmit) {
        if (!ReceiveSubmitAnswer(*header)) break;
      } else if (header->command == wire::kRetUnlink) {
        std::lock_guard lock(mutex_);
        auto it = unlinks_.find(header->seqnum);
        if (it == unlinks_.end()) continue;  // the waiter gave up already
        it->second->status = header->status;
        it->second->done = true;
        // A cancelled URB gets no RET_SUBMIT.
        if (header->status != 0) waiting_.erase(it->second->unlinkTarget);
        cv_.notify_all();
      } else {
        break;
      }
    }
    socket_.Shutdown();
    std::lock_guard lock(mutex_);
    dead_ = true;
    waiting_.clear();
    cv_.notify_all();
  }

  bool ReceiveSubmitAnswer(const wire::UrbHeader& h) {
    std::shared_ptr<Request> request;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(h.seqnum);
      if (it == waiting_.end()) return false;  // its payload size is unknown: cannot resync
      request = it->second;
    }
    if (wire::HasIsoPackets(h) || h.actualLength < 0) return false;
    const auto actual = static_cast<size_t>(h.actualLength);
    std::vector<uint8_t> data;
    if (request->in) {
      if (actual > request->length) return false;
      data.resize(actual);
      if (actual > 0 && socket_.RecvExact(data.data(), actual, 0) != IoResult::Ok) return false;
    }
    std::lock_guard lock(mutex_);
    waiting_.erase(h.seqnum);
    request->status = h.status;
    request->actual = std::min(actual, request->length);
    request->data = std::move(data);
    request->done = true;
    cv_.notify_all();
    return true;
  }

  const std::string path_;
  Socket socket_;
  const DeviceIds ids_;
  const uint32_t devid_;
  const uint32_t unlinkTimeoutMs_;
  std::vector<Endpoint> endpoints_;
  std::optional<Endpoint> bulkIn_, bulkOut_, interruptIn_;

  std::mutex writeMutex_;  // whole messages on the socket

  std::mutex mutex_;  // guards everything below and every Request's result fields
  std::condition_variable cv_;
  uint32_t nextSeqnum_ = 1;
  std::map<uint32_t, std::shared_ptr<Request>> waiting_;  // submitted, no RET_SUBMIT yet
  std::map<uint32_t, std::shared_ptr<Request>> unlinks_;  // CMD_UNLINK seqnum -> its waiter
  std::shared_ptr<Request> interrupt_;
  bool dead_ = false;

  std::thread reader_;  // last: starts once everything above exists
};

bool ReceiveOpHeader(Socket& socket, uint16_t code, uint32_t timeoutMs, uint32_t& status) {
  std::array<uint8_t, wire::kOpHeaderSize> bytes;
  if (socket.RecvExact(bytes.data(), bytes.size(), timeoutMs) != IoResult::Ok) return false;
  wire::OpHeader header = wire::DecodeOpHeader(bytes);
  status = header.status;
  return header.version == wire::kVersion && header.code == code;
}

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

UsbipBackend::UsbipBackend(std::string host, uint16_t port)
    : UsbipBackend(std::move(host), port, Options{}) {}

UsbipBackend::UsbipBackend(std::string host, uint16_t port, Options options)
    : host_(std::move(host)), port_(port), options_(options) {
  const bool v6 = host_.find(':') != std::string::npos;
  prefix_ = "usbip:" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

std::vector<std::string> UsbipBackend::Enumerate(const std::function<bool(DeviceIds)>& wanted) {
  std::vector<std::string> paths;
  auto socket = platform::net::Connect(host_, port_, options_.connectTimeoutMs, nullptr);
  if (!socket) return paths;
  auto request = wire::EncodeOpHeader({wire::kVersion, wire::kOpReqDevlist, wire::kStatusOk});
  if (socket->SendAll(request.data(), request.size()) != IoResult::Ok) return paths;
  uint32_t status = 0;
  if (!ReceiveOpHeader(*socket, wire::kOpRepDevlist, options_.replyTimeoutMs, status) ||
      status != wire::kStatusOk)
    return paths;
  uint8_t countBytes[4];
  if (socket->RecvExact(countBytes, 4, options_.replyTimeoutMs) != IoResult::Ok) return paths;
  const uint32_t count =
      static_cast<uint32_t>(countBytes[0]) << 24 | countBytes[1] << 16 | countBytes[2] << 8 | countBytes[3];
  if (count > kMaxListedDevices) return paths;
  std::vector<std::string> found;
  for (uint32_t i = 0; i < count; ++i) {
    std::array<uint8_t, wire::kDeviceRecordSize> record;
    if (socket->RecvExact(record.data(), record.size(), options_.replyTimeoutMs) != IoResult::Ok)
      return paths;
    wire::DeviceRecord device = wire::DecodeDevice(record);
    std::vector<uint8_t> interfaces(device.bNumInterfaces * wire::kInterfaceRecordSize);
    if (!interfaces.empty() &&
        socket->RecvExact(interfaces.data(), interfaces.size(), options_.replyTimeoutMs) != IoResult::Ok)
      return paths;
    if (device.busId.empty()) continue;
    if (!wanted || wanted(DeviceIds{device.idVendor, device.idProduct}))
      found.push_back(prefix_ + device.busId);
  }
  return found;
}

bool UsbipBackend::Handles(const std::string& path) const {
  return path.size() > prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0;
}

std::unique_ptr<UsbDevice> UsbipBackend::Open(const std::string& path) {
  if (!Handles(path)) return nullptr;
  const std::string busId = path.substr(prefix_.size());
  if (busId.size() >= wire::kBusIdSize) return nullptr;
  auto socket = platform::net::Connect(host_, port_, options_.connectTimeoutMs, nullptr);
  if (!socket) return nullptr;
  auto request = wire::EncodeImportRequest(busId);
  if (socket->SendAll(request.data(), request.size()) != IoResult::Ok) return nullptr;
  uint32_t status = 0;
  if (!ReceiveOpHeader(*socket, wire::kOpRepImport, kImportTimeoutMs, status) || status != wire::kStatusOk)
    return nullptr;
  std::array<uint8_t, wire::kDeviceRecordSize> record;
  if (socket->RecvExact(record.data(), record.size(), kImportTimeoutMs) != IoResult::Ok) return nullptr;
  wire::DeviceRecord device = wire::DecodeDevice(record);
  if (device.busId != busId) return nullptr;
  auto opened = std::make_unique<UsbipDevice>(path, std::move(*socket), device, options_.unlinkTimeoutMs);
  if (!opened->Initialise()) return nullptr;
  return opened;
}

}  // namespace trx9::usb
