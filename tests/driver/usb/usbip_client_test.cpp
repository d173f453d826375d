// The USB/IP client against the simulator's server, in-process, with a scripted device.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/tcp.h"
#include "protocol/usbip_wire.h"
#include "scripted_model.h"
#include "transport/usb/usbip_client.h"
#include "usbip_server.h"

namespace trx9::usb {
namespace {

using sim::kUrbDisconnect;
using sim::kUrbOk;
using sim::kUrbStall;
using sim::testing::kBulkIn;
using sim::testing::kBulkOut;
using sim::testing::ScriptedModel;
using sim::testing::Step;

using Bytes = std::vector<uint8_t>;

class UsbipClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    backend_ = std::make_unique<UsbipBackend>("127.0.0.1", server_.Port());
    device_ = backend_->Open(backend_->Prefix() + "1-1");
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    device_.reset();
    server_.Stop();
    EXPECT_EQ(model_.Errors(), std::vector<std::string>{});
  }

  UsbStatus Write(const Bytes& data) {
    size_t written = 0;
    UsbStatus status = device_->BulkWrite(data, written, 2000);
    if (status == UsbStatus::Ok) {
      EXPECT_EQ(written, data.size());
    }
    return status;
  }
  UsbStatus Read(size_t length, Bytes& out, uint32_t timeoutMs = 2000) {
    out.assign(length, 0xEE);
    size_t received = 0;
    UsbStatus status = device_->BulkRead(out, received, timeoutMs);
    out.resize(received);
    return status;
  }

  ScriptedModel model_;
  ScriptedModel other_{sim::testing::ScannerDescription(0x0009)};
  sim::UsbipServer server_{{"127.0.0.1", 0}, {&model_, &other_}};
  std::unique_ptr<UsbipBackend> backend_;
  std::unique_ptr<UsbDevice> device_;
};

TEST_F(UsbipClientTest, EnumerateListsExportedDevicesFilteredByIds) {
  const std::string p = backend_->Prefix();
  EXPECT_EQ(p, "usbip:127.0.0.1:" + std::to_string(server_.Port()) + "/");
  struct Case {
    std::function<bool(DeviceIds)> wanted;
    std::vector<std::string> paths;
  } cases[] = {
      {nullptr, {p + "1-1", p + "1-2"}},
      {[](DeviceIds id) { return id.vendorId == 0x1209 && id.productId == 0x0009; }, {p + "1-2"}},
      {[](DeviceIds id) { return id.vendorId == 0x04B8; }, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(backend_->Enumerate(c.wanted), c.paths);
  EXPECT_TRUE(backend_->Handles(p + "1-2"));
  EXPECT_FALSE(backend_->Handles("usbip:127.0.0.1:1/1-1"));
}

TEST_F(UsbipClientTest, OpenReadsIdsEndpointsAndDescriptors) {
  EXPECT_EQ(device_->Ids().vendorId, 0x1209);
  EXPECT_EQ(device_->Ids().productId, 0x0007);
  auto endpoints = device_->Endpoints();
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].address, 0x81);
  EXPECT_EQ(endpoints[0].type, EndpointType::Bulk);
  EXPECT_EQ(endpoints[0].maxPacketSize, 512);
  EXPECT_EQ(endpoints[1].address, 0x02);
  EXPECT_EQ(endpoints[2].address, 0x83);
  EXPECT_EQ(endpoints[2].type, EndpointType::Interrupt);
  EXPECT_EQ(endpoints[2].maxPacketSize, 8);
  EXPECT_EQ(endpoints[2].interval, 16);

  Bytes d;
  ASSERT_EQ(device_->GetDescriptor(1, 0, 0, 18, d), UsbStatus::Ok);
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[8] | d[9] << 8, 0x1209);
  ASSERT_EQ(device_->GetDescriptor(3, d[15], 0x0409, 256, d), UsbStatus::Ok);  // product string
  EXPECT_EQ(d.size(), 2 + 2 * std::string("TRX9 test scanner").size());
  EXPECT_EQ(d[2], 'T');
  EXPECT_EQ(device_->GetDescriptor(3, 9, 0x0409, 256, d), UsbStatus::Stall);
}

