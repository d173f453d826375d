// SPDX-License-Identifier: MIT
// What the SCSI transports learn from the system: the sysfs attributes the sg search reads
// (the node names, the device links ending in the SCSI address, type, vendor and model), read
// by the kernel's System from a private tree, and what sg answers a command, synchronously
// (SG_IO) and through the asynchronous interface (write, poll, read): the reply header's
// statuses, sense length and residue, the data and sense bytes, the wait running out. Both
// transports search the nodes and, when one matches, carry a few commands.
//
// Input: the tree (a node count, then per node its name, link target, type, vendor and model,
// then the host adapters' names), then the answers, consumed as the commands ask for them.
// The kernel never reports more sense bytes than the request had room for; everything else
// is taken as it comes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diag/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/scsi_generic.h"
#include "transport/aspi_io.h"
#include "transport/device_table.h"
#include "transport/scsi_io.h"

namespace {

namespace sg = platform::sg;

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text(size_t most) {
    std::string text;
    for (size_t n = Byte() % (most + 1); n > 0 && size > 0; --n) text += static_cast<char>(Byte());
    return text;
  }
};

// A name one directory entry can carry.
std::string EntryName(std::string text) {
  for (char& c : text)
    if (c == '/' || c == '\0') c = '_';
  return text == "." || text == ".." || text.empty() ? "_" : text;
}

class ScriptedDevice final : public sg::Device {
 public:
  ScriptedDevice(std::string path, Input& in) : path_(std::move(path)), in_(in) {}
  const std::string& Path() const override { return path_; }
  sg::Result Execute(const sg::Command& command, sg::Outcome& outcome) override {
    return Answer(command, outcome);
  }
  sg::Result Submit(const sg::Command& command) override {
    Expect(!submitted_);
    const uint8_t b = in_.Byte();
    if (b >= 0xF0) return b & 1 ? sg::Result::kNoDevice : sg::Result::kError;
    pending_ = command;
    submitted_ = true;
    return sg::Result::kOk;
  }
  bool WaitForAnswer(std::chrono::nanoseconds bound) override {
    platform::CurrentClock().Sleep(bound);
    return in_.Byte() < 0xF0;
  }
  sg::Result Collect(sg::Outcome& outcome) override {
    Expect(submitted_);
    submitted_ = false;
    return Answer(pending_, outcome);
  }

 private:
  sg::Result Answer(const sg::Command& c, sg::Outcome& o) {
    o = {};
    const uint8_t result = in_.Byte();
    if (result >= 0xF0) return result & 1 ? sg::Result::kNoDevice : sg::Result::kError;
    o.status = in_.Byte();
    o.hostStatus = in_.Byte();
    o.driverStatus = in_.Byte();
    o.residual = static_cast<int8_t>(in_.Byte());
    if (in_.Byte() & 1) {
      const uint32_t high = in_.Byte();
      const uint32_t middle = in_.Byte();
      o.residual = static_cast<int32_t>(high << 24 | middle << 16 | in_.Byte());
    }
    if (c.direction == sg::DataDirection::kIn && c.data != nullptr) {
      // INQUIRY bytes come whole when asked for, so that a node can match.
      const uint32_t n = std::min<uint32_t>(c.length, in_.Byte() & 1 ? c.length : in_.Byte());
      for (uint32_t i = 0; i < n; ++i) c.data[i] = in_.Byte();
    }
    if (c.sense != nullptr) {
      o.senseLength = static_cast<uint8_t>(in_.Byte() % (c.senseCapacity + 1u));
      for (uint8_t i = 0; i < o.senseLength; ++i) c.sense[i] = in_.Byte();
    }
    return sg::Result::kOk;
  }
  std::string path_;
  Input& in_;
  sg::Command pending_{};
  bool submitted_ = false;
};

// The nodes and hosts the kernel's reader found; the devices answer from the script.
class ScriptedSystem final : public sg::System {
 public:
  ScriptedSystem(std::vector<sg::Node> nodes, std::vector<int> hosts, Input& in)
      : nodes_(std::move(nodes)), hosts_(std::move(hosts)), in_(in) {}
  std::string Location() const override { return "scripted"; }
  bool Available() override { return true; }
  std::vector<sg::Node> Nodes() override { return nodes_; }
  std::vector<int> Hosts() override { return hosts_; }
  std::unique_ptr<sg::Device> Open(const std::string& path) override {
    if (in_.Byte() >= 0xC0) return nullptr;
    return std::make_unique<ScriptedDevice>(path, in_);
  }

