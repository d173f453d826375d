// SPDX-License-Identifier: MIT
// What the USB/IP client reads from a server, decoded a piece at a time, and the
// bookkeeping of an imported device's URBs. No I/O: the caller reads exactly the bytes
// Next() asks for from its connection into the span it returns, then calls Took(). The
// backend and its devices drive these over TCP; the fuzz harness over bytes in memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/usbip_wire.h"

#include "usb_device.h"

namespace trx9::usb {

// OP_REP_DEVLIST: the header, the device count, each device's record and its interface
// records. Thread-bound.
class DevlistReply {
 public:
  // Where the next piece goes; empty once the reply is complete.
  std::span<uint8_t> Next();
  // Decodes the piece just read; false when the reply is not a device list this client
  // accepts (another reply, a failure status, more devices than any server exports).
  bool Took();
  bool Complete() const { return part_ == Part::Done; }
  const std::vector<protocol::usbip::DeviceRecord>& Devices() const { return devices_; }

 private:
  enum class Part { Header, Count, Device, Interfaces, Done };
  Part part_ = Part::Header;
  uint32_t count_ = 0;
  std::vector<uint8_t> piece_;
  std::vector<protocol::usbip::DeviceRecord> devices_;
};

// OP_REP_IMPORT: the header, and after a success the imported device's record. Thread-bound.
class ImportReply {
 public:
  std::span<uint8_t> Next();
  // False when the server refused the import or answered something else.
  bool Took();
  bool Complete() const { return part_ == Part::Done; }
  const protocol::usbip::DeviceRecord& Device() const { return device_; }
  // The server refused the import because another client holds the device.
  bool Busy() const { return busy_; }

 private:
  enum class Part { Header, Device, Done };
  bool busy_ = false;
  Part part_ = Part::Header;
  std::array<uint8_t, protocol::usbip::kDeviceRecordSize> piece_{};
  protocol::usbip::DeviceRecord device_;
};

// An allocator whose resize leaves bytes uninitialised: an IN payload (up to a READ's 512 KB)
// is overwritten by the socket at once, so zeroing it first would be a pass over it for nothing.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PayloadBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// One submitted URB: what its waiter asked for and, once done, the server's answer.
struct UrbRequest {
  uint32_t seqnum = 0;
  bool in = false;
  size_t length = 0;          // requested bytes; an IN answer may not exceed it
  uint32_t unlinkTarget = 0;  // for CMD_UNLINK: the seqnum it cancels
  bool done = false;
  int32_t status = 0;
  size_t actual = 0;
  PayloadBytes data;  // IN payload, unless it went into `into`
  // The waiter's own buffer for the IN payload (at least `length` bytes), so that a READ's
  // data is not received into `data` and copied again; empty: into `data`.
  std::span<uint8_t> into;
  bool receiving = false;  // the reader is writing the payload into `into` now
  bool wroteInto = false;  // the answer's payload is in `into` (its first `actual` bytes)
};

// The URBs of one imported device still waiting for an answer, and the RET_SUBMIT and
// RET_UNLINK stream decoded against them. Thread-compatible: UsbipDevice keeps it under
// its lock, which also guards every UrbRequest's result fields; only the reader calls
// Next() and Took(), and writes into what Next() returned without holding the lock.
class UsbipSession {
 public:
  // Timed-out URBs whose late RET_SUBMIT is still expected; older ones are forgotten, and
  // an answer to one of those ends the connection like any unknown answer.
  static constexpr size_t kMaxDroppedRequests = 64;

  explicit UsbipSession(uint32_t devid) : devid_(devid) {}

  // A CMD_SUBMIT to `endpoint` for `length` bytes, in `header`, and the request that
  // waits for its answer; null once the connection has ended. `into`: where an IN answer's
  // payload goes (UrbRequest::into); it must stay valid until the request is done, the
  // connection closed, or the request dropped while not `receiving`.
  std::shared_ptr<UrbRequest> Submit(const Endpoint& endpoint, size_t length,
                                     std::optional<protocol::usbip::SetupPacket> setup,
                                     protocol::usbip::UrbHeader& header, std::span<uint8_t> into = {});
  // A CMD_UNLINK for a request given up, in `header`, and the request that waits for
  // its RET_UNLINK.
  std::shared_ptr<UrbRequest> Unlink(const UrbRequest& target, protocol::usbip::UrbHeader& header);
  // The unlink's wait is over: its answer is no longer awaited.
  void EndUnlink(const UrbRequest& unlink);
  // Forgets a request nobody waits for any more; unless its unlink was confirmed, its late
  // answer stays expected and is read past.
  void Drop(const UrbRequest& request, const UrbRequest& unlink);

  // Where the next piece of the stream goes: a URB header, or the IN data after one.
  std::span<uint8_t> Next();
  enum class Step {
    Broken,    // the server broke the protocol: the connection cannot stay in step
    Read,      // nothing for a waiter yet
    Answered,  // a request or unlink got its answer
  };
  Step Took();

  // The connection has ended: every waiter fails, nothing more is submitted. Called by the
  // reader once it reads no more (a payload being received into a waiter's buffer is over).
  void Close();
  bool Closed() const { return closed_; }
  // Submitted URBs and unlinks waiting for an answer.
  size_t InFlight() const { return waiting_.size() + unlinks_.size(); }

 private:
  Step TookHeader();
  Step Deliver();

  const uint32_t devid_;
  uint32_t nextSeqnum_ = 1;
  std::map<uint32_t, std::shared_ptr<UrbRequest>> waiting_;  // submitted, no RET_SUBMIT yet
  std::map<uint32_t, std::shared_ptr<UrbRequest>> unlinks_;  // CMD_UNLINK seqnum -> its waiter
  // A URB given up after its time-out and an unanswered unlink: a late RET_SUBMIT for it is
  // read past (its IN payload is at most `length` bytes) and ignored.
  struct Dropped {
    bool in = false;
    size_t length = 0;
    uint32_t unlinkSeqnum = 0;
  };
  std::map<uint32_t, Dropped> dropped_;  // given-up URB seqnum -> how to skip its answer
  bool closed_ = false;

  // The reader's side: the header being read, then the IN data of its RET_SUBMIT.
  std::array<uint8_t, protocol::usbip::kUrbHeaderSize> header_{};
  bool inPayload_ = false;
  protocol::usbip::UrbHeader answer_;
  std::shared_ptr<UrbRequest> answering_;  // null: a dropped URB's answer, read past
  PayloadBytes payload_;
  std::span<uint8_t> target_;  // where the payload goes: payload_ or the waiter's `into`
};

}  // namespace trx9::usb
