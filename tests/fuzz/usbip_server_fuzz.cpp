// SPDX-License-Identifier: MIT
// What a USB/IP client sends, as the simulator's server decodes it, in memory: an
// operation request (device list or import), then for an import the stream of CMD_SUBMIT
// and CMD_UNLINK with their data, and the answers on the control pipe. The input is the
// whole of what the client says before it hangs up.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "usbip_requests.h"

namespace {

using namespace trx9::sim;
namespace wire = trx9::protocol::usbip;

// What a client is allowed to send; what is refused beyond it is the same at any bound.
constexpr int32_t kMaxTransferLength = 64 * 1024;

struct Connection {
  const uint8_t* data;
  size_t size;
  bool Read(std::span<uint8_t> out) {
    if (out.size() > size) return false;
    if (!out.empty()) std::memcpy(out.data(), data, out.size());
    data += out.size();
    size -= out.size();
    return true;
  }
};

// A broken invariant is a finding: the harness stops there.
void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

DeviceDescription Device() {
  DeviceDescription d;
  d.vendorId = 0x1209;
  d.productId = 0x0001;
  d.manufacturer = "Fuzz";
  d.product = "Echo";
  d.endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 3, 8, 16}};
  return d;  // no serial: its string descriptor stalls
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeviceDescription device = Device();
  static const std::string busId = MakeRecord(device, 0).busId;
  Connection in{data, size};
  OpRequest op;
  for (std::span<uint8_t> next = op.Next(); !next.empty(); next = op.Next())
    if (!in.Read(next) || !op.Took()) return 0;
  Expect(op.Complete());
  // After a listing, or a refused import, the server reads nothing more.
  if (op.What() != OpRequest::Kind::Import || op.BusId() != busId) return 0;

  UrbCommands commands(kMaxTransferLength);
  for (;;) {
    std::span<uint8_t> next = commands.Next();
    if (!in.Read(next)) break;
    const UrbCommands::Step step = commands.Took();
    const wire::UrbHeader& h = commands.Header();
    if (step == UrbCommands::Step::Broken) break;
    if (step == UrbCommands::Step::TooLong) {
      Expect(h.transferBufferLength > kMaxTransferLength);
      if (h.direction == wire::kDirOut) break;  // its data is not read: the connection ends
    }
    if (step != UrbCommands::Step::Submit) continue;
    Expect(h.command == wire::kCmdSubmit && h.transferBufferLength >= 0 &&
           h.transferBufferLength <= kMaxTransferLength && !wire::HasIsoPackets(h));
    const size_t out = h.direction == wire::kDirOut ? static_cast<size_t>(h.transferBufferLength) : 0;
    Expect(commands.Out().size() == out);
    if (h.ep != 0) continue;
    auto reply = ControlReply(device, h);
    const wire::SetupPacket setup = wire::DecodeSetup(h.setup);
    // Never more than the request asked for, nor than its buffer holds.
    if (reply) Expect(reply->size() <= std::min<size_t>(setup.wLength, h.transferBufferLength));
  }
  return 0;
}
