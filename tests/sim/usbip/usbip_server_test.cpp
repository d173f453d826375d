// SPDX-License-Identifier: MIT
// The simulator's USB/IP server on the wire, seen by a raw client and by the real usbip tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/tcp.h"
#include "protocol/usbip_wire.h"
#include "scripted_model.h"
#include "usbip_server.h"

namespace trx9::sim {
namespace {

namespace wire = trx9::protocol::usbip;
using platform::net::IoResult;
using platform::net::Socket;
using testing::kBulkIn;
using testing::ScannerDescription;
using testing::ScriptedModel;
using testing::Step;
using Bytes = std::vector<uint8_t>;

// Starts from ScannerDescription and changes what the device list must tell apart: product 0x0009
// instead of 0x0007, speed 2 instead of 3, release 0x0203 instead of 0x0100. The endpoints keep
// their 512-byte bulk packets, so no test here may take 64 from this device.
DeviceDescription FullSpeedDescription() {
  DeviceDescription d = ScannerDescription(0x0009);
  d.speed = 2;
  d.bcdDevice = 0x0203;
  return d;
}

// Gives each test its own server on a free port with two scripted models behind it. A test
// connects, imports a bus id, then exchanges URB headers on that same socket; importing has to
// come first, because it ties the connection to a model. Model callbacks run on server threads, so
// tests use WaitHeld and WaitDetached to line up with them.
class UsbipServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }

  // Returns a value, so it can't use ASSERT: a failed connect is recorded and an empty Socket
  // handed back, on which the caller's next step fails.
  Socket Connect() {
    auto socket = platform::net::Connect("127.0.0.1", server_.Port(), 1000, nullptr);
    EXPECT_TRUE(socket);
    return socket ? std::move(*socket) : Socket();
  }

  // OP_REQ_IMPORT; the reply's status, and the record when there is one.
  uint32_t Import(Socket& socket, const std::string& busId, wire::DeviceRecord* record = nullptr) {
    auto request = wire::EncodeImportRequest(busId);
    EXPECT_EQ(socket.SendAll(request.data(), request.size()), IoResult::Ok);
    std::array<uint8_t, wire::kOpHeaderSize> header;
    EXPECT_EQ(socket.RecvExact(header.data(), header.size(), 2000), IoResult::Ok);
    wire::OpHeader op = wire::DecodeOpHeader(header);
    EXPECT_EQ(op.version, wire::kVersion);
    EXPECT_EQ(op.code, wire::kOpRepImport);
    // The device record follows the header only on success. It is read even when the caller
    // doesn't want it, since its bytes would otherwise be taken for the first URB answer.
    if (op.status == wire::kStatusOk) {
      std::array<uint8_t, wire::kDeviceRecordSize> bytes;
      EXPECT_EQ(socket.RecvExact(bytes.data(), bytes.size(), 2000), IoResult::Ok);
      if (record) *record = wire::DecodeDevice(bytes);
    }
    return op.status;
  }

  // An ASSERT failing in here ends this helper, not the test that called it.
  void Send(Socket& socket, const wire::UrbHeader& h, const Bytes& payload = {}) {
    auto bytes = wire::EncodeUrbHeader(h);
    ASSERT_EQ(socket.SendAll(bytes.data(), bytes.size()), IoResult::Ok);
    if (!payload.empty()) {
      ASSERT_EQ(socket.SendAll(payload.data(), payload.size()), IoResult::Ok);
    }
  }

