// SPDX-License-Identifier: MIT
// The USB/IP client against the simulator's server, in-process, with a scripted device.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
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

// Runs a real server on the loopback interface with two scripted devices and opens the first one,
// "1-1", through the client. Tests script the device with model_.Expect and then drive device_;
// the server carries the traffic between the two.
class UsbipClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    // The server is asked for port 0, so its real port is known only once Start has succeeded.
    backend_ = std::make_unique<UsbipBackend>("127.0.0.1", server_.Port());
    device_ = backend_->Open(backend_->Prefix() + "1-1");
    ASSERT_NE(device_, nullptr);
  }
  // The client's device is closed before the server stops, and the model's errors are read last. A
  // mismatch that the model noted therefore fails the test even when each client call returned
  // what was expected.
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
  // The size of the buffer is the length asked for. The 0xEE filling makes a byte that was counted
  // as received but never stored show up in the comparison, and cutting the buffer to `received`
  // lets tests compare contents directly.
  UsbStatus Read(size_t length, Bytes& out, uint32_t timeoutMs = 2000) {
    out.assign(length, 0xEE);
    size_t received = 0;
    UsbStatus status = device_->BulkRead(out, received, timeoutMs);
    out.resize(received);
    return status;
  }

  // The order of these members matters. The server holds pointers to the models, and members are
  // destroyed in reverse, so the device goes first, then the backend, the server and the models.
  // The place in the server's list gives the bus id: model_ is "1-1" and other_ is "1-2".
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
  // Same host but another port: a backend claims only paths that begin with its own full prefix,
  // so several servers can be used side by side.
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
  // Bytes 8 and 9 of a device descriptor are the vendor id, low byte first; the shift binds
  // tighter than the OR.
  EXPECT_EQ(d[8] | d[9] << 8, 0x1209);
  // Byte 15 of the device descriptor is the index of the product string.
  ASSERT_EQ(device_->GetDescriptor(3, d[15], 0x0409, 256, d), UsbStatus::Ok);  // product string
  // A string descriptor has a 2-byte header and then UTF-16 text, so the 17 characters take 2 + 2
  // * 17 = 36 bytes and the first letter is at offset 2.
  EXPECT_EQ(d.size(), 2 + 2 * std::string("TRX9 test scanner").size());
  EXPECT_EQ(d[2], 'T');
  EXPECT_EQ(device_->GetDescriptor(3, 9, 0x0409, 256, d), UsbStatus::Stall);
}

// The calls below meet the scripted steps one for one and in order. A short or empty answer is
// still Ok, with the length telling them apart; a stall has a status of its own, and -71 comes
// back as the general Error.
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

// Follows one interrupt read through its states: Idle, Pending after the submission, then Done or
// Failed. Reporting the result ends the request, so the next poll says Idle and a new read may be
// submitted.
TEST_F(UsbipClientTest, InterruptReadStaysPendingUntilTheDeviceAnswers) {
  Bytes data;
  UsbStatus error = UsbStatus::Ok;
  EXPECT_EQ(device_->PollInterruptRead(data, error), InterruptState::Idle);
  ASSERT_EQ(device_->SubmitInterruptRead(8), UsbStatus::Ok);
  EXPECT_EQ(device_->SubmitInterruptRead(8), UsbStatus::Error);  // one at a time
  // Waits until the request has reached the model, which happens on the server's side some time
  // after the submission returns.
  ASSERT_TRUE(model_.WaitHeld(1));
  EXPECT_EQ(device_->PollInterruptRead(data, error), InterruptState::Pending);

  // Bulk traffic goes on while the interrupt read is pending.
  model_.Expect({{Step::In, kBulkIn, {0x00}}});
  Bytes in;
  EXPECT_EQ(Read(1, in), UsbStatus::Ok);

  ASSERT_TRUE(model_.Interrupt({kUrbOk, {0x01, 0x02, 0, 0, 0, 0, 0, 0x08}}));
  InterruptState state;
  // The answer still has to cross the socket, so the first polls may say Pending. The loop has no
  // limit of its own.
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

// A read that runs out of time sends an unlink, and the device may have answered by then. In the
// first row the unlink wins and the read ends as Timeout without data; in the second the data wins
// and must be delivered as Ok, since the device will not send it again.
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
    // The model's list grows over both rows, so the row is judged by the difference. It is one in
    // both, because the unlink is sent whether or not it comes in time.
    const size_t cancelledBefore = model_.Cancelled().size();
    Bytes in;
    EXPECT_EQ(Read(64, in, 50), c.status);
    EXPECT_EQ(in, c.data);
    EXPECT_EQ(model_.Cancelled().size(), cancelledBefore + 1);
    // The second scripted step checks that nothing of the timed-out read is left over: a stray
    // answer would turn up here in place of the single 0x00.
    EXPECT_EQ(Read(64, in), UsbStatus::Ok);
    EXPECT_EQ(in, Bytes{0x00});
  }
}

