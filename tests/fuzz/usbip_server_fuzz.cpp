// What a USB/IP client sends, as the simulator's server decodes it: an operation request
// (device list or import), then for an import a stream of CMD_SUBMIT and CMD_UNLINK with
// their data. The input is the whole of what the client says before it hangs up.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/tcp.h"
#include "usbip_server.h"

namespace {

using namespace trx9::sim;

// A small device: bulk in/out and an interrupt pipe; IN requests complete at once with a
// few bytes, so no answer waits on anything but the input.
class EchoModel : public UsbDeviceModel {
 public:
  DeviceDescription Describe() const override {
    DeviceDescription d;
    d.vendorId = 0x1209;
    d.productId = 0x0001;
    d.manufacturer = "Fuzz";
    d.product = "Echo";
    d.serial = "1";
    d.endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 3, 8, 16}};
    return d;
  }
  int BulkOut(uint8_t, std::span<const uint8_t> data) override {
    return !data.empty() && data[0] == 0xFF ? kUrbStall : kUrbOk;
  }
  void SubmitIn(uint8_t endpoint, uint32_t length, uint32_t, InCompletion done) override {
    if (endpoint == 0x83 && length % 2 == 1) return;  // stays pending: an unlink finds it
    done(InResult{kUrbOk, std::vector<uint8_t>(std::min<uint32_t>(length, 16), 0x5A)});
  }
  bool CancelIn(uint32_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EchoModel model;
  static UsbipServer* server = [] {
    UsbipServer::Options options{"127.0.0.1", 0};
    options.maxTransferLength = 64 * 1024;  // what is refused beyond it is the same at any bound
    auto* s = new UsbipServer(options, {&model});
    s->Start(nullptr);
    return s;
  }();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  platform::net::Socket client(fds[0]);
  // The answers stay unread: an input of at most a few KiB gets far less than the socket holds.
  if (size > 0 && client.SendAll(data, size) != platform::net::IoResult::Ok) return 0;
  shutdown(fds[0], SHUT_WR);
  server->ServeConnection(platform::net::Socket(fds[1]));
  return 0;
}