  // Reads one answer; with `data`, also the actual_length bytes after it.
  std::optional<wire::UrbHeader> Receive(Socket& socket, Bytes* data = nullptr) {
    // An empty result stands for a closed connection, a timeout and an undecodable header alike.
    // Pass `data` for an answer that carries bytes; left unread, they would be parsed as the next
    // header.
    std::array<uint8_t, wire::kUrbHeaderSize> bytes;
    if (socket.RecvExact(bytes.data(), bytes.size(), 2000) != IoResult::Ok) return std::nullopt;
    auto h = wire::DecodeUrbHeader(bytes);
    if (h && data) {
      // A negative actual_length is clamped to 0 before the cast; -1 would otherwise become the
      // largest size_t and the resize would throw.
      data->resize(static_cast<size_t>(std::max(h->actualLength, 0)));
      if (!data->empty() && socket.RecvExact(data->data(), data->size(), 2000) != IoResult::Ok)
        return std::nullopt;
    }
    return h;
  }

  // `ep` is the bare endpoint number and the direction travels separately: endpoint address 0x81
  // is ep 1 with kDirIn, 0x02 is ep 2 with kDirOut.
  static wire::UrbHeader Submit(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t length,
                                wire::SetupPacket setup = {}) {
    wire::UrbHeader h;
    h.command = wire::kCmdSubmit;
    h.seqnum = seqnum;
    // Bus number in the high half, device number in the low half: bus 1, device 1 gives
    // 0x00010001, the device exported as 1-1.
    h.devid = 1 << 16 | 1;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.numberOfPackets = wire::kNoIsoPackets;
    h.setup = wire::EncodeSetup(setup);
    return h;
  }

  // Members are destroyed in reverse order, so the server goes before the models it has pointers
  // to; keep server_ last. The order of its list sets the bus ids: model_ is 1-1, fullSpeed_ is
  // 1-2.
  ScriptedModel model_;
  ScriptedModel fullSpeed_{FullSpeedDescription()};
  UsbipServer server_{{"127.0.0.1", 0}, {&model_, &fullSpeed_}};
};

TEST_F(UsbipServerTest, DevlistDescribesEveryExportedDevice) {
  Socket socket = Connect();
  auto request = wire::EncodeOpHeader({wire::kVersion, wire::kOpReqDevlist, 0});
  ASSERT_EQ(socket.SendAll(request.data(), request.size()), IoResult::Ok);
  // Header, a four-byte device count, then a device record and one interface record for each
  // device: 8 + 4 + 2 * (312 + 4) = 644 bytes. A model with a second interface would need more.
  Bytes reply(wire::kOpHeaderSize + 4 + 2 * (wire::kDeviceRecordSize + wire::kInterfaceRecordSize));
  ASSERT_EQ(socket.RecvExact(reply.data(), reply.size(), 2000), IoResult::Ok);
  uint8_t extra;
  EXPECT_EQ(socket.RecvExact(&extra, 1, 2000), IoResult::Closed);  // one reply, then the server hangs up

  wire::OpHeader op = wire::DecodeOpHeader(std::span<const uint8_t, 8>(reply.data(), 8));
  EXPECT_EQ(op.version, 0x0111);
  EXPECT_EQ(op.code, wire::kOpRepDevlist);
  EXPECT_EQ(op.status, 0u);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), (Bytes{0, 0, 0, 2}));
  // Starts behind the 8-byte header and the 4-byte count, then moves on by one device record and
  // one interface record per turn.
  const uint8_t* p = reply.data() + 12;
  for (uint32_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    auto d =
        wire::DecodeDevice(std::span<const uint8_t, wire::kDeviceRecordSize>(p, wire::kDeviceRecordSize));
    EXPECT_EQ(d.path, "/sys/devices/platform/trx9-sim/usb1/1-" + std::to_string(n));
    EXPECT_EQ(d.busId, "1-" + std::to_string(n));
    EXPECT_EQ(d.busnum, 1u);
    EXPECT_EQ(d.devnum, n);
    // Speeds use the Linux numbering: 3 is high speed, 2 is full speed.
    EXPECT_EQ(d.speed, n == 1 ? 3u : 2u);
    EXPECT_EQ(d.idVendor, 0x1209);
    EXPECT_EQ(d.idProduct, n == 1 ? 0x0007 : 0x0009);
    EXPECT_EQ(d.bcdDevice, n == 1 ? 0x0100 : 0x0203);
    EXPECT_EQ(d.bConfigurationValue, 1);
    EXPECT_EQ(d.bNumConfigurations, 1);
    EXPECT_EQ(d.bNumInterfaces, 1);
    p += wire::kDeviceRecordSize;
    // Class 0xFF (vendor specific), subclass 0, protocol 0 and a padding byte.
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0xFF, 0, 0, 0}));
    p += wire::kInterfaceRecordSize;
  }
}