TEST_F(UsbipClientTest, BulkTransfersCarryTheTranscript) {
  const Bytes command{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0};
  const Bytes inquiry(96, 0x5A);
  model_.Expect({
      {Step::Out, kBulkOut, command},
      {Step::In, kBulkIn, inquiry},
      {Step::In, kBulkIn, {0x00}},  // short read: the status byte only
      {Step::In, kBulkIn, {}},      // zero-length packet
      {Step::Out, kBulkOut, command, kUrbStall},
      {Step::In, kBulkIn, {}, kUrbStall},
      {Step::In, kBulkIn, {}, -71},  // -EPROTO
  });
  Bytes in;
  EXPECT_EQ(Write(command), UsbStatus::Ok);
  EXPECT_EQ(Read(96, in), UsbStatus::Ok);
  EXPECT_EQ(in, inquiry);
  EXPECT_EQ(Read(512, in), UsbStatus::Ok);
  EXPECT_EQ(in, Bytes{0x00});
  EXPECT_EQ(Read(512, in), UsbStatus::Ok);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(Write(command), UsbStatus::Stall);
  EXPECT_EQ(Read(64, in), UsbStatus::Stall);
  EXPECT_EQ(Read(64, in), UsbStatus::Error);
}

TEST_F(UsbipClientTest, InterruptReadStaysPendingUntilTheDeviceAnswers) {
  Bytes data;
  UsbStatus error = UsbStatus::Ok;
  EXPECT_EQ(device_->PollInterruptRead(data, error), InterruptState::Idle);
  ASSERT_EQ(device_->SubmitInterruptRead(8), UsbStatus::Ok);
  EXPECT_EQ(device_->SubmitInterruptRead(8), UsbStatus::Error);  // one at a time
  ASSERT_TRUE(model_.WaitHeld(1));
  EXPECT_EQ(device_->PollInterruptRead(data, error), InterruptState::Pending);

  // Bulk traffic goes on while the interrupt read is pending.
  model_.Expect({{Step::In, kBulkIn, {0x00}}});
  Bytes in;
  EXPECT_EQ(Read(1, in), UsbStatus::Ok);

  ASSERT_TRUE(model_.Interrupt({kUrbOk, {0x01, 0x02, 0, 0, 0, 0, 0, 0x08}}));
  InterruptState state;
  while ((state = device_->PollInterruptRead(data, error)) == InterruptState::Pending)
    std::this_thread::yield();
  EXPECT_EQ(state, InterruptState::Done);
  EXPECT_EQ(data, (Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0x08}));
  EXPECT_EQ(device_->PollInterruptRead(data, error), InterruptState::Idle);

  ASSERT_EQ(device_->SubmitInterruptRead(8), UsbStatus::Ok);
  ASSERT_TRUE(model_.WaitHeld(1));
  ASSERT_TRUE(model_.Interrupt({kUrbStall, {}}));
  while ((state = device_->PollInterruptRead(data, error)) == InterruptState::Pending)
    std::this_thread::yield();
  EXPECT_EQ(state, InterruptState::Failed);
  EXPECT_EQ(error, UsbStatus::Stall);
}

