// SPDX-License-Identifier: MIT
// The emulated scanner firmware behind one USB device: the bulk framing (10-byte command,
// data phase, one status byte), the command handlers, the feeder, buttons, faults on request
// and a log of every command. Bulk IN is a queue of transfers (the data phase is one, the
// status byte another); a host read of N bytes gets min(N, rest of the current transfer), and
// an IN request with nothing queued stays pending until something is queued or it is cancelled.
//
// Thread-safe: the USB/IP server's connection thread and the control interface call in
// concurrently. Completions run on the calling thread after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_pacer.h"
#include "command_table.h"
#include "faults.h"
#include "models.h"
#include "usbip/device_model.h"

namespace trx9::sim {

// One command as it went over the wire.
struct CommandRecord {
  CommandBlock cdb{};
  std::vector<uint8_t> dataOut;  // the OUT data phase, at most kLoggedDataLimit bytes of it
  uint32_t dataOutLength = 0;    // its full length
  uint32_t dataInLength = 0;     // bytes the device queued for the IN data phase
  uint8_t status = kStatusGood;
  std::optional<Sense> sense;  // with CHECK CONDITION
  uint32_t unreadInBytes = 0;  // IN bytes of the previous command the host never read
  std::string note;            // faults that fired, or why the command was refused

  uint8_t Opcode() const { return cdb[0]; }
};

class Firmware final : public UsbDeviceModel {
 public:
  static constexpr size_t kLoggedDataLimit = 64 * 1024;
  // The log keeps the newest records within both bounds.
  static constexpr size_t kLogLimit = 4096;
  static constexpr size_t kLogDataLimit = 16 * 1024 * 1024;
  static constexpr size_t kEventLength = protocol::kEventLength;
  static constexpr size_t kEventQueueLimit = 16;

  Firmware(const ScannerModel& model, std::string serial,
           const CommandTable& commands = CommandTable::Standard());

  // UsbDeviceModel
  DeviceDescription Describe() const override;
  void Attached() override;
  void Detached() override;
  int BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  void SubmitIn(uint8_t endpoint, uint32_t length, uint32_t id, InCompletion done) override;
  bool CancelIn(uint32_t id) override;

  // The outside world.
  const ScannerModel& Model() const { return model_; }
  void PressButton(uint8_t code);
  // Adds sheets to the feeder.
  void LoadPaper(uint32_t sheets);
  // Leaves exactly `sheets` in the feeder.
  void SetPaper(uint32_t sheets);
  void RemovePaper();
  // What the sheets are: their size, and pictures for their sides taken in turn (none: the test page).
  void SetPaperStock(const PaperStock& stock);
  // Bulk-in rate in bytes per second (0: unlimited) and the time to feed one sheet.
  void SetBusRate(double bytesPerSecond);
  void SetFeedTime(std::chrono::nanoseconds time);
  uint32_t SheetCount() const;
  void InjectFault(const Fault& fault);
  void ClearFaults();
  std::vector<Fault> Faults() const;
  // Sets the warm-up period and starts a warm-up now (0 ends a running one).
  void SetLampWarmUp(std::chrono::milliseconds period);
  InquiryData Inquiry() const;
  uint8_t LedNumber() const;
  std::vector<CommandRecord> CommandLog() const;
  void ClearCommandLog();

 private:
  struct Completion {
    InCompletion done;
    InResult result;
    BusPacer::Duration due{0};  // clock time before which the data has not crossed the bus
  };
  struct InTransfer {
    int status = kUrbOk;  // not ok: the transfer fails with this status and no data
    std::vector<uint8_t> data;
    size_t offset = 0;
  };
  struct PendingIn {
    uint32_t id;
    uint32_t length;
    InCompletion done;
  };
  enum class Phase { kCommand, kDataOut };

  int BulkOutLocked(std::span<const uint8_t> data, std::vector<Completion>& done);
  void Execute(std::vector<Completion>& done);
  void Serve(std::vector<Completion>& done);
  void ResetTransport();
  uint32_t DropUnreadIn();
  void Record(CommandRecord record);
  bool TakeTransferDisconnect();
  // The first armed fault that matches the current command and `accept`; a once-fault is used up.
  template <typename Pred>
  std::optional<Fault> TakeFault(Pred accept);
  static int UrbStatusOf(FaultKind kind);
  // Runs the completions in order, each no earlier than its due time.
  static void Run(std::vector<Completion>& done);

  const ScannerModel& model_;
  const std::string serial_;
  const CommandTable& commands_;

  mutable std::mutex mutex_;
  DeviceState state_;
  std::vector<Fault> faults_;
  BusPacer pacer_;
  std::chrono::nanoseconds feedTime_{0};
  std::deque<CommandRecord> log_;
  size_t logDataBytes_ = 0;  // dataOut bytes held by log_
  // Framing.
  Phase phase_ = Phase::kCommand;
  CommandBlock cdb_{};
  DataPhase dataPhase_;
  uint32_t unreadInBytes_ = 0;
  std::string note_;
  std::vector<uint8_t> dataOut_;
  std::deque<InTransfer> bulkIn_;
  std::deque<PendingIn> pendingBulk_;
  // Interrupt pipe.
  std::deque<std::vector<uint8_t>> events_;
  std::deque<PendingIn> pendingInterrupt_;
};

}  // namespace trx9::sim