// Runs a program with arguments (no shell) and returns its standard output.
std::string RunProgram(const std::vector<std::string>& args, int& exitCode) {
  // Built before fork: the child of a threaded process may not allocate.
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which the caller keeps alive throughout the
  // call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // exitCode is left untouched on this path, so callers should set it to a failure value first.
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; 127 is the shell's code for a command that can't be found.
    _exit(127);
  }
  // While the parent holds its own write end, read() would not see end of file and the loop below
  // would hang. The output is drained before waitpid because a child blocked on a full pipe can't
  // exit.
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and reports -1.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST_F(UsbipServerTest, UsbipToolListsTheDevices) {
  const std::string tool = "/usr/sbin/usbip";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  int exitCode = -1;
  std::string out =
      RunProgram({tool, "--tcp-port", std::to_string(server_.Port()), "list", "-r", "127.0.0.1"}, exitCode);
  EXPECT_EQ(exitCode, 0);
  for (const char* expected : {"1-1:", "(1209:0007)", "1-2:", "(1209:0009)",
                               "/sys/devices/platform/trx9-sim/usb1/1-2", "(ff/00/00)"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " not in:\n" << out;
}

TEST_F(UsbipServerTest, ImportAttachesOneClientPerDeviceAndReleasesItOnDisconnect) {
  Socket first = Connect();
  wire::DeviceRecord record;
  ASSERT_EQ(Import(first, "1-1", &record), wire::kStatusOk);
  EXPECT_EQ(record.busId, "1-1");
  EXPECT_EQ(record.devnum, 1u);
  EXPECT_EQ(model_.Attachments(), 1);

  // Busy: the kernel's ST_DEV_BUSY (2); unknown: status 1; nothing after the header, the
  // connection closed.
  const std::pair<const char*, uint32_t> refused[] = {
      {"1-1", wire::kStatusDeviceBusy}, {"1-3", wire::kStatusError}, {"", wire::kStatusError}};
  // `first` stays open during the loop, which is what makes 1-1 busy. Each case needs a new
  // connection because a refusal ends the one it came on.
  for (const auto& [busId, status] : refused) {
    SCOPED_TRACE(busId);
    Socket other = Connect();
    EXPECT_EQ(Import(other, busId), status);
    uint8_t extra;
    EXPECT_EQ(other.RecvExact(&extra, 1, 2000), IoResult::Closed);
  }
  Socket second = Connect();
  EXPECT_EQ(Import(second, "1-2"), wire::kStatusOk);

  // A read the model still holds when the client goes is cancelled, then the model is detached.
  model_.Expect({{Step::In, testing::kBulkIn, {1}, kUrbOk, /*held=*/true}});
  Send(first, Submit(7, wire::kDirIn, 1, 64));
  // The read must be in the model's hands before the socket closes; otherwise the connection could
  // end with nothing to cancel.
  ASSERT_TRUE(model_.WaitHeld(1));
  first.Close();
  ASSERT_TRUE(model_.WaitDetached(1));
  // The model knows the request by its URB sequence number, here 7. Detached() has already run, so
  // the list is complete.
  EXPECT_EQ(model_.Cancelled(), std::vector<uint32_t>{7});

  Socket again = Connect();
  EXPECT_EQ(Import(again, "1-1"), wire::kStatusOk);
  // Two successful imports of 1-1 make 2; the refused one in between did not attach the model.
  EXPECT_EQ(model_.Attachments(), 2);
}

TEST_F(UsbipServerTest, ControlPipeAnswersStandardRequestsAndStallsTheRest) {
  // Builds a string descriptor: total length, type 3, then each character as a little-endian
  // 16-bit unit. "Velmora" has 7 characters, so the first byte is 2 + 2 * 7 = 16. Works for ASCII
  // only.
  auto utf16 = [](const std::string& s) {
    Bytes out{static_cast<uint8_t>(2 + 2 * s.size()), 3};
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
  };
  // Multi-byte fields are little-endian: 0x09, 0x12 is vendor 0x1209. The 1, 2, 3 near the end are
  // the string indexes of manufacturer, product and serial, which the string cases below ask for.
  const Bytes device{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x07, 0x00, 0x00, 0x01, 1, 2, 3, 1};
  // The total length 39 is 9 for the configuration, 9 for the interface and 3 * 7 for the
  // endpoints; adding an endpoint to ScannerDescription changes it. 0xC0 marks the device
  // self-powered, which agrees with the {1, 0} expected as device status.
  const Bytes configuration{9, 2, 39,   0, 1,    1,    0, 0xC0, 0,                          // configuration
                            9, 4, 0,    0, 3,    0xFF, 0, 0,    0,                          // interface 0
                            7, 5, 0x81, 2, 0x00, 0x02, 0, 7,    5, 0x02, 2, 0x00, 0x02, 0,  // bulk in, out
                            7, 5, 0x83, 3, 8,    0,    16};                                 // interrupt in
  // For descriptor requests the high byte of wValue is the type and the low byte the index: 0x0303
  // is string 3. A wLength below the descriptor's size cuts the reply short, as the 8- and 9-byte
  // cases show.
  struct Case {
    const char* name;
    wire::SetupPacket setup;
    int32_t status;
    Bytes reply;
  } cases[] = {
      {"device descriptor", {0x80, 6, 0x0100, 0, 64}, kUrbOk, device},
      {"device descriptor, first 8 bytes",
       {0x80, 6, 0x0100, 0, 8},
       kUrbOk,
       Bytes(device.begin(), device.begin() + 8)},
      {"configuration descriptor", {0x80, 6, 0x0200, 0, 255}, kUrbOk, configuration},
      {"configuration header only",
       {0x80, 6, 0x0200, 0, 9},
       kUrbOk,
       Bytes(configuration.begin(), configuration.begin() + 9)},
      {"languages", {0x80, 6, 0x0300, 0, 255}, kUrbOk, {4, 3, 0x09, 0x04}},
      {"manufacturer", {0x80, 6, 0x0301, 0x0409, 255}, kUrbOk, utf16("Velmora")},
      {"serial", {0x80, 6, 0x0303, 0x0409, 255}, kUrbOk, utf16("SIM0001")},
      {"no such string", {0x80, 6, 0x0304, 0x0409, 255}, kUrbStall, {}},
      {"device qualifier", {0x80, 6, 0x0600, 0, 10}, kUrbStall, {}},
      {"set configuration", {0x00, 9, 1, 0, 0}, kUrbOk, {}},
      {"set interface", {0x01, 11, 0, 0, 0}, kUrbOk, {}},
      {"clear endpoint halt", {0x02, 1, 0, 0x81, 0}, kUrbOk, {}},
      {"device status", {0x80, 0, 0, 0, 2}, kUrbOk, {1, 0}},
      {"endpoint status", {0x82, 0, 0, 0x81, 2}, kUrbOk, {0, 0}},
      {"set feature", {0x00, 3, 1, 0, 0}, kUrbStall, {}},
      {"vendor request", {0xC0, 1, 0, 0, 16}, kUrbStall, {}},
  };
  // All cases share one connection, so those following a stall also show that a stall leaves it
  // usable.
  Socket socket = Connect();
  ASSERT_EQ(Import(socket, "1-1"), wire::kStatusOk);
  uint32_t seqnum = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bit 7 of bmRequestType gives the direction. The OUT requests here have no data stage, so
    // their length is 0 and `data` stays empty like the expected reply.
    const uint32_t direction = (c.setup.bmRequestType & 0x80) ? wire::kDirIn : wire::kDirOut;
    Send(socket, Submit(++seqnum, direction, 0, direction == wire::kDirIn ? c.setup.wLength : 0, c.setup));
    Bytes data;
    auto h = Receive(socket, direction == wire::kDirIn ? &data : nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->command, wire::kRetSubmit);
    EXPECT_EQ(h->seqnum, seqnum);
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(data, c.reply);
  }
}

TEST_F(UsbipServerTest, UnlinkAnswersWhetherTheRequestWasStillPending) {
  Socket socket = Connect();
  ASSERT_EQ(Import(socket, "1-1"), wire::kStatusOk);
  model_.Expect(
      {{Step::In, testing::kBulkIn, {1, 2}, kUrbOk, /*held=*/true}, {Step::In, testing::kBulkIn, {3}}});
  auto unlink = [](uint32_t seqnum, uint32_t target) {
    wire::UrbHeader h;
    h.command = wire::kCmdUnlink;
    h.seqnum = seqnum;
    h.unlinkSeqnum = target;
    return h;
  };

  // Pending: cancelled, -ECONNRESET, and its RET_SUBMIT never comes.
  Send(socket, Submit(5, wire::kDirIn, 1, 64));
  // Without this wait the unlink could be handled before the model holds request 5, and the
  // pending case would not be tested.
  ASSERT_TRUE(model_.WaitHeld(1));
  Send(socket, unlink(6, 5));
  auto h = Receive(socket);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, wire::kRetUnlink);
  // The answer carries the unlink's own number, 6, not that of its target, 5.
  EXPECT_EQ(h->seqnum, 6u);
  EXPECT_EQ(h->status, -104);

  // Completed already: status 0. The next answer on the wire is the RET_SUBMIT of 7, not of 5.
  Send(socket, Submit(7, wire::kDirIn, 1, 64));
  Bytes data;
  h = Receive(socket, &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, wire::kRetSubmit);
  EXPECT_EQ(h->seqnum, 7u);
  EXPECT_EQ(data, Bytes{3});
  Send(socket, unlink(8, 7));
  h = Receive(socket);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, wire::kRetUnlink);
  EXPECT_EQ(h->seqnum, 8u);
  EXPECT_EQ(h->status, 0);
  // CancelIn records an id only if it is still held, so the completed request 7 leaves no trace
  // here.
  EXPECT_EQ(model_.Cancelled(), std::vector<uint32_t>{5});
}