TEST_F(UsbipClientTest, TimedOutReadIsUnlinkedAndTheConnectionStaysInStep) {
  struct Case {
    const char* name;
    bool cancellable;
    UsbStatus status;
    Bytes data;  // what the timed-out read delivers
  } cases[] = {
      {"cancelled in time", true, UsbStatus::Timeout, {}},
      {"answered before the unlink", false, UsbStatus::Ok, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.Expect(
        {{Step::In, kBulkIn, {1, 2, 3}, kUrbOk, /*held=*/true, c.cancellable}, {Step::In, kBulkIn, {0x00}}});
    const size_t cancelledBefore = model_.Cancelled().size();
    Bytes in;
    EXPECT_EQ(Read(64, in, 50), c.status);
    EXPECT_EQ(in, c.data);
    EXPECT_EQ(model_.Cancelled().size(), cancelledBefore + 1);
    EXPECT_EQ(Read(64, in), UsbStatus::Ok);
    EXPECT_EQ(in, Bytes{0x00});
  }
}

TEST(UsbipDeviceLossTest, WaitingAndLaterCallsFailWithNoDevice) {
  struct Rig {
    ScriptedModel model;
    sim::UsbipServer server{{"127.0.0.1", 0}, {&model}};
  };
  struct Case {
    const char* name;
    std::function<void(Rig&, UsbDevice&)> goAway;
  } cases[] = {
      {"server stopped", [](Rig& r, UsbDevice&) { r.server.Stop(); }},
      {"connections dropped", [](Rig& r, UsbDevice&) { r.server.DropConnections(); }},
      {"device unplugged mid-read", [](Rig& r, UsbDevice&) { r.model.Release(); }},
      {"device unplugged on a write",
       [](Rig& r, UsbDevice& device) {
         r.model.Expect({{Step::Out, kBulkOut, {0x00}, kUrbDisconnect}});
         size_t written = 0;
         EXPECT_EQ(device.BulkWrite(Bytes{0x00}, written, 0), UsbStatus::NoDevice);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string error;
    ASSERT_TRUE(rig.server.Start(&error)) << error;
    UsbipBackend backend("127.0.0.1", rig.server.Port());
    auto device = backend.Open(backend.Prefix() + "1-1");
    ASSERT_NE(device, nullptr);
    rig.model.Expect({{Step::In, kBulkIn, {}, kUrbDisconnect, /*held=*/true}});
    ASSERT_EQ(device->SubmitInterruptRead(8), UsbStatus::Ok);
    // No time-out: only the lost connection can end this read.
    auto read = std::async(std::launch::async, [&] {
      Bytes in(64);
      size_t received = 0;
      return device->BulkRead(in, received, 0);
    });
    ASSERT_TRUE(rig.model.WaitHeld(2));
    c.goAway(rig, *device);
    EXPECT_EQ(read.get(), UsbStatus::NoDevice);

    Bytes data;
    UsbStatus status = UsbStatus::Ok;
    EXPECT_EQ(device->PollInterruptRead(data, status), InterruptState::Failed);
    EXPECT_EQ(status, UsbStatus::NoDevice);
    size_t written = 0;
    EXPECT_EQ(device->BulkWrite(Bytes{0x00}, written, 1000), UsbStatus::NoDevice);
    EXPECT_EQ(device->GetDescriptor(1, 0, 0, 18, data), UsbStatus::NoDevice);
    EXPECT_EQ(device->SubmitInterruptRead(8), UsbStatus::NoDevice);
    EXPECT_TRUE(rig.model.WaitDetached(1));
    EXPECT_EQ(rig.model.Errors(), std::vector<std::string>{});
  }
}

// A server that answers the import and the configuration correctly, then breaks the
// protocol on the first bulk read with `bad` (given the request's header).
class BrokenServer {
 public:
  using Bad = std::function<void(platform::net::Socket&, const trx9::protocol::usbip::UrbHeader&)>;
  explicit BrokenServer(Bad bad) : listener_(*platform::net::Listener::Bind("127.0.0.1", 0, nullptr)) {
    thread_ = std::thread([this, bad] { Serve(bad); });
  }
  ~BrokenServer() {
    listener_.Close();
    {
      std::lock_guard lock(mutex_);
      if (socket_) socket_->Shutdown();
    }
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }

 private:
  void Serve(const Bad& bad) {
    namespace wire = trx9::protocol::usbip;
    auto accepted = listener_.Accept(5000);
    if (!accepted) return;
    {
      std::lock_guard lock(mutex_);
      socket_ = std::move(*accepted);
    }
    auto& s = *socket_;
    std::array<uint8_t, wire::kImportRequestSize> request;
    if (s.RecvExact(request.data(), request.size(), 5000) != platform::net::IoResult::Ok) return;
    auto header = wire::EncodeOpHeader({wire::kVersion, wire::kOpRepImport, 0});
    wire::DeviceRecord d;
    d.busId = "1-1";
    d.busnum = d.devnum = 1;
    auto record = wire::EncodeDevice(d);
    s.SendAll(header.data(), header.size());
    s.SendAll(record.data(), record.size());
    const Bytes config{9, 2, 32, 0, 1,    1, 0, 0xC0, 0, 9, 4, 0,    0, 2, 0xFF, 0,
                       0, 0, 7,  5, 0x81, 2, 0, 2,    0, 7, 5, 0x02, 2, 0, 2,    0};
    for (;;) {
      std::array<uint8_t, wire::kUrbHeaderSize> bytes;
      if (s.RecvExact(bytes.data(), bytes.size(), 0) != platform::net::IoResult::Ok) return;
      auto h = *wire::DecodeUrbHeader(bytes);
      if (h.ep != 0) return bad(s, h);
      wire::UrbHeader ret;
      ret.command = wire::kRetSubmit;
      ret.seqnum = h.seqnum;
      Bytes data;
      if (h.direction == wire::kDirIn)
        data.assign(config.begin(), config.begin() + std::min<size_t>(config.size(), h.transferBufferLength));
      ret.actualLength = static_cast<int32_t>(data.size());
      auto out = wire::EncodeUrbHeader(ret);
      s.SendAll(out.data(), out.size());
      if (!data.empty()) s.SendAll(data.data(), data.size());
    }
  }

  platform::net::Listener listener_;
  std::mutex mutex_;  // guards socket_ being set against the destructor's shutdown
  std::optional<platform::net::Socket> socket_;
  std::thread thread_;
};

TEST(UsbipBackendTest, ServerThatBreaksTheProtocolLosesTheDevice) {
  namespace wire = trx9::protocol::usbip;
  auto answer = [](int32_t actualLength, uint32_t seqnumOffset, uint32_t command = wire::kRetSubmit) {
    return [=](platform::net::Socket& s, const wire::UrbHeader& h) {
      wire::UrbHeader ret;
      ret.command = command;
      ret.seqnum = h.seqnum + seqnumOffset;
      ret.actualLength = actualLength;
      auto out = wire::EncodeUrbHeader(ret);
      s.SendAll(out.data(), out.size());
      Bytes data(static_cast<size_t>(std::max(actualLength, 0)), 0xAA);
      s.SendAll(data.data(), data.size());
    };
  };
  struct Case {
    const char* name;
    BrokenServer::Bad bad;
  } cases[] = {
      {"more data than asked for", answer(65, 0)},
      {"negative length", answer(-1, 0)},
      {"answer to a request never made", answer(1, 100)},
      {"command only a client sends", answer(0, 0, wire::kCmdSubmit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenServer server(c.bad);
    UsbipBackend backend("127.0.0.1", server.Port());
    auto device = backend.Open(backend.Prefix() + "1-1");
    ASSERT_NE(device, nullptr);
    Bytes in(64, 0);
    size_t received = 0;
    EXPECT_EQ(device->BulkRead(in, received, 0), UsbStatus::NoDevice);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(in, Bytes(64, 0));
  }
}

TEST(UsbipBackendTest, UnreachableServerListsAndOpensNothing) {
  // A port nobody listens on: bind one, learn its number, close it.
  uint16_t port;
  {
    auto listener = platform::net::Listener::Bind("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(listener);
    port = listener->Port();
  }
  UsbipBackend backend("127.0.0.1", port);
  EXPECT_TRUE(backend.Enumerate(nullptr).empty());
  EXPECT_EQ(backend.Open(backend.Prefix() + "1-1"), nullptr);
}

TEST(UsbipBackendTest, OpenRefusesUnknownAndBusyDevices) {
  ScriptedModel model;
  sim::UsbipServer server({"127.0.0.1", 0}, {&model});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  UsbipBackend backend("127.0.0.1", server.Port());
  EXPECT_EQ(backend.Open(backend.Prefix() + "1-2"), nullptr);
  auto first = backend.Open(backend.Prefix() + "1-1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(backend.Open(backend.Prefix() + "1-1"), nullptr);
  first.reset();
  ASSERT_TRUE(model.WaitDetached(1));
  EXPECT_NE(backend.Open(backend.Prefix() + "1-1"), nullptr);
}

}  // namespace
}  // namespace trx9::usb