// Each row takes the device away in a different manner while a bulk read and an interrupt read are
// waiting. Both must end with NoDevice, and so must each kind of call made afterwards.
TEST(UsbipDeviceLossTest, WaitingAndLaterCallsFailWithNoDevice) {
  // The server is declared after the model it points to, so it is destroyed first.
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
         // Here the loss is the answer to a request: the write gets the disconnect status itself,
         // and the held read must fail along with it.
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
    // The read is held by the model, so it cannot finish before goAway runs.
    rig.model.Expect({{Step::In, kBulkIn, {}, kUrbDisconnect, /*held=*/true}});
    ASSERT_EQ(device->SubmitInterruptRead(8), UsbStatus::Ok);
    // No time-out: only the lost connection can end this read.
    auto read = std::async(std::launch::async, [&] {
      Bytes in(64);
      size_t received = 0;
      return device->BulkRead(in, received, 0);
    });
    // The two held requests are the interrupt read and the bulk read. Without this wait the device
    // could vanish before the bulk read was sent, and the test would cover only calls made after
    // the loss.
    ASSERT_TRUE(rig.model.WaitHeld(2));
    c.goAway(rig, *device);
    EXPECT_EQ(read.get(), UsbStatus::NoDevice);

    Bytes data;
    UsbStatus status = UsbStatus::Ok;
    // The submission had succeeded, so the loss is reported through the poll, as Failed with the
    // reason in `status`.
    EXPECT_EQ(device->PollInterruptRead(data, status), InterruptState::Failed);
    EXPECT_EQ(status, UsbStatus::NoDevice);
    size_t written = 0;
    EXPECT_EQ(device->BulkWrite(Bytes{0x00}, written, 1000), UsbStatus::NoDevice);
    EXPECT_EQ(device->GetDescriptor(1, 0, 0, 18, data), UsbStatus::NoDevice);
    EXPECT_EQ(device->SubmitInterruptRead(8), UsbStatus::NoDevice);
    // The server lets go of the device on its own threads; the errors are read once that has
    // happened.
    EXPECT_TRUE(rig.model.WaitDetached(1));
    EXPECT_EQ(rig.model.Errors(), std::vector<std::string>{});
  }
}

// An answer as a server sends it: the header announcing `actualLength` bytes, then `data`
// (which may be shorter or longer than announced).
void SendAnswer(platform::net::Socket& s, uint32_t command, uint32_t seqnum, int32_t status,
                int32_t actualLength, const Bytes& data) {
  trx9::protocol::usbip::UrbHeader ret;
  ret.command = command;
  ret.seqnum = seqnum;
  ret.status = status;
  ret.actualLength = actualLength;
  auto out = trx9::protocol::usbip::EncodeUrbHeader(ret);
  s.SendAll(out.data(), out.size());
  // `data` is sent as it is, whatever length the header announced, which is how the tests below
  // make answers that are cut short.
  if (!data.empty()) s.SendAll(data.data(), data.size());
}

