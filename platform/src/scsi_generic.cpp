// SPDX-License-Identifier: MIT
#include "platform/scsi_generic.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"

namespace platform::sg {

namespace {

// Finds SCSI generic nodes through sysfs and sends them commands through the Linux sg driver.
// LinuxSystem lists nodes and hosts and opens a node as a LinuxDevice. A device runs a command
// either in one blocking call, Execute, or in the steps Submit, WaitForAnswer and Collect, which
// write, poll and read the same descriptor; Fill builds the request for both ways and Read copies
// out the answer. Result::kOk means only that the exchange with the driver worked, while the
// command's own status is in the Outcome. CurrentSystem gives the installed System or, without
// one, a shared kernel-backed one.
Result FromErrno(int error) {
  // A detached device answers ENODEV; ENXIO when its node outlived it.
  return error == ENODEV || error == ENXIO ? Result::kNoDevice : Result::kError;
}

// Only pointers to the CDB, data and sense buffers go into the header. The caller's buffers must
// therefore stay valid until the command is answered, which for Submit means until Collect.
void Fill(sg_io_hdr_t& h, const Command& c) {
  std::memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  switch (c.direction) {
    case DataDirection::kNone:
      h.dxfer_direction = SG_DXFER_NONE;
      break;
    case DataDirection::kIn:
      h.dxfer_direction = SG_DXFER_FROM_DEV;
      break;
    case DataDirection::kOut:
      h.dxfer_direction = SG_DXFER_TO_DEV;
      break;
  }
  h.cmd_len = c.cdbLength;
  h.cmdp = const_cast<unsigned char*>(c.cdb);
  // A command without data ignores the caller's length and pointer, so leftovers in them never
  // reach the driver.
  h.dxfer_len = c.direction == DataDirection::kNone ? 0 : c.length;
  h.dxferp = c.direction == DataDirection::kNone ? nullptr : c.data;
  h.mx_sb_len = c.senseCapacity;
  h.sbp = c.sense;
  h.timeout = c.timeoutMs;
}

void Read(const sg_io_hdr_t& h, Outcome& o) {
  o.status = h.status;
  o.hostStatus = h.host_status;
  o.driverStatus = h.driver_status;
  o.senseLength = h.sb_len_wr;
  // The residual is what was asked for but not transferred: a length of 512 with a residual of 112
  // means 400 bytes moved.
  o.residual = h.resid;
}

// Owns the descriptor from construction on and closes it when destroyed.
class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxDevice() override { close(fd_); }

  const std::string& Path() const override { return path_; }

  Result Execute(const Command& command, Outcome& outcome) override {
    sg_io_hdr_t h;
    Fill(h, command);
    // An interrupted SG_IO leaves its command running: it is not restarted.
    if (ioctl(fd_, SG_IO, &h) < 0) return FromErrno(errno);
    // Reached only when the ioctl worked, so after a failure the caller's outcome is unchanged.
    Read(h, outcome);
    return Result::kOk;
  }

