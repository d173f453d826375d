// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <algorithm>

#include "platform/clock.h"

namespace trx9::sim {
namespace {

// Faults that replace one transfer of the given phase.
auto TransferFaultAt(FaultPhase phase) {
  // The kind must be tested as well: phase defaults to kStatus in every Fault, so by phase alone a
  // sense or short fault would be taken as a failing status transfer.
  return [phase](const Fault& f) {
    return f.phase == phase &&
           (f.kind == FaultKind::kStall || f.kind == FaultKind::kError || f.kind == FaultKind::kDisconnect);
  };
}

void AddNote(std::string& note, const std::string& text) {
  if (!note.empty()) note += "; ";
  note += text;
}

}  // namespace

// The model and the command table are kept by reference and must outlive this object.
Firmware::Firmware(const ScannerModel& model, std::string serial, const CommandTable& commands)
    : model_(model), serial_(std::move(serial)), commands_(commands), state_(model) {
  state_.StartWarmUp();  // power-on
}

DeviceDescription Firmware::Describe() const {
  DeviceDescription d;
  d.vendorId = kVendorId;
  d.productId = model_.productId;
  d.speed = model_.speed;
  d.manufacturer = model_.manufacturer;
  d.product = model_.product;
  d.serial = serial_;
  // Each entry is address, transfer type, packet size and polling interval; in USB descriptors
  // type 2 is bulk and 3 is interrupt.
  d.endpoints = {
      {model_.bulkOutEndpoint, 2, model_.bulkMaxPacket, 0},
      {model_.bulkInEndpoint, 2, model_.bulkMaxPacket, 0},
      {model_.interruptEndpoint, 3, kEventLength, model_.interruptInterval},
  };
  return d;
}

// A new import starts the framing afresh; requests of the old connection are dropped with it.
void Firmware::Attached() {
  std::lock_guard lock(mutex_);
  ResetTransport();
}

void Firmware::Detached() {
  std::lock_guard lock(mutex_);
  ResetTransport();
}

// The caller holds mutex_. Pending requests are dropped without running their completions. Only
// the framing and the queued events go: paper, faults, pending sense and the command log survive a
// reconnect.
void Firmware::ResetTransport() {
  phase_ = Phase::kCommand;
  dataOut_.clear();
  bulkIn_.clear();
  pendingBulk_.clear();
  pendingInterrupt_.clear();
  events_.clear();
}

// The status is returned only after Run, so a command that answers waiting reads also waits out
// their due times. A disconnect returns before the data is looked at, leaving the framing as it
// was.
int Firmware::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
  std::vector<Completion> done;
  int status;
  {
    std::lock_guard lock(mutex_);
    if (TakeTransferDisconnect()) return kUrbDisconnect;
    status = endpoint == model_.bulkOutEndpoint ? BulkOutLocked(data, done) : kUrbStall;
  }
  Run(done);
  return status;
}

