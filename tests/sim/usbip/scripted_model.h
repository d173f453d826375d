// SPDX-License-Identifier: MIT
// A USB device model driven by a transcript: each bulk OUT must match the next expected
// step, each bulk IN request is answered by the next reply. Replies marked `held` stay
// pending until Release() or a cancel; the interrupt endpoint's request stays pending
// until Interrupt(). Mismatches are collected, not thrown (they happen on server threads).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"

namespace trx9::sim::testing {

struct Step {
  enum Kind { Out, In } kind = Out;
  uint8_t endpoint = 0;
  std::vector<uint8_t> data;  // expected OUT bytes, or the IN reply
  int status = kUrbOk;
  bool held = false;        // IN only: answer on Release()
  bool cancellable = true;  // IN only, held: false = CancelIn comes too late and the reply goes out
};

inline constexpr uint8_t kBulkIn = 0x81;
inline constexpr uint8_t kBulkOut = 0x02;
inline constexpr uint8_t kInterruptIn = 0x83;

inline DeviceDescription ScannerDescription(uint16_t productId = 0x0007) {
  DeviceDescription d;
  d.vendorId = 0x1209;
  d.productId = productId;
  d.manufacturer = "Velmora";
  d.product = "TRX9 test scanner";
  d.serial = "SIM0001";
  d.endpoints = {{kBulkIn, 2, 512, 0}, {kBulkOut, 2, 512, 0}, {kInterruptIn, 3, 8, 16}};
  return d;
}

class ScriptedModel : public UsbDeviceModel {
 public:
  explicit ScriptedModel(DeviceDescription description = ScannerDescription())
      : description_(std::move(description)) {}

  void Expect(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps.begin(), steps.end());
  }

  DeviceDescription Describe() const override { return description_; }
  void Attached() override {
    std::lock_guard lock(mutex_);
    ++attached_;
  }
  void Detached() override {
    std::lock_guard lock(mutex_);
    ++detached_;
    changed_.notify_all();
  }

  int BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    Step step = Next(Step::Out, endpoint);
    if (std::vector<uint8_t>(data.begin(), data.end()) != step.data) errors_.push_back("OUT bytes differ");
    return step.status;
  }

  void SubmitIn(uint8_t endpoint, uint32_t length, uint32_t id, InCompletion done) override {
    std::unique_lock lock(mutex_);
    if (endpoint == kInterruptIn) {
      held_[id] = Held{std::move(done), {}, true};
      interruptId_ = id;
      changed_.notify_all();
      return;
    }
    Step step = Next(Step::In, endpoint);
    if (step.data.size() > length) errors_.push_back("IN reply longer than the request");
    if (step.held) {
      held_[id] = Held{std::move(done), InResult{step.status, step.data}, step.cancellable};
      changed_.notify_all();
      return;
    }
    lock.unlock();
    done(InResult{step.status, step.data});
  }

  bool CancelIn(uint32_t id) override {
    std::unique_lock lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return false;
    cancelled_.push_back(id);
    if (it->second.cancellable) {
      held_.erase(it);
      return true;
    }
    // Too late to cancel: the reply is already on its way.
    Held h = std::move(it->second);
    held_.erase(it);
    lock.unlock();
    h.done(h.result);
    return false;
  }

  // Completes every held bulk reply.
  void Release() {
    std::map<uint32_t, Held> held;
    {
      std::lock_guard lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->first == interruptId_) {
          ++it;
          continue;
        }
        held.insert(held_.extract(it++));
      }
    }
    for (auto& [id, h] : held) h.done(h.result);
  }

  // Completes the pending interrupt read; false when none is pending.
  bool Interrupt(InResult result) {
    Held h;
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(interruptId_);
      if (it == held_.end()) return false;
      h = std::move(it->second);
      held_.erase(it);
    }
    h.done(std::move(result));
    return true;
  }

  // Waits (bounded) until `count` requests are held; true when they are.
  bool WaitHeld(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_.size() >= count; });
  }
  bool WaitDetached(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return detached_ >= count; });
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex_);
    auto errors = errors_;
    if (!script_.empty()) errors.push_back(std::to_string(script_.size()) + " steps left");
    return errors;
  }
  std::vector<uint32_t> Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  int Attachments() {
    std::lock_guard lock(mutex_);
    return attached_;
  }

 private:
  struct Held {
    InCompletion done;
    InResult result;
    bool cancellable = true;
  };

  Step Next(Step::Kind kind, uint8_t endpoint) {
    if (script_.empty()) {
      errors_.push_back("unexpected transfer on endpoint " + std::to_string(endpoint));
      return Step{kind, endpoint, {}, kUrbStall};
    }
    Step step = script_.front();
    script_.pop_front();
    if (step.kind != kind || step.endpoint != endpoint) errors_.push_back("transfer out of order");
    return step;
  }

  const DeviceDescription description_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  std::map<uint32_t, Held> held_;
  uint32_t interruptId_ = 0;
  std::vector<std::string> errors_;
  std::vector<uint32_t> cancelled_;
  int attached_ = 0;
  int detached_ = 0;
};

}  // namespace trx9::sim::testing
