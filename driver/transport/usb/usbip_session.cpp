// SPDX-License-Identifier: MIT
#include "usbip_session.h"

#include <algorithm>

namespace trx9::usb {
namespace {

namespace wire = trx9::protocol::usbip;

// Bound on what a server may announce; beyond it the reply is taken as garbage.
constexpr uint32_t kMaxListedDevices = 256;

// Only the leading kOpHeaderSize bytes are decoded, so a caller may pass a larger buffer but never
// a shorter one.
bool IsOpReply(std::span<const uint8_t> bytes, uint16_t code) {
  wire::OpHeader header = wire::DecodeOpHeader(bytes.first<wire::kOpHeaderSize>());
  return header.version == wire::kVersion && header.code == code && header.status == wire::kStatusOk;
}

}  // namespace

// The span points into piece_, so it holds only until the next call, which resizes the same vector
// for the next part.
std::span<uint8_t> DevlistReply::Next() {
  switch (part_) {
    case Part::Header:
      piece_.resize(wire::kOpHeaderSize);
      break;
    case Part::Count:
      piece_.resize(4);
      break;
    case Part::Device:
      piece_.resize(wire::kDeviceRecordSize);
      break;
    case Part::Interfaces:
      piece_.resize(devices_.back().bNumInterfaces * wire::kInterfaceRecordSize);
      break;
    case Part::Done:
      piece_.clear();
      break;
  }
  return piece_;
}

bool DevlistReply::Took() {
  switch (part_) {
    case Part::Header:
      if (!IsOpReply(piece_, wire::kOpRepDevlist)) return false;
      part_ = Part::Count;
      return true;
    case Part::Count:
      // The count arrives most significant byte first: 00 00 01 00 is 256 and still accepted, 00
      // 00 01 01 is 257 and refused.
      count_ = static_cast<uint32_t>(piece_[0]) << 24 | piece_[1] << 16 | piece_[2] << 8 | piece_[3];
      if (count_ > kMaxListedDevices) return false;
      part_ = count_ == 0 ? Part::Done : Part::Device;
      return true;
    case Part::Device:
      devices_.push_back(wire::DecodeDevice(std::span<const uint8_t, wire::kDeviceRecordSize>(piece_)));
      // A device without interfaces must skip that part, because Next() would return an empty
      // span, which tells the caller the reply is complete.
      if (devices_.back().bNumInterfaces > 0) {
        part_ = Part::Interfaces;
        return true;
      }
      break;
    case Part::Interfaces:
      for (size_t i = 0; i < piece_.size(); i += wire::kInterfaceRecordSize)
        devices_.back().interfaces.push_back(wire::DecodeInterface(
            std::span<const uint8_t>(piece_).subspan(i).first<wire::kInterfaceRecordSize>()));
      break;
    case Part::Done:
      return false;
  }
  // Reached after a device's last record. With count_ 2, the first device leads back to
  // Part::Device and the second to Part::Done.
  part_ = devices_.size() == count_ ? Part::Done : Part::Device;
  return true;
}

std::span<uint8_t> ImportReply::Next() {
  switch (part_) {
    case Part::Header:
      // The header is read into the front of the array that later receives the device record, so
      // Took() must judge it before the next read overwrites it.
      return std::span<uint8_t>(piece_).first(wire::kOpHeaderSize);
    case Part::Device:
      return piece_;
    case Part::Done:
      break;
  }
  return {};
}

bool ImportReply::Took() {
  switch (part_) {
    case Part::Header:
      if (!IsOpReply(piece_, wire::kOpRepImport)) {
        const wire::OpHeader h =
            wire::DecodeOpHeader(std::span<const uint8_t>(piece_).first<wire::kOpHeaderSize>());
        // Busy is reported only for a well-formed import reply with that status; any other refusal
        // or a foreign reply leaves busy_ false.
        busy_ = h.version == wire::kVersion && h.code == wire::kOpRepImport &&
                h.status == wire::kStatusDeviceBusy;
        return false;
      }
      part_ = Part::Device;
      return true;
    case Part::Device:
      device_ = wire::DecodeDevice(piece_);
      part_ = Part::Done;
      return true;
    case Part::Done:
      break;
  }
  return false;
}

std::shared_ptr<UrbRequest> UsbipSession::Submit(const Endpoint& endpoint, size_t length,
                                                 std::optional<wire::SetupPacket> setup, wire::UrbHeader& h,
                                                 std::span<uint8_t> into) {
  // After Close() no answer can arrive, so a request registered now would wait in vain.
  if (closed_) return nullptr;
  auto request = std::make_shared<UrbRequest>();
  request->in = endpoint.address & 0x80;
  request->length = length;
  // A buffer shorter than `length` is ignored and the payload goes to `data`, because the server
  // may send up to `length` bytes.
  if (request->in && into.size() >= length) request->into = into;
  h = wire::UrbHeader{};
  h.command = wire::kCmdSubmit;
  h.devid = devid_;
  h.direction = request->in ? wire::kDirIn : wire::kDirOut;
  // The direction bit travels separately: address 0x81 becomes ep 1 with kDirIn.
  h.ep = endpoint.address & 0x0F;
  h.transferBufferLength = static_cast<int32_t>(length);
  h.numberOfPackets = wire::kNoIsoPackets;
  h.interval = endpoint.interval;
  if (setup) h.setup = wire::EncodeSetup(*setup);
  // Submits and unlinks draw from one counter, so a seqnum names one or the other. The request
  // enters waiting_ before the caller has a header to send, so even an immediate answer finds it.
  request->seqnum = h.seqnum = nextSeqnum_++;
  waiting_[h.seqnum] = request;
  return request;
}

// The target stays in waiting_, so a RET_SUBMIT that crosses the unlink on the wire is still
// delivered normally.
std::shared_ptr<UrbRequest> UsbipSession::Unlink(const UrbRequest& target, wire::UrbHeader& h) {
  auto unlink = std::make_shared<UrbRequest>();
  unlink->unlinkTarget = target.seqnum;
  h = wire::UrbHeader{};
  h.command = wire::kCmdUnlink;
  h.devid = devid_;
  h.unlinkSeqnum = target.seqnum;
  unlink->seqnum = h.seqnum = nextSeqnum_++;
  unlinks_[h.seqnum] = unlink;
  return unlink;
}

void UsbipSession::EndUnlink(const UrbRequest& unlink) {
  unlinks_.erase(unlink.seqnum);
}

void UsbipSession::Drop(const UrbRequest& request, const UrbRequest& unlink) {
  // Nothing is left to expect when the request was already answered or the unlink cancelled it. An
  // unlink answered with status 0 did not cancel it, so the entry below is still needed.
  if (waiting_.erase(request.seqnum) == 0 || (unlink.done && unlink.status != 0)) return;
  // The map is ordered by seqnum, which counts up, so begin() is the URB submitted longest ago.
  if (dropped_.size() >= kMaxDroppedRequests) dropped_.erase(dropped_.begin());
  dropped_[request.seqnum] = Dropped{request.in, request.length, unlink.seqnum};
}

// Waiters keep their own reference to a request whose `done` stays false; Closed() is what tells
// them that no answer will come.
void UsbipSession::Close() {
  closed_ = true;
  waiting_.clear();
  if (answering_) answering_->receiving = false;
  answering_.reset();
  inPayload_ = false;
}

std::span<uint8_t> UsbipSession::Next() {
  if (inPayload_) return target_;
  return header_;
}

UsbipSession::Step UsbipSession::Took() {
  if (inPayload_) {
    inPayload_ = false;
    return Deliver();
  }
  return TookHeader();
}

// Any protocol violation ends the connection: the device cannot be trusted to stay in
// step after it.
UsbipSession::Step UsbipSession::TookHeader() {
  auto header = wire::DecodeUrbHeader(header_);
  if (!header) return Step::Broken;
  const wire::UrbHeader& h = *header;
  if (h.command == wire::kRetUnlink) {
    auto it = unlinks_.find(h.seqnum);
    if (it == unlinks_.end()) {
      // The waiter gave up already; a cancelled URB gets no RET_SUBMIT after all.
      if (h.status != 0)
        std::erase_if(dropped_, [&](const auto& d) { return d.second.unlinkSeqnum == h.seqnum; });
      return Step::Read;
    }
    it->second->status = h.status;
    it->second->done = true;
    // A nonzero status means the URB was cancelled and gets no RET_SUBMIT, so it must leave
    // waiting_ here. Status 0 leaves it there for its own answer.
    if (h.status != 0) waiting_.erase(it->second->unlinkTarget);
    return Step::Answered;
  }
  if (h.command != wire::kRetSubmit) return Step::Broken;

  Dropped dropped;
  answering_.reset();
  // The entry stays in waiting_ until Deliver(), so the request still counts as in flight while
  // its payload is being read.
  if (auto it = waiting_.find(h.seqnum); it != waiting_.end()) {
    answering_ = it->second;
  } else if (auto late = dropped_.find(h.seqnum); late != dropped_.end()) {
    dropped = late->second;
    dropped_.erase(late);
  } else {
    return Step::Broken;  // its payload size is unknown: cannot resync
  }
  // A negative length must be caught before the cast, which would turn -1 into a huge size.
  if (wire::HasIsoPackets(h) || h.actualLength < 0) return Step::Broken;
  const auto actual = static_cast<size_t>(h.actualLength);
  const bool in = answering_ ? answering_->in : dropped.in;
  const size_t length = answering_ ? answering_->length : dropped.length;
  answer_ = h;
  payload_.clear();
  // Only IN answers carry bytes after the header; for OUT, actualLength is just the count the
  // device took. An empty IN answer is delivered at once.
  if (in) {
    if (actual > length) return Step::Broken;
    if (actual > 0) {
      if (answering_ && !answering_->into.empty()) {
        // Set before the reader writes without the lock, so the waiter can tell that its buffer is
        // in use. If 512 bytes were asked for and 13 came, target_ covers the first 13.
        answering_->receiving = true;
        target_ = answering_->into.first(actual);
      } else {
        // A dropped URB's payload lands here too, merely to move the stream on to the next header.
        payload_.resize(actual);
        target_ = payload_;
      }
      inPayload_ = true;
      return Step::Read;
    }
  }
  return Deliver();
}

UsbipSession::Step UsbipSession::Deliver() {
  if (!answering_) return Step::Read;  // nobody waits for it any more
  std::shared_ptr<UrbRequest> request = std::move(answering_);
  waiting_.erase(answer_.seqnum);
  request->status = answer_.status;
  // The limit matters for OUT answers, since TookHeader() has already refused an IN answer longer
  // than asked.
  request->actual = std::min(static_cast<size_t>(answer_.actualLength), request->length);
  // `receiving` is set only when payload bytes went into the waiter's buffer, so an empty answer
  // takes the other branch and leaves `data` empty and wroteInto false.
  if (request->receiving) {
    request->receiving = false;
    request->wroteInto = true;
  } else {
    request->data = std::move(payload_);
    payload_ = {};
  }
  request->done = true;
  return Step::Answered;
}

}  // namespace trx9::usb