// The caller holds mutex_. phase_ decides whether the bytes are a new command or more of the
// current data phase; completions are collected in done, to be run after unlocking.
int Firmware::BulkOutLocked(std::span<const uint8_t> data, std::vector<Completion>& done) {
  if (phase_ == Phase::kCommand) {
    if (data.size() != kCommandLength) {
      // The firmware only takes whole command blocks; anything else is refused on the spot.
      CommandRecord r;
      // At most one command block is copied; a shorter transfer leaves the rest of the logged
      // block zero.
      std::copy_n(data.begin(), std::min(data.size(), kCommandLength), r.cdb.begin());
      r.note = "command transfer of " + std::to_string(data.size()) + " bytes refused";
      Record(std::move(r));
      return kUrbStall;
    }
    std::copy(data.begin(), data.end(), cdb_.begin());
    // A new command discards what the host left unread, so old data cannot be taken for its reply.
    // The count goes into the new command's record.
    unreadInBytes_ = DropUnreadIn();
    dataPhase_ = DataPhaseOf(cdb_);
    note_.clear();
    dataOut_.clear();
    // TakeFault matches against cdb_, so the block must be stored first. phase_ is still kCommand,
    // so after a fault the next transfer is read as a fresh command.
    auto fault = TakeFault(TransferFaultAt(FaultPhase::kCommand));
    if (fault) {
      CommandRecord r{.cdb = cdb_, .unreadInBytes = unreadInBytes_, .note = FormatFault(*fault)};
      Record(std::move(r));
      return UrbStatusOf(fault->kind);
    }
    // An OUT command that announces zero bytes has no data phase to wait for and runs at once.
    if (dataPhase_.direction == Direction::kOut && dataPhase_.length > 0) {
      phase_ = Phase::kDataOut;
      return kUrbOk;
    }
    Execute(done);
    return kUrbOk;
  }

  // OUT data phase: gather the announced length, possibly over several transfers.
  if (data.size() > dataPhase_.length - dataOut_.size()) {
    // The subtraction above cannot wrap, as this phase lasts only while dataOut_ is shorter than
    // announced. With 100 bytes announced and 64 received, 36 more complete the phase and 37 are
    // refused.
    CommandRecord r{.cdb = cdb_,
                    .dataOutLength = static_cast<uint32_t>(dataOut_.size() + data.size()),
                    .note = "data phase longer than announced"};
    Record(std::move(r));
    phase_ = Phase::kCommand;
    return kUrbStall;
  }
  dataOut_.insert(dataOut_.end(), data.begin(), data.end());
  if (dataOut_.size() < dataPhase_.length) return kUrbOk;
  phase_ = Phase::kCommand;
  // A data fault strikes the transfer that completes the phase; earlier ones succeed. The command
  // is then not executed.
  auto fault = TakeFault(TransferFaultAt(FaultPhase::kData));
  if (fault) {
    CommandRecord r{.cdb = cdb_, .dataOutLength = dataPhase_.length, .note = FormatFault(*fault)};
    Record(std::move(r));
    return UrbStatusOf(fault->kind);
  }
  Execute(done);
  return kUrbOk;
}