// A server that answers the import and the configuration correctly and hands every other
// request (its header) to `bad`, which answers as it likes; the server goes on while it
// returns true.
class BrokenServer {
 public:
  using Bad = std::function<bool(platform::net::Socket&, const trx9::protocol::usbip::UrbHeader&)>;
  // The listener is bound before the thread starts, so Port() is valid at once and a client may
  // connect before Accept is reached. `bad` is copied into the thread, but whatever it captures by
  // reference must outlive this object.
  explicit BrokenServer(Bad bad) : listener_(*platform::net::Listener::Bind("127.0.0.1", 0, nullptr)) {
    thread_ = std::thread([this, bad] { Serve(bad); });
  }
  // The thread may be waiting in Accept or in a receive without time-out. Close ends the first and
  // Shutdown the second; the join would hang without them.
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
  // Plays the server's part for one connection: it grants the import, then loops over requests
  // until the peer goes away or `bad` returns false.
  void Serve(const Bad& bad) {
    namespace wire = trx9::protocol::usbip;
    auto accepted = listener_.Accept(5000);
    if (!accepted) return;
    {
      std::lock_guard lock(mutex_);
      // The socket is kept in a member, not a local, so that the destructor can reach it while
      // this thread is blocked on it.
      socket_ = std::move(*accepted);
    }
    auto& s = *socket_;
    std::array<uint8_t, wire::kImportRequestSize> request;
    // The request is read only to clear it from the stream. Its contents are not looked at, so any
    // bus id is granted as "1-1".
    if (s.RecvExact(request.data(), request.size(), 5000) != platform::net::IoResult::Ok) return;
    auto header = wire::EncodeOpHeader({wire::kVersion, wire::kOpRepImport, 0});
    wire::DeviceRecord d;
    d.busId = "1-1";
    d.busnum = d.devnum = 1;
    auto record = wire::EncodeDevice(d);
    s.SendAll(header.data(), header.size());
    s.SendAll(record.data(), record.size());
    // One interface with bulk endpoints 0x81 and 0x02, both of 512 bytes. The total in byte 2 is 9
    // + 9 + 7 + 7 = 32.
    const Bytes config{9, 2, 32, 0, 1,    1, 0, 0xC0, 0, 9, 4, 0,    0, 2, 0xFF, 0,
                       0, 0, 7,  5, 0x81, 2, 0, 2,    0, 7, 5, 0x02, 2, 0, 2,    0};
    for (;;) {
      std::array<uint8_t, wire::kUrbHeaderSize> bytes;
      if (s.RecvExact(bytes.data(), bytes.size(), 0) != platform::net::IoResult::Ok) return;
      auto h = *wire::DecodeUrbHeader(bytes);
      // Only control requests on endpoint 0 are answered here. Unlinks and transfers on other
      // endpoints go to `bad`, which has to answer them itself or leave them open.
      if (h.ep != 0 || h.command != wire::kCmdSubmit) {
        if (!bad(s, h)) return;
        continue;
      }
      wire::UrbHeader ret;
      ret.command = wire::kRetSubmit;
      ret.seqnum = h.seqnum;
      Bytes data;
      // Any control read gets the configuration, whichever descriptor was asked for, cut to the
      // requested length: 9 bytes yield the header alone, 255 yield all 32. Other control requests
      // succeed without data.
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

// A client of a BrokenServer with its one device "1-1" open (null when the open failed).
struct BrokenServerClient {
  // `backend` has to stay declared before `device`: it is initialised first, since the device is
  // opened through it, and destroyed last.
  BrokenServerClient(const BrokenServer& server, UsbipBackend::Options options = {})
      : backend("127.0.0.1", server.Port(), options), device(backend.Open(backend.Prefix() + "1-1")) {}
  UsbipBackend backend;
  std::unique_ptr<UsbDevice> device;
};

// Once an answer breaks the protocol, the client can no longer tell where the next header starts,
// so it gives up the connection.
TEST(UsbipBackendTest, ServerThatBreaksTheProtocolLosesTheDevice) {
  namespace wire = trx9::protocol::usbip;
  // Makes a handler that sends one answer and ends the server's loop. The payload is as long as
  // announced, or empty for a negative length, so the fault lies in the header alone: with 65 the
  // read of 64 bytes is exceeded by one.
  auto answer = [](int32_t actualLength, uint32_t seqnumOffset, uint32_t command = wire::kRetSubmit) {
    return [=](platform::net::Socket& s, const wire::UrbHeader& h) {
      SendAnswer(s, command, h.seqnum + seqnumOffset, 0, actualLength,
                 Bytes(static_cast<size_t>(std::max(actualLength, 0)), 0xAA));
      return false;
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
    BrokenServerClient client(server);
    auto& device = client.device;
    ASSERT_NE(device, nullptr);
    Bytes in(64, 0);
    size_t received = 0;
    // With no time-out, only the client's own check of the answer or the end of the connection can
    // finish this read.
    EXPECT_EQ(device->BulkRead(in, received, 0), UsbStatus::NoDevice);
    EXPECT_EQ(received, 0u);
    // The buffer must still be zero: an answer that is refused may not leave any of its 0xAA bytes
    // behind.
    EXPECT_EQ(in, Bytes(64, 0));
  }
}

// The first bulk read gets no answer and its unlink none either; the server speaks of it
// again (`late`) only when the next read arrives, which it then answers with {7}.
TEST(UsbipBackendTest, ReadGivenUpAfterAnUnansweredUnlinkIsForgottenAndItsLateAnswerIgnored) {
  namespace wire = trx9::protocol::usbip;
  using Late = std::function<void(platform::net::Socket&, uint32_t readSeqnum, uint32_t unlinkSeqnum)>;
  auto send = [](platform::net::Socket& s, uint32_t command, uint32_t seqnum, int32_t status,
                 const Bytes& data) {
    SendAnswer(s, command, seqnum, status, static_cast<int32_t>(data.size()), data);
  };
  struct Case {
    const char* name;
    Late late;
  } cases[] = {
      {"never again", [](auto&, uint32_t, uint32_t) {}},
      {"its data after all",
       [&](auto& s, uint32_t read, uint32_t) {
         send(s, wire::kRetSubmit, read, 0, {1, 2, 3});
       }},
      {"a stall after all",
       [&](auto& s, uint32_t read, uint32_t) { send(s, wire::kRetSubmit, read, -32, {}); }},
      {"the unlink's answer",
       [&](auto& s, uint32_t, uint32_t unlink) {
         send(s, wire::kRetUnlink, unlink, -wire::kEconnreset, {});
       }},
      {"the unlink's answer, then the data",
       [&](auto& s, uint32_t read, uint32_t unlink) {
         send(s, wire::kRetUnlink, unlink, 0, {});
         send(s, wire::kRetSubmit, read, 0, {9});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero stands for "no read seen yet". Both are captured by reference and used on the server's
    // thread, so they are declared before the server, whose destructor joins that thread.
    uint32_t readSeqnum = 0, unlinkSeqnum = 0;
    BrokenServer server([&](platform::net::Socket& s, const wire::UrbHeader& h) {
      if (h.command == wire::kCmdUnlink) {
        unlinkSeqnum = h.seqnum;
      } else if (readSeqnum == 0) {
        readSeqnum = h.seqnum;
      } else {
        // The late answer goes out ahead of the proper one on the same connection, so the client
        // must get past it before it can see {7}.
        c.late(s, readSeqnum, unlinkSeqnum);
        send(s, wire::kRetSubmit, h.seqnum, 0, {7});
      }
      return true;
    });
    UsbipBackend::Options options;
    options.unlinkTimeoutMs = 1000;
    BrokenServerClient client(server, options);
    auto& device = client.device;
    ASSERT_NE(device, nullptr);

    // Installed only after the open, so that the manual clock governs just the waits of the read
    // under test.
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    const auto start = clock.Now();
    Bytes in(64, 0);
    size_t received = 0;
    // The read waits 50 ms for its answer and then 1000 ms for that of its unlink, so 1050 ms pass
    // on the clock before it gives up.
    EXPECT_EQ(device->BulkRead(in, received, 50), UsbStatus::Timeout);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(50 + 1000));  // both waits bounded
    // Neither the read nor its unlink may stay registered, or each read given up would leave an
    // entry behind.
    EXPECT_EQ(UsbipRequestsInFlight(*device), 0u);

    // No clock from here: the next answer is awaited for real.
    platform::SetClock(nullptr);
    // The client has to tell a request it gave up from one it never made, which loses the device
    // in the test above. It must also read the late payload off the stream: left there, {1, 2, 3}
    // would be taken for the start of the next header.
    EXPECT_EQ(device->BulkRead(in, received, 0), UsbStatus::Ok);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(received)), Bytes{7});
    EXPECT_EQ(UsbipRequestsInFlight(*device), 0u);
  }
}

// A READ's payload goes straight into the caller's buffer. When it stops half-way and stays
// stopped past the read's time-out and the unlink's, the buffer must not be written once the
// read has returned: the connection ends (the device is lost) rather than the reader going on.
TEST(UsbipBackendTest, APayloadStoppedHalfWayEndsTheConnectionBeforeTheReadReturns) {
  namespace wire = trx9::protocol::usbip;
  BrokenServer server([](platform::net::Socket& s, const wire::UrbHeader& h) {
    if (h.command != wire::kCmdSubmit) return true;  // the unlink: no answer
    // Announces 64 bytes and sends 10, so the client is left in the middle of a payload with 54
    // bytes to come.
    SendAnswer(s, wire::kRetSubmit, h.seqnum, 0, 64, Bytes(10, 0xAA));
    return true;
  });
  UsbipBackend::Options options;
  options.unlinkTimeoutMs = 200;
  BrokenServerClient client(server, options);
  auto& device = client.device;
  ASSERT_NE(device, nullptr);
  Bytes in(64, 0);
  size_t received = 0;
  // The result is NoDevice and not Timeout, because the connection was given up to release the
  // buffer. With nothing more arriving, this takes the 300 ms of the read and then the 200 ms of
  // the unlink.
  EXPECT_EQ(device->BulkRead(in, received, 300), UsbStatus::NoDevice);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(UsbipRequestsInFlight(*device), 0u);
  // The loss is final: a later read fails too instead of picking up the broken stream.
  EXPECT_EQ(device->BulkRead(in, received, 300), UsbStatus::NoDevice);
}

TEST(UsbipBackendTest, EnumerateSkipsRowsNoImportCouldName) {
  namespace wire = trx9::protocol::usbip;
  std::vector<wire::DeviceRecord> rows(3);
  rows[0].busId = "1-1";
  rows[1].busId = "";  // nothing to import
  // The longest id that still leaves room for the terminating NUL. The change to the encoded reply
  // below overwrites that NUL, so the third row's field is filled to its last byte.
  rows[2].busId = std::string(wire::kBusIdSize - 1, '7');
  Bytes reply = wire::EncodeDevlistReply(rows);
  // The encoder keeps the terminating NUL; a server need not.
  reply[wire::kOpHeaderSize + 4 + 2 * wire::kDeviceRecordSize + wire::kPathSize + wire::kBusIdSize - 1] = '7';
  std::optional<platform::net::Socket> server;
  UsbipBackend::Options options;
  // Replaces the TCP connection by a socket pair. The whole reply is queued before the client has
  // asked for anything, so no server thread is needed. The other end lives outside the lambda
  // because it must stay open while the client writes its request and reads the reply.
  options.connect = [&]() -> std::optional<platform::net::Socket> {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    server.emplace(fds[1]);
    server->SendAll(reply.data(), reply.size());
    return platform::net::Socket(fds[0]);
  };
  UsbipBackend backend("127.0.0.1", 3240, options);
  const auto listed = backend.Enumerate(nullptr);
  EXPECT_EQ(listed, std::vector<std::string>{backend.Prefix() + "1-1"});
  // Each listed id must be shorter than the field, so that it fits into an import request together
  // with its NUL.
  for (const std::string& path : listed) EXPECT_LT(path.size() - backend.Prefix().size(), wire::kBusIdSize);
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
  // The server exports a single device, so "1-2" does not exist.
  EXPECT_EQ(backend.Open(backend.Prefix() + "1-2"), nullptr);
  EXPECT_FALSE(backend.LastOpenBusy());  // unknown, not busy
  auto first = backend.Open(backend.Prefix() + "1-1");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(backend.LastOpenBusy());
  // A device belongs to one client at a time. Both refusals return null, and only LastOpenBusy
  // tells this one from an unknown id.
  EXPECT_EQ(backend.Open(backend.Prefix() + "1-1"), nullptr);
  EXPECT_TRUE(backend.LastOpenBusy());  // held by the first client
  first.reset();
  // Closing the client's end does not free the device at once; the server has to notice it first.
  // Without this wait the next open could still find the device busy.
  ASSERT_TRUE(model.WaitDetached(1));
  EXPECT_NE(backend.Open(backend.Prefix() + "1-1"), nullptr);
}

}  // namespace
}  // namespace trx9::usb