 private:
  std::vector<sg::Node> nodes_;
  std::vector<int> hosts_;
  Input& in_;
};

void Carry(trx9::CIOInterface& io, Input& in) {
  for (int i = 0; i < 4 && in.size > 0; ++i) {
    uint8_t cdb[10] = {0x28, 0, in.Byte(), 0, 0, 0, 0, 0x01, 0x00, 0};
    std::vector<uint8_t> buffer(256 + in.Byte());
    uint32_t got = 0;
    switch (in.Byte() % 3) {
      case 0:
        io.ExecuteIn(cdb, sizeof cdb, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
        Expect(got <= buffer.size());
        break;
      case 1:
        cdb[0] = 0x2A;
        io.ExecuteOut(cdb, sizeof cdb, buffer.data(), static_cast<uint32_t>(buffer.size()));
        break;
      case 2: {
        const uint8_t ready[6] = {};
        io.ExecuteNoData(ready, sizeof ready);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A clock of its own for each input: a kept one would grow its record of sleeps.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  static const std::string root = [] {
    char pattern[] = "/dev/shm/trx9-fuzz-sg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  Input in{data, size};
  std::error_code ignored;
  std::filesystem::remove_all(root + "/sys", ignored);
  const std::string classDir = root + "/sys/class/scsi_generic", hostDir = root + "/sys/class/scsi_host",
                    devices = root + "/sys/devices";
  std::filesystem::create_directories(classDir);
  std::filesystem::create_directories(hostDir);
  std::filesystem::create_directories(devices);
  const int count = in.Byte() % 4;
  for (int i = 0; i < count; ++i) {
    const std::string prefix = in.Byte() & 1 ? "sg" : "";
    const std::string node = classDir + "/" + EntryName(prefix + in.Text(8));
    const std::string target = in.Text(24);
    mkdir(node.c_str(), 0755);
    std::string link;
    for (char c : target) link += c == '\0' ? '_' : c;
    if (symlink(("../../../devices/" + link).c_str(), (node + "/device").c_str()) != 0) continue;
    const std::string folder = devices + "/" + EntryName(link);
    mkdir(folder.c_str(), 0755);
    for (const char* attribute : {"type", "vendor", "model"})
      if (in.Byte() & 1) platform::files::ReplaceFileAtomically(folder + "/" + attribute, in.Text(80));
  }
  for (int n = in.Byte() % 4; n > 0; --n)
    mkdir((hostDir + "/" + EntryName("host" + in.Text(8))).c_str(), 0755);

  auto kernel = sg::CreateLinuxSystem(root + "/sys", "/nonexistent");
  Expect(kernel->Available());
  const std::vector<sg::Node> nodes = kernel->Nodes();
  const std::vector<int> hosts = kernel->Hosts();
  Expect(std::is_sorted(hosts.begin(), hosts.end()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    const sg::Node& node = nodes[i];
    Expect(node.number >= 0 && (i == 0 || nodes[i - 1].number <= node.number));
    Expect(node.path.rfind("/nonexistent/sg", 0) == 0 && node.vendor.size() <= 64 && node.model.size() <= 64);
    Expect(node.vendor.empty() || node.vendor.back() != ' ');
  }

  ScriptedSystem scripted(nodes, hosts, in);
  for (int bus = 0; bus < 2; ++bus) {
    trx9::SetCurrentDeviceConfig(nullptr);
    try {
      std::unique_ptr<trx9::CIOInterface> io;
      if (bus == 0)
        io = std::make_unique<trx9::CScsiIO>(trx9::DefaultDeviceTable(), trx9::DefaultScsiIdentityTable(),
                                             scripted);
      else
        io = std::make_unique<trx9::AspiIO>(trx9::DefaultDeviceTable(), trx9::DefaultScsiIdentityTable(),
                                            scripted);
      Carry(*io, in);
    } catch (const trx9::DriverError&) {
      // No scanner among the nodes, or the search timed out: an answer.
    }
  }
  trx9::SetCurrentDeviceConfig(nullptr);
  return 0;
}