// Runs the complete command and queues its data phase, then its status, before Serve hands them to
// waiting reads. The caller holds mutex_. Each fault lookup may use up a once-fault, so the order
// of the lookups decides which fault fires.
void Firmware::Execute(std::vector<Completion>& done) {
  Request request{.cdb = cdb_, .length = dataPhase_.length, .dataOut = dataOut_};

  Reply reply;
  if (auto f = TakeFault([](const Fault& f) { return f.kind == FaultKind::kSense; })) {
    reply = Reply::Check(f->sense);  // the command is refused before it does anything
    AddNote(note_, FormatFault(*f));
  } else if (const auto* handler = commands_.Find(request)) {
    reply = (*handler)(state_, request);
  } else {
    reply = Reply::Check(sense::kInvalidCommand);
  }
  // A good reply leaves the pending sense alone; only a check condition overwrites it.
  if (reply.check) state_.pendingSense = *reply.check;
  const uint8_t status = reply.check ? kStatusCheckCondition : kStatusGood;

  // Built before dataOut_ is cleared. Of 100000 bytes received, 65536 are kept, while
  // dataOutLength still says 100000.
  CommandRecord record{
      .cdb = cdb_,
      .dataOut = {dataOut_.begin(), dataOut_.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(dataOut_.size(), kLoggedDataLimit))},
      .dataOutLength = static_cast<uint32_t>(dataOut_.size()),
      .status = status,
      .sense = reply.check,
      .unreadInBytes = unreadInBytes_};

  if (dataPhase_.direction == Direction::kIn && dataPhase_.length > 0) {
    auto& data = reply.data;
    // A refused command still fills the data phase the host is waiting for.
    if (reply.check) data.resize(dataPhase_.length, 0);
    // A reply longer than the host asked for is cut; a good reply that is shorter stays short.
    if (data.size() > dataPhase_.length) data.resize(dataPhase_.length);
    // With bytes=0 the data is empty, and this flag still makes an empty transfer get queued.
    // Without it the host's data read would receive the status byte.
    bool shortened = false;
    if (auto f = TakeFault([](const Fault& f) { return f.kind == FaultKind::kShortData; })) {
      if (f->bytes < data.size()) data.resize(f->bytes);
      shortened = true;
      AddNote(note_, FormatFault(*f));
    }
    record.dataInLength = static_cast<uint32_t>(data.size());
    if (auto f = TakeFault(TransferFaultAt(FaultPhase::kData))) {
      bulkIn_.push_back({UrbStatusOf(f->kind), {}});
      AddNote(note_, FormatFault(*f));
    } else if (!data.empty() || shortened || reply.disconnect) {
      // Worked out before data is moved away. A transfer that fills its last packet has no short
      // packet to mark its end, so some models add an empty one: with 512-byte packets, 1024 bytes
      // qualify and 1000 do not.
      const bool fullPackets = !data.empty() && data.size() % model_.bulkMaxPacket == 0;
      bulkIn_.push_back({kUrbOk, std::move(data)});
      if (fullPackets && model_.zeroLengthAfterFullPackets && !reply.disconnect)
        bulkIn_.push_back({kUrbOk, {}});
    }
  }
  if (reply.disconnect) {
    // The device is gone before its status phase.
    bulkIn_.push_back({kUrbDisconnect, {}});
    record.note = note_.empty() ? "disconnect in the data phase" : note_ + "; disconnect in the data phase";
    Record(std::move(record));
    dataOut_.clear();
    Serve(done);
    return;
  }
  if (status == kStatusGood && cdb_[0] == opcode::kScan)
    pacer_.HoldUntil(platform::CurrentClock().Now() + feedTime_);

  // If a transfer fault and a nostatus fault both match, the transfer fault fires and the other
  // stays armed for a later command.
  if (auto f = TakeFault(TransferFaultAt(FaultPhase::kStatus))) {
    bulkIn_.push_back({UrbStatusOf(f->kind), {}});
    AddNote(note_, FormatFault(*f));
  } else if (auto f = TakeFault([](const Fault& f) { return f.kind == FaultKind::kNoStatus; })) {
    bulkIn_.push_back({kUrbOk, {}});
    AddNote(note_, FormatFault(*f));
  } else {
    bulkIn_.push_back({kUrbOk, {status}});
  }

  record.note = note_;
  Record(std::move(record));
  dataOut_.clear();
  Serve(done);
}

// Pairs the oldest read with the oldest transfer until either queue is empty. A read never spans
// two transfers: with 100 data bytes queued, reads of 64 get 64, then 36, and the status byte goes
// to a third read. The caller holds mutex_.
void Firmware::Serve(std::vector<Completion>& done) {
  while (!pendingBulk_.empty() && !bulkIn_.empty()) {
    PendingIn request = std::move(pendingBulk_.front());
    pendingBulk_.pop_front();
    InTransfer& t = bulkIn_.front();
    InResult result{t.status, {}};
    if (t.status == kUrbOk) {
      size_t n = std::min<size_t>(request.length, t.data.size() - t.offset);
      auto from = t.data.begin() + static_cast<std::ptrdiff_t>(t.offset);
      result.data.assign(from, from + static_cast<std::ptrdiff_t>(n));
      t.offset += n;
    }
    // An empty transfer is finished at once, having answered one read with zero bytes. A failed
    // one is likewise used up by a single read.
    if (t.status != kUrbOk || t.offset == t.data.size()) bulkIn_.pop_front();
    // Due times are computed under the lock, in delivery order; the waiting itself happens in Run.
    const auto due = pacer_.Deliver(result.data.size(), platform::CurrentClock().Now());
    done.push_back({std::move(request.done), std::move(result), due});
  }
}