  Result Submit(const Command& command) override {
    Fill(pending_, command);
    ssize_t n;
    do {
      n = write(fd_, &pending_, sizeof pending_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FromErrno(errno);
    return n == static_cast<ssize_t>(sizeof pending_) ? Result::kOk : Result::kError;
  }

  bool WaitForAnswer(std::chrono::nanoseconds bound) override {
    Clock& clock = CurrentClock();
    if (!clock.IsReal()) {
      // Another clock's time cannot bound a real poll: look, let the bound pass, look again.
      if (Ready(0)) return true;
      clock.Sleep(bound);
      return Ready(0);
    }
    const auto deadline = clock.Now() + bound;
    for (;;) {
      const auto left = deadline - clock.Now();
      if (left <= std::chrono::nanoseconds::zero()) return Ready(0);
      // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // The cap keeps the value within poll's int; a bound of 150 s is waited as 60, 60 and 30 s.
      if (Ready(static_cast<int>(std::min<int64_t>(ms, 60000)))) return true;
    }
  }

  // Called before an answer is there, the non-blocking read fails with EAGAIN and gives kError, so
  // WaitForAnswer comes first. Data and sense bytes arrive in the buffers named in Submit.
  Result Collect(Outcome& outcome) override {
    sg_io_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    ssize_t n;
    do {
      n = read(fd_, &h, sizeof h);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FromErrno(errno);
    if (n != static_cast<ssize_t>(sizeof h)) return Result::kError;
    Read(h, outcome);
    return Result::kOk;
  }

 private:
  // True when an answer (or an error or hang-up of the node) is there.
  bool Ready(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A signal makes poll return -1, which counts as not ready; on the real clock WaitForAnswer
    // then goes round again with the time left.
    int r = poll(&p, 1, timeoutMs);
    return r > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  const int fd_;
  const std::string path_;
  sg_io_hdr_t pending_{};
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// A directory that cannot be opened gives an empty list. Names come in readdir's order, so callers
// sort what they build from them.
std::vector<std::string> Entries(const std::string& dir, const char* prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  const size_t n = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, n) == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// "sg12" -> 12; -1 for anything else.
int NumberAfter(const std::string& name, size_t prefixLength) {
  // At least one and at most six digits are accepted, so the value stays at or below 999999 and
  // cannot overflow.
  if (name.size() <= prefixLength || name.size() > prefixLength + 6) return -1;
  int value = 0;
  for (size_t i = prefixLength; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

class LinuxSystem final : public System {
 public:
  LinuxSystem(std::string sysRoot, std::string devRoot)
      : classDir_(sysRoot + "/class/scsi_generic"),
        hostDir_(sysRoot + "/class/scsi_host"),
        devRoot_(devRoot) {}

  std::string Location() const override { return classDir_; }
  bool Available() override { return access(classDir_.c_str(), F_OK) == 0; }

  std::vector<Node> Nodes() override {
    std::vector<Node> nodes;
    for (const std::string& name : Entries(classDir_, "sg")) {
      Node node;
      node.number = NumberAfter(name, 2);
      if (node.number < 0) continue;
      const std::string device = classDir_ + "/" + name + "/device";
      // The device link ends in the SCSI address "host:channel:id:lun".
      char target[512];
      // One byte is held back because readlink does not write a terminating NUL.
      ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const char* address = std::strrchr(target, '/');
      address = address ? address + 1 : target;
      // A link ending in "/2:0:1:0" gives host 2, channel 0, id 1, lun 0; an entry without all
      // four numbers is skipped.
      if (std::sscanf(address, "%d:%d:%d:%d", &node.host, &node.channel, &node.id, &node.lun) != 4) continue;
      node.path = devRoot_ + "/" + name;
      if (auto type = files::ReadFile(device + "/type", 64)) {
        node.type = NumberAfter(Trimmed(*type), 0);
      }
      node.vendor = Trimmed(files::ReadFile(device + "/vendor", 64).value_or(""));
      node.model = Trimmed(files::ReadFile(device + "/model", 64).value_or(""));
      nodes.push_back(std::move(node));
    }
    // Sorted by number, not name, so sg2 comes before sg10.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
    return nodes;
  }

  std::vector<int> Hosts() override {
    std::vector<int> hosts;
    for (const std::string& name : Entries(hostDir_, "host")) {
      int number = NumberAfter(name, 4);
      if (number >= 0) hosts.push_back(number);
    }
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  }

  std::unique_ptr<Device> Open(const std::string& path) override {
    // Non-blocking: a read of the asynchronous interface never waits; SG_IO is not affected.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxDevice>(fd, path);
  }

 private:
  const std::string classDir_;
  const std::string hostDir_;
  const std::string devRoot_;
};

std::atomic<System*> g_system{nullptr};

}  // namespace

std::unique_ptr<System> CreateLinuxSystem(std::string sysRoot, std::string devRoot) {
  return std::make_unique<LinuxSystem>(std::move(sysRoot), std::move(devRoot));
}

System& CurrentSystem() {
  System* installed = g_system.load(std::memory_order_acquire);
  if (installed != nullptr) return *installed;
  static System* kernel = CreateLinuxSystem().release();  // immortal, like the clock
  return *kernel;
}

// The caller keeps ownership and must keep the object alive while references from CurrentSystem
// are in use; null goes back to the kernel-backed system. The release store pairs with the acquire
// load there, so a thread that sees the pointer also sees the finished object.
void SetSystem(System* system) {
  g_system.store(system, std::memory_order_release);
}

}  // namespace platform::sg
