// What a USB/IP server answers, as the driver's client decodes it: the device list, the
// import reply, and the stream of RET_SUBMIT/RET_UNLINK answers to the descriptor reads
// and the transfers after them. Input: a 16-bit length, that many bytes of devlist
// reply, then the import session's replies. Each part is written in full before the
// client reads, then the server side closes, so no wait outlasts the input.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/tcp.h"
#include "transport/usb/usbip_client.h"

namespace {

using platform::net::Socket;

// A connection whose server has said `reply` and nothing more; the server's end stays
// open (in `servers`) so that the client's requests still go somewhere.
std::optional<Socket> Replaying(const uint8_t* reply, size_t size, std::vector<Socket>& servers) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  Socket& server = servers.emplace_back(fds[1]);
  if (size > 0 && server.SendAll(reply, size) != platform::net::IoResult::Ok) return std::nullopt;
  shutdown(fds[1], SHUT_WR);
  return Socket(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t listLength = std::min<size_t>(size - 2, data[0] << 8 | data[1]);
  const uint8_t* list = data + 2;
  const uint8_t* session = list + listLength;
  const size_t sessionLength = size - 2 - listLength;

  trx9::usb::UsbipBackend::Options options;
  options.unlinkTimeoutMs = 10;
  const uint8_t* next = list;
  size_t nextLength = listLength;
  std::vector<Socket> servers;
  options.connect = [&] { return Replaying(next, nextLength, servers); };
  trx9::usb::UsbipBackend backend("127.0.0.1", 3240, options);
  backend.Enumerate(nullptr);

  next = session;
  nextLength = sessionLength;
  auto device = backend.Open(backend.Prefix() + "1-1");
  if (!device) return 0;
  std::vector<uint8_t> buffer(512);
  size_t moved = 0;
  device->BulkWrite(std::vector<uint8_t>(10, 0), moved, 10);
  device->BulkRead(buffer, moved, 10);
  device->SubmitInterruptRead(8);
  trx9::usb::UsbStatus error;
  device->PollInterruptRead(buffer, error);
  std::vector<uint8_t> descriptor;
  device->GetDescriptor(3, 2, 0x0409, 255, descriptor);
  return 0;
}