// If 64 of 100 data bytes were read and the status byte was not, this returns 37. Queued failures
// hold no data and add nothing.
uint32_t Firmware::DropUnreadIn() {
  uint32_t unread = 0;
  for (const auto& t : bulkIn_) unread += static_cast<uint32_t>(t.data.size() - t.offset);
  bulkIn_.clear();
  return unread;
}

// Completions are gathered under the lock and run after it, so one that submits another request
// does not deadlock on the non-recursive mutex.
void Firmware::SubmitIn(uint8_t endpoint, uint32_t length, uint32_t id, InCompletion done) {
  std::vector<Completion> completions;
  {
    std::lock_guard lock(mutex_);
    if (TakeTransferDisconnect()) {
      completions.push_back({std::move(done), {kUrbDisconnect, {}}});
    } else if (endpoint == model_.bulkInEndpoint) {
      pendingBulk_.push_back({id, length, std::move(done)});
      Serve(completions);
    } else if (endpoint == model_.interruptEndpoint) {
      // Events and waiting interrupt requests are never both queued: a request waits only if there
      // is no event, and PressButton queues an event only if no request waits.
      if (events_.empty()) {
        pendingInterrupt_.push_back({id, length, std::move(done)});
      } else {
        auto event = std::move(events_.front());
        events_.pop_front();
        // A request shorter than the event gets its first bytes; the rest is lost, since the event
        // has already left the queue.
        event.resize(std::min<size_t>(event.size(), length));
        completions.push_back({std::move(done), {kUrbOk, std::move(event)}});
      }
    } else {
      completions.push_back({std::move(done), {kUrbStall, {}}});
    }
  }
  Run(completions);
}

// True means the request was still waiting and its completion will not run. False also covers a
// request already paired with data, whose completion may still be sleeping in Run.
bool Firmware::CancelIn(uint32_t id) {
  std::lock_guard lock(mutex_);
  for (auto* list : {&pendingBulk_, &pendingInterrupt_}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const PendingIn& p) { return p.id == id; });
    if (it != list->end()) {
      list->erase(it);
      return true;
    }
  }
  return false;
}

void Firmware::PressButton(uint8_t code) {
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex_);
    // The latch is set whether or not a host is listening, and a later press overwrites it.
    state_.buttonLatch = code;
    // The event is the head of the button status record: code at 0, LED number at 6.
    std::vector<uint8_t> event(kEventLength, 0);
    event[0] = code;
    event[6] = state_.ledNumber;
    if (!pendingInterrupt_.empty()) {
      PendingIn request = std::move(pendingInterrupt_.front());
      pendingInterrupt_.pop_front();
      event.resize(std::min<size_t>(event.size(), request.length));
      done.push_back({std::move(request.done), {kUrbOk, std::move(event)}});
    } else {
      // When nobody reads, the oldest event makes room, so the 16 newest presses are kept.
      if (events_.size() == kEventQueueLimit) events_.pop_front();
      events_.push_back(std::move(event));
    }
  }
  Run(done);
}

void Firmware::LoadPaper(uint32_t sheets) {
  std::lock_guard lock(mutex_);
  state_.feeder.Load(sheets);
}

// Both steps share one lock, so no command sees the feeder empty in between. Sheet numbers run on:
// after five sheets were loaded, setting three gives sheets 6 to 8. The feeder's capacity still
// caps the count.
void Firmware::SetPaper(uint32_t sheets) {
  std::lock_guard lock(mutex_);
  state_.feeder.RemoveAll();
  state_.feeder.Load(sheets);
}

void Firmware::SetPaperStock(const PaperStock& stock) {
  std::lock_guard lock(mutex_);
  state_.paper = stock;
}

void Firmware::SetBusRate(double bytesPerSecond) {
  std::lock_guard lock(mutex_);
  pacer_.SetRate(bytesPerSecond);
}

void Firmware::SetFeedTime(std::chrono::nanoseconds time) {
  std::lock_guard lock(mutex_);
  feedTime_ = time;
}

