// SPDX-License-Identifier: MIT
// Emulated devices as SCSI targets on emulated host adapters, reached through the platform's
// sg seam as /dev/sgN nodes: what the kernel's sg driver would show of them, with SG_IO and
// the asynchronous interface. In-process only; a test installs it with
// platform::sg::ScopedSystem. Besides the bus it can unplug a device, hold a node's answers
// (a request that never completes) and report what each node was asked.
//
// Thread-safe. The host outlives the devices it opened; the emulated devices outlive the host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi_generic.h"
#include "sg_front_end.h"

namespace trx9::sim {

class SgHost final : public platform::sg::System {
 public:
  // One request as a node received it.
  struct Received {
    platform::sg::DataDirection direction = platform::sg::DataDirection::kNone;
    std::vector<uint8_t> cdb;
    uint32_t length = 0;
    uint8_t senseCapacity = 0;
    uint32_t timeoutMs = 0;
    bool asynchronous = false;  // written and read rather than SG_IO
  };

  SgHost();
  ~SgHost() override;
  SgHost(const SgHost&) = delete;
  SgHost& operator=(const SgHost&) = delete;

  // Puts `device` at host:0:id:0 as the next node ("/dev/sg0", "/dev/sg1", ...). `type` is
  // the peripheral type sysfs shows (the kernel's copy of INQUIRY byte 0).
  std::string Attach(UsbDeviceModel& device, int host, int id, int type, std::string vendor,
                     std::string model);
  // The device drops off the bus: its node goes, open handles answer kNoDevice.
  void Unplug(const std::string& path);
  // Requests are taken but left unanswered until Release; an SG_IO meanwhile ends when the
  // kernel would abort it, after its timeout.
  void Hold(const std::string& path);
  void Release(const std::string& path);
  // Without sg support the class is absent.
  void SetAvailable(bool available);
  std::vector<Received> Requests(const std::string& path) const;

  // platform::sg::System
  std::string Location() const override { return "simulated sg host"; }
  bool Available() override;
  std::vector<platform::sg::Node> Nodes() override;
  std::vector<int> Hosts() override;
  std::unique_ptr<platform::sg::Device> Open(const std::string& path) override;

 private:
  class Handle;
  struct Target;

  // Runs one command on `target` (its front end is used by one command at a time).
  void Run(Target& target, const platform::sg::Command& command, ScsiAnswer& answer,
           std::vector<uint8_t>& dataOut);
  static void Finish(const platform::sg::Command& command, const ScsiAnswer& answer,
                     platform::sg::Outcome& outcome);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Target>> targets_;  // guarded by mutex_; unplugged ones stay, marked gone
  bool available_ = true;                         // guarded by mutex_
};

}  // namespace trx9::sim
