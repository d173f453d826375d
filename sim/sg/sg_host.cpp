// SPDX-License-Identifier: MIT
#include "sg_host.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/clock.h"

namespace trx9::sim {

namespace sg = platform::sg;

namespace {

// An asynchronous request between its write and its read.
struct Pending {
  sg::Command command;
  std::vector<uint8_t> dataOut;  // copied when written, as the kernel does
  bool answered = false;
  ScsiAnswer answer;
};

}  // namespace

// Shared by the host's list, the open handles and a running Release, so it lives as long as any of
// them needs it. The device works under busy alone: mutex_ is free meanwhile, which lets Unplug,
// Hold and other targets' requests go on.
struct SgHost::Target {
  explicit Target(UsbDeviceModel& device) : frontEnd(device) {}

  sg::Node node;
  std::mutex busy;      // one command at a time through the front end
  SgFrontEnd frontEnd;  // guarded by busy
  // The rest is guarded by the host's mutex_.
  bool gone = false;
  // While set, Execute waits and Submit queues its request in heldRequests.
  bool held = false;
  std::vector<std::shared_ptr<Pending>> heldRequests;
  std::vector<Received> log;
};

// One open node, with at most one asynchronous request: Submit sets pending_, WaitForAnswer
// watches it and Collect clears it. Execute leaves pending_ alone, so a synchronous command can
// run while an answer waits to be collected.
class SgHost::Handle final : public sg::Device {
 public:
  Handle(SgHost& host, std::shared_ptr<Target> target) : host_(host), target_(std::move(target)) {}
  ~Handle() override {
    // Closing the node drops an answer still to come.
    std::lock_guard lock(host_.mutex_);
    auto& held = target_->heldRequests;
    // A request still queued is dropped and never reaches the device. One that Release has already
    // taken runs on, kept alive by Release's own reference.
    held.erase(std::remove(held.begin(), held.end(), pending_), held.end());
  }

  const std::string& Path() const override { return target_->node.path; }

  sg::Result Execute(const sg::Command& command, sg::Outcome& outcome) override {
    std::unique_lock lock(host_.mutex_);
    if (target_->gone) return sg::Result::kNoDevice;
    // Logged before the hold is looked at, so a command that later times out still shows up in
    // Requests.
    Log(command, false);
    if (target_->held) {
      const bool released =
          platform::CurrentClock().WaitFor(host_.changed_, lock, std::chrono::milliseconds(command.timeoutMs),
                                           [&] { return !target_->held || target_->gone; });
      // Unplugging also ends the wait, even while the target is held, so it has to be ruled out
      // before the release is believed.
      if (target_->gone) return sg::Result::kNoDevice;
      if (!released) {
        // The kernel aborts the command after its timeout.
        outcome = {};
        outcome.hostStatus = sg::kDidTimeOut;
        outcome.residual = static_cast<int32_t>(command.length);
        // The call itself succeeds; the caller learns of the timeout from hostStatus and from a
        // residual equal to the full length.
        return sg::Result::kOk;
      }
    }
    // Run may lock mutex_ itself, so it must not be held from here on.
    lock.unlock();
    ScsiAnswer answer;
    std::vector<uint8_t> dataOut = OutData(command);
    host_.Run(*target_, command, answer, dataOut);
    Finish(command, answer, outcome);
    return sg::Result::kOk;
  }

  sg::Result Submit(const sg::Command& command) override {
    std::unique_lock lock(host_.mutex_);
    if (target_->gone) return sg::Result::kNoDevice;
    if (pending_) return sg::Result::kError;  // one request in flight
    Log(command, true);
    pending_ = std::make_shared<Pending>();
    pending_->command = command;
    pending_->dataOut = OutData(command);
    if (target_->held) {
      target_->heldRequests.push_back(pending_);
      return sg::Result::kOk;
    }
    // A local reference keeps the request valid while mutex_ is free, whatever happens to pending_
    // in the meantime.
    std::shared_ptr<Pending> request = pending_;
    lock.unlock();
    ScsiAnswer answer;
    // Without a hold the command runs on the caller's thread, so its answer is ready by the time
    // Submit returns.
    host_.Run(*target_, request->command, answer, request->dataOut);
    lock.lock();
    request->answer = std::move(answer);
    request->answered = true;
    host_.changed_.notify_all();
    return sg::Result::kOk;
  }

  bool WaitForAnswer(std::chrono::nanoseconds bound) override {
    std::unique_lock lock(host_.mutex_);
    // True doesn't promise an answer: it also comes back when nothing is pending or the target is
    // gone. Collect tells these cases apart.
    return platform::CurrentClock().WaitFor(host_.changed_, lock, bound,
                                            [&] { return !pending_ || pending_->answered || target_->gone; });
  }

  sg::Result Collect(sg::Outcome& outcome) override {
    std::lock_guard lock(host_.mutex_);
    if (!pending_) return sg::Result::kError;
    // The answer is tested before gone, so one that arrived ahead of an unplug can still be
    // collected. On failure pending_ stays set, and a later Collect may succeed.
    if (!pending_->answered) return target_->gone ? sg::Result::kNoDevice : sg::Result::kError;
    Finish(pending_->command, pending_->answer, outcome);
    pending_.reset();
    return sg::Result::kOk;
  }

 private:
  static std::vector<uint8_t> OutData(const sg::Command& command) {
    if (command.direction != sg::DataDirection::kOut || command.data == nullptr) return {};
    return {command.data, command.data + command.length};
  }
  // Called with the host's mutex_ held.
  void Log(const sg::Command& command, bool asynchronous) {
    Received r;
    r.direction = command.direction;
    r.cdb.assign(command.cdb, command.cdb + command.cdbLength);
    r.length = command.length;
    r.senseCapacity = command.senseCapacity;
    r.timeoutMs = command.timeoutMs;
    r.asynchronous = asynchronous;
    target_->log.push_back(std::move(r));
  }