void Firmware::RemovePaper() {
  std::lock_guard lock(mutex_);
  state_.feeder.RemoveAll();
}

uint32_t Firmware::SheetCount() const {
  std::lock_guard lock(mutex_);
  return state_.feeder.Count();
}

void Firmware::InjectFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  // Faults of a page line belong to the image READ, which knows where the page stands.
  (fault.line ? state_.scan.lineFaults : faults_).push_back(fault);
}

void Firmware::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  state_.scan.lineFaults.clear();
}

// Page-line faults come after all others, so the list is not in the order of injection.
std::vector<Fault> Firmware::Faults() const {
  std::lock_guard lock(mutex_);
  std::vector<Fault> all = faults_;
  all.insert(all.end(), state_.scan.lineFaults.begin(), state_.scan.lineFaults.end());
  return all;
}

void Firmware::SetLampWarmUp(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  state_.warmUpPeriod = period;
  state_.StartWarmUp();
}

InquiryData Firmware::Inquiry() const {
  std::lock_guard lock(mutex_);
  return state_.inquiry;
}

uint8_t Firmware::LedNumber() const {
  std::lock_guard lock(mutex_);
  return state_.ledNumber;
}

std::vector<CommandRecord> Firmware::CommandLog() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

void Firmware::ClearCommandLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  logDataBytes_ = 0;
}

// The caller holds mutex_. The oldest records go first, and the newest always survives because its
// data is at most 64 KiB against a 16 MiB bound. That bound holds 256 records with full data, well
// before the count limit is reached.
void Firmware::Record(CommandRecord record) {
  logDataBytes_ += record.dataOut.size();
  log_.push_back(std::move(record));
  while (log_.size() > kLogLimit || logDataBytes_ > kLogDataLimit) {
    logDataBytes_ -= log_.front().dataOut.size();
    log_.pop_front();
  }
}

// The phase of such a fault plays no part: whichever transfer comes next, in or out and on any
// endpoint, takes it. With always it stays armed and hits each later transfer too.
bool Firmware::TakeTransferDisconnect() {
  auto it = std::find_if(faults_.begin(), faults_.end(),
                         [](const Fault& f) { return f.kind == FaultKind::kDisconnect && !f.opcode; });
  if (it == faults_.end()) return false;
  if (!it->always) faults_.erase(it);
  return true;
}

template <typename Pred>
std::optional<Fault> Firmware::TakeFault(Pred accept) {
  const uint8_t op = cdb_[0];
  // Byte 2 is a data type code only in READ and SEND. For other commands it is left unset, so a
  // fault that names a data type cannot match them.
  const std::optional<uint8_t> dtc =
      (op == opcode::kRead || op == opcode::kSend) ? std::optional<uint8_t>(cdb_[2]) : std::nullopt;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Disconnects without a command are taken by the next transfer instead.
    if (it->kind == FaultKind::kDisconnect && !it->opcode) continue;
    if (!it->Matches(op, dtc) || !accept(*it)) continue;
    // Copied first, because erasing invalidates the iterator.
    Fault f = *it;
    if (!f.always) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The callers pass only faults accepted by TransferFaultAt, so the default is not reached from
// them.
int Firmware::UrbStatusOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStall:
      return kUrbStall;
    case FaultKind::kError:
      return kUrbError;
    case FaultKind::kDisconnect:
      return kUrbDisconnect;
    default:
      return kUrbOk;
  }
}

// Must be called without mutex_, since it sleeps and runs foreign callbacks. The time is read anew
// for each completion, as earlier sleeps have moved it on; a due time of zero means no wait.
void Firmware::Run(std::vector<Completion>& done) {
  platform::Clock& clock = platform::CurrentClock();
  for (auto& c : done) {
    const auto now = clock.Now();
    if (c.due > now) clock.Sleep(c.due - now);
    c.done(std::move(c.result));
  }
}

}  // namespace trx9::sim