TEST_F(UsbipServerTest, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* name;
    wire::UrbHeader header;
  } cases[] = {
      {"negative length", Submit(1, wire::kDirIn, 1, -5)},
      {"answer sent by the client",
       [] {
         wire::UrbHeader h;
         h.command = wire::kRetSubmit;
         return h;
       }()},
      {"unknown command",
       [] {
         wire::UrbHeader h;
         h.command = 9;
         return h;
       }()},
  };
  // The model's detach count runs on through all cases, so each waits for one more than the last.
  // The wait also keeps the next import of 1-1 from finding the device busy.
  int detached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket = Connect();
    ASSERT_EQ(Import(socket, "1-1"), wire::kStatusOk);
    Send(socket, c.header);
    EXPECT_FALSE(Receive(socket));
    ASSERT_TRUE(model_.WaitDetached(++detached));
  }
}

TEST_F(UsbipServerTest, TransfersLongerThanTheBoundAreAnsweredWithAnError) {
  Socket socket = Connect();
  ASSERT_EQ(Import(socket, "1-1"), wire::kStatusOk);
  // IN: refused, and the connection goes on.
  Send(socket, Submit(1, wire::kDirIn, 1, 0x1000000));
  auto h = Receive(socket);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seqnum, 1u);
  EXPECT_EQ(h->status, -90);  // -EMSGSIZE
  EXPECT_EQ(h->actualLength, 0);
  model_.Expect({{Step::In, kBulkIn, {0x00}}});
  // 0xFFFFFF is one byte below the refused 0x1000000 (16 MiB), so the two requests pin the bound
  // from both sides. The model answers with a single byte, a short read that must still succeed.
  Send(socket, Submit(2, wire::kDirIn, 1, 0xFFFFFF));
  Bytes data;
  h = Receive(socket, &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 0);
  EXPECT_EQ(data, Bytes{0x00});
  // OUT: its data is never read, so after the answer the connection ends.
  Send(socket, Submit(3, wire::kDirOut, 2, 0x7FFFFFFF));
  h = Receive(socket);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seqnum, 3u);
  EXPECT_EQ(h->status, -90);
  EXPECT_FALSE(Receive(socket));
  EXPECT_TRUE(model_.WaitDetached(1));
}

