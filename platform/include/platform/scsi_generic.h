// SPDX-License-Identifier: MIT
// The Linux SCSI generic (sg) driver as the SCSI transports need it: the sg nodes with their
// SCSI address and identity from sysfs, and one command at a time on an open node, either
// with SG_IO or through sg's asynchronous interface (write the request, poll, read the answer).
//
// Contract, per operation:
// - None throws. A node whose device has gone answers kNoDevice from then on.
// - Execute blocks until the command ends, or until the kernel aborts it after its timeout.
// - Submit returns at once; WaitForAnswer waits at most its bound on the current clock (a
//   manual clock moves on by the bound instead of blocking); Collect reads the answer of the
//   submitted command. At most one command is in flight per Device, and the buffers named in
//   the submitted Command must stay valid until Collect returns or the Device is destroyed:
//   closing the node drops an answer still to come.
// - A Device is thread-compatible: one thread at a time. A System is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::sg {

enum class DataDirection { kNone, kIn, kOut };

// One SCSI command: the fields of sg's request header the transports fill in.
struct Command {
  DataDirection direction = DataDirection::kNone;
  const uint8_t* cdb = nullptr;
  uint8_t cdbLength = 0;
  uint8_t* data = nullptr;  // read from for kOut, written to for kIn
  uint32_t length = 0;
  uint8_t* sense = nullptr;  // receives automatic sense data
  uint8_t senseCapacity = 0;
  uint32_t timeoutMs = 0;  // the kernel aborts the command after this
};

// How a command ended: the fields of sg's reply header.
struct Outcome {
  uint8_t status = 0;         // the SCSI status byte
  uint16_t hostStatus = 0;    // the host adapter's verdict (kDidOk ...)
  uint16_t driverStatus = 0;  // the midlayer's verdict; the low nibble kDriverSense only says sense came
  uint8_t senseLength = 0;    // sense bytes written
  int32_t residual = 0;       // bytes of the data phase that did not move
};

// Host adapter verdicts (the kernel's DID_ codes) the transports tell apart.
inline constexpr uint16_t kDidOk = 0x00;
inline constexpr uint16_t kDidNoConnect = 0x01;
inline constexpr uint16_t kDidBusBusy = 0x02;
inline constexpr uint16_t kDidTimeOut = 0x03;
inline constexpr uint16_t kDidBadTarget = 0x04;
inline constexpr uint16_t kDidAbort = 0x05;
inline constexpr uint16_t kDidParity = 0x06;
inline constexpr uint16_t kDidError = 0x07;
inline constexpr uint16_t kDidReset = 0x08;
inline constexpr uint16_t kDriverSense = 0x08;
inline constexpr uint16_t kDriverTimeout = 0x06;

// The system call itself.
enum class Result { kOk, kNoDevice, kError };

class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& Path() const = 0;
  // SG_IO.
  virtual Result Execute(const Command& command, Outcome& outcome) = 0;
  // The asynchronous interface.
  virtual Result Submit(const Command& command) = 0;
  // True when the answer can be collected (or the node has failed: Collect then says how).
  virtual bool WaitForAnswer(std::chrono::nanoseconds bound) = 0;
  virtual Result Collect(Outcome& outcome) = 0;
};

// An sg node and the SCSI device behind it, as sysfs describes it.
struct Node {
  std::string path;  // "/dev/sgN"
  int number = 0;    // N
  int host = 0;      // host adapter number
  int channel = 0;
  int id = 0;  // target id
  int lun = 0;
  int type = -1;       // peripheral device type; -1 unknown
  std::string vendor;  // INQUIRY vendor and model as sysfs shows them, trailing blanks removed
  std::string model;
};

class System {
 public:
  virtual ~System() = default;
  // Where the driver is found, for the log.
  virtual std::string Location() const = 0;
  // False when the kernel has no sg support (the sg class is absent).
  virtual bool Available() = 0;
  // Every node, by node number.
  virtual std::vector<Node> Nodes() = 0;
  // The host adapters' numbers, ascending.
  virtual std::vector<int> Hosts() = 0;
  // Opens a node read-write; null when it cannot be opened.
  virtual std::unique_ptr<Device> Open(const std::string& path) = 0;
};

// The kernel's sg driver, described by sysfs under `sysRoot`, nodes under `devRoot`.
std::unique_ptr<System> CreateLinuxSystem(std::string sysRoot = "/sys", std::string devRoot = "/dev");

// The system in use: the kernel's unless a test has installed another.
System& CurrentSystem();
// Installs `system` for the whole process (null restores the kernel's). Tests only.
void SetSystem(System* system);

class ScopedSystem {
 public:
  explicit ScopedSystem(System& system) { SetSystem(&system); }
  ~ScopedSystem() { SetSystem(nullptr); }
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;
};

}  // namespace platform::sg
