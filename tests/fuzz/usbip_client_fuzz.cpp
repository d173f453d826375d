// SPDX-License-Identifier: MIT
// What a USB/IP server answers, as the driver's client decodes it, in memory: the device
// list, the import reply, then the RET_SUBMIT/RET_UNLINK stream against a session with
// URBs in flight as an imported device has them: the descriptor reads and
// SET_CONFIGURATION, a bulk write and read, an interrupt read and a string descriptor
// read; the bulk read and the interrupt read unlinked and waiting for RET_UNLINK, the bulk
// write given up after an unanswered unlink. Input: a 16-bit length, that many bytes of
// device list reply, then the import reply and the stream. The end of the input is the
// end of the connection.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/usb/usbip_session.h"

namespace {

namespace wire = trx9::protocol::usbip;
using trx9::usb::Endpoint;
using trx9::usb::EndpointType;
using trx9::usb::UrbRequest;
using trx9::usb::UsbipSession;

// The connection: hands out exactly the bytes asked for, or nothing once it has ended.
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

template <typename Reply>
bool Decode(Connection& in, Reply& reply) {
  for (std::span<uint8_t> next = reply.Next(); !next.empty(); next = reply.Next())
    if (!in.Read(next) || !reply.Took()) return false;
  return true;
}

// A broken invariant is a finding: the harness stops there.
void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

void CheckDevlist(Connection in) {
  trx9::usb::DevlistReply reply;
  if (!Decode(in, reply)) return;
  Expect(reply.Complete() && reply.Devices().size() <= 256);
  for (const wire::DeviceRecord& device : reply.Devices())
    Expect(device.interfaces.size() == device.bNumInterfaces && device.busId.size() <= wire::kBusIdSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t listLength = std::min<size_t>(size - 2, data[0] << 8 | data[1]);
  CheckDevlist(Connection{data + 2, listLength});

  Connection in{data + 2 + listLength, size - 2 - listLength};
  trx9::usb::ImportReply import;
  if (!Decode(in, import)) return 0;
  const wire::DeviceRecord& device = import.Device();
  UsbipSession session(device.busnum << 16 | (device.devnum & 0xFFFF));

  const Endpoint controlIn{0x80, EndpointType::Control, 64, 0},
      controlOut{0x00, EndpointType::Control, 64, 0};
  const Endpoint bulkIn{0x81, EndpointType::Bulk, 512, 0}, bulkOut{0x02, EndpointType::Bulk, 512, 0};
  const Endpoint interruptIn{0x83, EndpointType::Interrupt, 8, 16};
  wire::UrbHeader h;
  std::array<uint8_t, 300> direct{};  // a waiter's own buffer for a READ's payload
  std::vector<std::shared_ptr<UrbRequest>> requests{
      session.Submit(controlIn, 9, wire::SetupPacket{0x80, 6, 0x0200, 0, 9}, h),
      session.Submit(controlIn, 4096, wire::SetupPacket{0x80, 6, 0x0200, 0, 4096}, h),
      session.Submit(controlOut, 0, wire::SetupPacket{0x00, 9, 1, 0, 0}, h),
      session.Submit(bulkOut, 10, std::nullopt, h),
      session.Submit(bulkIn, 512, std::nullopt, h),
      session.Submit(interruptIn, 8, std::nullopt, h),
      session.Submit(controlIn, 255, wire::SetupPacket{0x80, 6, 0x0302, 0x0409, 255}, h),
      session.Submit(bulkIn, direct.size(), std::nullopt, h, direct),
  };
  const UrbRequest& bulkWrite = *requests[3];
  const auto unlinkRead = session.Unlink(*requests[4], h);
  const auto unlinkWrite = session.Unlink(bulkWrite, h);
  session.EndUnlink(*unlinkWrite);
  session.Drop(bulkWrite, *unlinkWrite);
  const auto unlinkInterrupt = session.Unlink(*requests[5], h);
  Expect(session.InFlight() == requests.size() - 1 + 2);

  for (;;) {
    std::span<uint8_t> next = session.Next();
    if (next.empty() || !in.Read(next)) break;
    const UsbipSession::Step step = session.Took();
    if (step == UsbipSession::Step::Broken) break;
  }
  session.Close();

  // What reached a waiter fits what it asked for; nothing more goes out once closed.
  for (const auto& request : requests) {
    if (!request->done) continue;
    Expect(request->actual <= request->length && request->data.size() <= request->length);
    Expect(request->in || request->data.empty());
    Expect(!request->wroteInto || (request->data.empty() && request->into.data() == direct.data()));
  }
  for (const auto& request : requests) Expect(!request->receiving);
  Expect(!bulkWrite.done);
  Expect(session.Submit(bulkIn, 1, std::nullopt, h) == nullptr);
  Expect(session.InFlight() == 2);  // the unlinks whose waits have not ended
  session.EndUnlink(*unlinkRead);
  session.EndUnlink(*unlinkInterrupt);
  Expect(session.InFlight() == 0);
  return 0;
}