TEST(UsbipServerLimitsTest, ConnectionsBeyondTheLimitAndSilentClientsAreClosed) {
  ScriptedModel model;
  UsbipServer::Options options{"127.0.0.1", 0};
  options.maxConnections = 2;
  // Long enough that `first`, idle for most of the test, isn't dropped for silence; a close seen
  // here then comes from the limit.
  options.requestTimeoutMs = 60000;
  UsbipServer server(options, {&model});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  auto connect = [&] { return platform::net::Connect("127.0.0.1", server.Port(), 1000, nullptr); };
  // A devlist request answered: 12 bytes of reply at least, or nothing on a refused connection.
  auto listed = [](Socket& s) {
    auto request = wire::EncodeOpHeader({wire::kVersion, wire::kOpReqDevlist, wire::kStatusOk});
    s.SendAll(request.data(), request.size());
    std::array<uint8_t, wire::kOpHeaderSize + 4> reply;
    return s.RecvExact(reply.data(), reply.size(), 5000) == IoResult::Ok;
  };
  // The order matters: the first two take both slots and the third is one too many. It is checked
  // before `second` is served, because a device list ends that connection and frees its slot.
  auto first = connect(), second = connect(), third = connect();
  ASSERT_TRUE(first && second && third);
  uint8_t byte;
  EXPECT_EQ(third->RecvExact(&byte, 1, 5000), IoResult::Closed);  // refused, not left hanging
  EXPECT_TRUE(listed(*second));                                   // the two within the limit are served
  // A slot frees when its connection ends; the server may take a moment to notice.
  bool served = false;
  // A refused attempt fails quickly because the server closes it, so trying again is cheap; each
  // attempt's socket is gone before the next.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    auto next = connect();
    served = next && listed(*next);
  }
  EXPECT_TRUE(served);
  // `first` has held its slot all along, so the slot reused above was the one `second` gave up.
  EXPECT_TRUE(listed(*first));
}

TEST(UsbipServerLimitsTest, AClientThatSaysNothingIsDroppedAfterTheRequestTimeout) {
  ScriptedModel model;
  UsbipServer::Options options{"127.0.0.1", 0};
  options.requestTimeoutMs = 50;
  UsbipServer server(options, {&model});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  auto silent = platform::net::Connect("127.0.0.1", server.Port(), 1000, nullptr);
  ASSERT_TRUE(silent);
  uint8_t byte;
  // The client waits far longer than the server's 50 ms, so Closed means the server hung up rather
  // than the client's own wait running out.
  EXPECT_EQ(silent->RecvExact(&byte, 1, 10000), IoResult::Closed);
}

}  // namespace
}  // namespace trx9::sim