  SgHost& host_;
  std::shared_ptr<Target> target_;
  std::shared_ptr<Pending> pending_;  // guarded by the host's mutex_
};

SgHost::SgHost() = default;
SgHost::~SgHost() = default;

std::string SgHost::Attach(UsbDeviceModel& device, int host, int id, int type, std::string vendor,
                           std::string model) {
  auto target = std::make_shared<Target>(device);
  std::lock_guard lock(mutex_);
  // Targets are appended and never erased, so the index serves as a unique number: the first is
  // /dev/sg0, the next /dev/sg1, even after an unplug.
  target->node.number = static_cast<int>(targets_.size());
  target->node.path = "/dev/sg" + std::to_string(target->node.number);
  target->node.host = host;
  target->node.id = id;
  target->node.type = type;
  target->node.vendor = std::move(vendor);
  target->node.model = std::move(model);
  targets_.push_back(target);
  return target->node.path;
}

void SgHost::Unplug(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& t : targets_) {
    // The target is only marked, which keeps its log readable and open handles valid; the notify
    // below wakes their waits.
    if (t->node.path == path) t->gone = true;
  }
  changed_.notify_all();
}

void SgHost::Hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& t : targets_) {
    if (t->node.path == path) t->held = true;
  }
}

// Takes the queued requests out under mutex_, then runs them in the order they were submitted with
// the lock free. Execute calls woken by the first notify compete with them for busy, so the order
// between the two kinds isn't fixed.
void SgHost::Release(const std::string& path) {
  std::vector<std::pair<std::shared_ptr<Target>, std::shared_ptr<Pending>>> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : targets_) {
      if (t->node.path != path) continue;
      t->held = false;
      for (auto& p : t->heldRequests) due.emplace_back(t, p);
      t->heldRequests.clear();
    }
    changed_.notify_all();
  }
  for (auto& [target, request] : due) {
    ScsiAnswer answer;
    Run(*target, request->command, answer, request->dataOut);
    // Locked anew for each request, so its answer can be collected before the next one runs.
    std::lock_guard lock(mutex_);
    request->answer = std::move(answer);
    request->answered = true;
    changed_.notify_all();
  }
}

void SgHost::SetAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

std::vector<SgHost::Received> SgHost::Requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : targets_) {
    if (t->node.path == path) return t->log;
  }
  return {};
}

bool SgHost::Available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::vector<sg::Node> SgHost::Nodes() {
  std::lock_guard lock(mutex_);
  std::vector<sg::Node> nodes;
  if (!available_) return nodes;
  for (const auto& t : targets_) {
    if (!t->gone) nodes.push_back(t->node);
  }
  return nodes;
}

std::vector<int> SgHost::Hosts() {
  std::lock_guard lock(mutex_);
  std::set<int> hosts;
  if (available_) {
    // Unlike Nodes, this counts unplugged targets too. The set removes duplicates and sorts:
    // targets on hosts 3, 1 and 3 give {1, 3}.
    for (const auto& t : targets_) hosts.insert(t->node.host);
  }
  return {hosts.begin(), hosts.end()};
}

std::unique_ptr<sg::Device> SgHost::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!available_) return nullptr;
  for (const auto& t : targets_) {
    if (t->node.path == path && !t->gone) return std::make_unique<Handle>(*this, t);
  }
  return nullptr;
}

// Must be called without mutex_. The busy lock is released before mutex_ is taken, so the two are
// never nested here.
void SgHost::Run(Target& target, const sg::Command& command, ScsiAnswer& answer,
                 std::vector<uint8_t>& dataOut) {
  {
    std::lock_guard busy(target.busy);
    answer = target.frontEnd.Execute({command.cdb, command.cdbLength}, dataOut);
  }
  // A disconnect met during a transfer marks the target just as Unplug does, so waiting handles
  // wake and Open refuses the path.
  if (answer.gone) {
    std::lock_guard lock(mutex_);
    target.gone = true;
    changed_.notify_all();
  }
}

// Translates an answer into the caller's outcome and buffers. After a transport failure only the
// host status and residual are set, and data already read is discarded; sense and data are copied
// only when the device gave a status.
void SgHost::Finish(const sg::Command& command, const ScsiAnswer& answer, sg::Outcome& outcome) {
  outcome = {};
  const bool hasData = command.direction != sg::DataDirection::kNone && command.length != 0;
  if (answer.gone || answer.busError) {
    outcome.hostStatus = answer.gone ? sg::kDidNoConnect : sg::kDidError;
    outcome.residual = hasData ? static_cast<int32_t>(command.length) : 0;
    return;
  }
  outcome.status = answer.status;
  if (answer.sense && command.sense != nullptr && command.senseCapacity != 0) {
    // The caller's capacity bounds the copy, and senseLength reports what was really written.
    const size_t n = std::min<size_t>(command.senseCapacity, answer.sense->size());
    std::memcpy(command.sense, answer.sense->data(), n);
    outcome.senseLength = static_cast<uint8_t>(n);
    outcome.driverStatus = sg::kDriverSense;
  }
  if (command.direction == sg::DataDirection::kIn && hasData) {
    const size_t n = std::min<size_t>(command.length, answer.dataIn.size());
    if (n != 0) std::memcpy(command.data, answer.dataIn.data(), n);
    // A 512-byte read answered with 36 bytes leaves a residual of 476.
    outcome.residual = static_cast<int32_t>(command.length - n);
  }
}

}  // namespace trx9::sim
