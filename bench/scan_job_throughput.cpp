// SPDX-License-Identifier: MIT
// Scan throughput of the driver against the simulator at unlimited bus rate, beside its
// peers from the same run: a plain bulk-read loop that moves the same bytes from the same
// simulator without the driver (the command framing by hand over the same USB/IP client),
// and memcpy of the same bytes. A4 duplex sheets on the single-pass duplex model: 600 dpi
// colour and 300 dpi grey, the driver single- and multi-threaded.
//
//   build/bench/scan_job_throughput [rounds [dpi] | --smoke]
//
// A second reference, the plain loop with the rear side held, moves the same bytes into an
// application's buffer in the order the driver hands them out (front while it arrives, rear
// from a held page afterwards): what any driver of this scanner must do at the least. A third,
// the same loop with the same commands, also sends per sheet the commands the application's
// calls make any driver of this scanner send (paper checks, lamp check, tone tables), in the
// driver's order and with its data sizes; the run prints both sequences, read from the
// simulator's command log, so that a difference shows.
//
// Prints pages per minute and MB/s of each, the driver's time over the bulk loop's and the two
// held loops' (also paired by round: the median of the rounds' ratios), and the memory the
// driver holds for a 600 dpi colour duplex job.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "pages/page_buffer.h"
#include "protocol/commands.h"
#include "protocol/window_description.h"
#include "simulator.h"
#include "transport/device_table.h"
#include "transport/usb/usb_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// The process's processor time (every thread, the in-process simulator's as well).
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One sheet: wall time, and the processor time all threads spent on it.
struct Sample {
  double wall = 0, cpu = 0;
  Sample PerSheet(uint32_t sheets) const { return {wall / sheets, cpu / sheets}; }
};

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(CpuSeconds()) {}
  Sample Read() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), CpuSeconds() - cpu_};
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

struct Job {
  const char* name;
  uint16_t dpi;
  uint8_t mode, bits;
  uint16_t pixels, lines;
};
constexpr Job kJobs[] = {{"A4 600 dpi colour duplex", 600, 4, 24, 4960, 7014},
                         {"A4 300 dpi grey duplex", 300, 2, 8, 2480, 3507}};
constexpr uint16_t kModel = 0x0003;  // single-pass duplex
constexpr uint32_t kReadLines = 64;  // an application's read

ScanParameter Parameters(const Job& j) {
  ScanParameter p{};
  p.XRes = p.YRes = j.dpi;
  p.Width = static_cast<uint16_t>(j.pixels * 300 / j.dpi);
  p.Length = static_cast<uint16_t>(j.lines * 300 / j.dpi);
  p.PixelNum = j.pixels;
  p.LineNum = j.lines;
  p.ScanMode = j.mode;
  p.BitPerPixel = j.bits;
  p.ScanMethod = 4;
  p.EnableBatchScan = 1;
  return p;
}

// Sheets timed in a row after one that warms up: a sheet at 300 dpi is over in 30 ms, less than
// the pauses this machine's neighbours cause, so the figure of a round is the mean of several.
uint32_t TimedSheets(const Job& j) {
  return j.dpi >= 600 ? 2 : 8;
}

uint64_t SheetBytes(const Job& j) {
  return 2ull * j.bits / 8 * j.pixels * j.lines;
}

std::unique_ptr<trx9::sim::Simulator> StartSimulator(uint32_t sheets) {
  trx9::sim::Simulator::Options o;
  o.models = {kModel};
  o.port = 0;
  o.paper = sheets;
  o.paperStock.size = {9921, 14031};  // A4
  auto sim = std::make_unique<trx9::sim::Simulator>(o);
  std::string error;
  if (!sim->Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    std::exit(1);
  }
  return sim;
}

// The simulator's threads already run: the settings change in-process, not in the environment.
void UseSimulator(uint16_t port, bool multiThread) {
  trx9::SetRegistryOverride("USBIP", "127.0.0.1:" + std::to_string(port));
  trx9::SetRegistryOverride("IOOPTION", multiThread ? "M" : "");
  trx9::LoadSettings();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// The rounds' ratios' median within its 95 % confidence interval, from the order statistics alone
// (no assumption on how a loaded machine spreads them): ranks n/2 ∓ 0.98 √n of the sorted values.
// Empty for fewer than six rounds, where the interval is the whole range.
struct Interval {
  double low = 0, high = 0;
  bool known = false;
};
Interval MedianInterval(std::vector<double> v) {
  const size_t n = v.size();
  if (n < 6) return {};
  std::sort(v.begin(), v.end());
  const double half = 0.98 * std::sqrt(double(n));
  const auto low = static_cast<size_t>(std::max(0.0, std::floor((double(n) - 1) / 2 - half)));
  const auto high = std::min(n - 1, static_cast<size_t>(std::ceil((double(n) - 1) / 2 + half)));
  return {v[low], v[high], true};
}
double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

struct Memory {
  uint64_t pipeline = 0, rearPage = 0;
};

// The commands of the device's log other than the image READs, one word each ("08<1",
// "24>70#1A2B", "28:A0<1": opcode, data type, bytes out with a hash of them, or bytes in), in
// their order.
std::string SheetCommands(const trx9::sim::Firmware& device) {
  std::string out;
  for (const auto& r : device.CommandLog()) {
    const uint8_t op = r.Opcode();
    const bool data = op == trx9::protocol::opcode::kRead || op == trx9::protocol::opcode::kSend;
    if (op == trx9::protocol::opcode::kRead && r.cdb[2] == trx9::protocol::dtc::kImage) continue;
    char word[32];
    if (data)
      std::snprintf(word, sizeof word, "%02X:%02X", op, r.cdb[2]);
    else
      std::snprintf(word, sizeof word, "%02X", op);
    std::string w = word;
    if (r.dataOutLength != 0) {
      uint32_t hash = 2166136261u;  // FNV-1a of the data, so that a different window or table shows
      for (uint8_t byte : r.dataOut) hash = (hash ^ byte) * 16777619u;
      std::snprintf(word, sizeof word, "#%04X", hash & 0xFFFF);
      w += ">" + std::to_string(r.dataOutLength) + word;
    }
    if (r.dataInLength != 0) w += "<" + std::to_string(r.dataInLength);
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// Seconds a sheet of a job through the driver, the mean of the TimedSheets after the first
// (which warms the buffers up), as an application scans: per page the parameters, the tone
// tables, StartScan, ReadScan of kReadLines lines at a time, StopScan.
// `commands`: the last sheet's commands (SheetCommands).
Sample DriverSheet(const Job& j, bool multiThread, Memory* memory, std::string* commands = nullptr) {
  const uint32_t sheets = TimedSheets(j);
  auto sim = StartSimulator(sheets + 1);
  UseSimulator(sim->Port(), multiThread);
  trx9::CBSR4Scan scanner;
  if (!scanner.InitialScanner()) std::exit(2);
  const ScanParameter p = Parameters(j);
  const uint32_t lineBytes = trx9::engine::LineBytes(p);
  std::vector<uint8_t> app(size_t{lineBytes} * kReadLines);
  uint8_t straight[256];
  for (int i = 0; i < 256; ++i) straight[i] = static_cast<uint8_t>(i);
  Stopwatch watch;
  for (uint32_t sheet = 0; sheet <= sheets; ++sheet) {
    sim->Device(0).ClearCommandLog();
    if (sheet == 1) watch = Stopwatch();  // the first sheet warms up
    for (int side = 0; side < 2; ++side) {
      ScanParameter copy = p;
      bool ok = scanner.SetScanParameter(&copy);
      for (uint8_t c = 1; c <= 3 && ok; ++c) ok = scanner.SetGammaTable(straight, c, 256);
      ok = ok && scanner.StartScan();
      for (uint32_t line = 0; ok && line < p.LineNum; line += kReadLines) {
        const uint32_t n = std::min<uint32_t>(kReadLines, p.LineNum - line);
        uint8_t flag = 0;
        ok = scanner.ReadScan(&flag, app.data(), n * lineBytes);
      }
      if (memory != nullptr && side == 0) {
        memory->pipeline = scanner.Engine().GetPipeline().AllocatedBytes();
        memory->rearPage = scanner.State().RearPageBuffer->Capacity();
      }
      ok = scanner.StopScan() && ok;
      if (!ok) {
        std::fprintf(stderr, "driver: sheet %u side %d failed with %u\n", sheet, side, trx9::LastStatus());
        std::exit(3);
      }
    }
  }
  if (commands != nullptr) *commands = SheetCommands(sim->Device(0));
  return watch.Read().PerSheet(sheets);
}

// One command with the scanner's framing: block, data phase, status byte (and the sense
// after CHECK CONDITION). The status byte, or -1 on a transfer failure.
int Command(trx9::usb::UsbDevice& d, const uint8_t* block, size_t blockLength, uint8_t* in, size_t inLength,
            const uint8_t* out = nullptr, size_t outLength = 0) {
  uint8_t cdb[10] = {};
  std::memcpy(cdb, block, blockLength);
  size_t moved = 0;
  if (d.BulkWrite({cdb, 10}, moved, 30000) != trx9::usb::UsbStatus::Ok) return -1;
  if (outLength != 0 && d.BulkWrite({out, outLength}, moved, 30000) != trx9::usb::UsbStatus::Ok) return -1;
  if (inLength != 0 && d.BulkRead({in, inLength}, moved, 30000) != trx9::usb::UsbStatus::Ok) return -1;
  uint8_t status = 0;
  if (d.BulkRead({&status, 1}, moved, 30000) != trx9::usb::UsbStatus::Ok) return -1;
  if (status == 2) {
    const auto sense = trx9::protocol::Padded(trx9::protocol::RequestSenseBlock());
    uint8_t data[22];
    Command(d, sense.data(), sense.size(), data, sizeof data);
  }
  return status;
}

// The simulator's device opened without the driver, with the job's window, as both plain loops
// drive it: the window, RESERVE UNIT and SCAN at a sheet's start, READs of 512 KB blocks (the
// model's row), RELEASE UNIT at its end.
struct PlainScanner {
  explicit PlainScanner(const Job& j)
      : sheets(TimedSheets(j)),
        sim(StartSimulator(sheets + 1)),
        devices("127.0.0.1:" + std::to_string(sim->Port())),
        p(Parameters(j)),
        lineBytes(trx9::engine::LineBytes(p)),
        blockLines(512 * 1024 / lineBytes) {
    auto paths = devices.Enumerate([](trx9::usb::DeviceIds) { return true; });
    if (paths.empty()) std::exit(4);
    device = devices.Open(paths[0]);
    const auto window =
        trx9::protocol::EncodeSetWindowData(trx9::engine::BuildWindow(p, sim->Device(0).Inquiry().data(), 0));
    windowData.assign(window.begin(), window.end());
  }
  void StartSheet() {
    SetWindow();
    ReserveAndScan();
  }
  // The block of lines from `line` on, into `into`; its lines.
  uint32_t Read(uint32_t line, uint8_t* into) {
    const uint32_t lines = std::min(blockLines, p.LineNum - line);
    const auto read = trx9::protocol::ReadBlock(trx9::protocol::dtc::kImage, 0, lines * lineBytes);
    if (Command(*device, read.data(), read.size(), into, lines * lineBytes) < 0) std::exit(6);
    return lines;
  }
  void EndSheet() {
    const auto release = trx9::protocol::ReleaseUnitBlock(false);
    Command(*device, release.data(), release.size(), nullptr, 0);
  }
  // The paper check the driver makes when the parameters are set (`needPaper`) and when a page
  // ends (whether the job goes on).
  bool MediaCheck(bool needPaper) {
    const auto check = trx9::protocol::MediaCheckBlock();
    uint8_t paper = 0;
    if (Command(*device, check.data(), check.size(), &paper, 1) != 0 || (needPaper && (paper & 1) == 0))
      std::exit(7);
    return (paper & 1) != 0;
  }
  // The lamp check after the window.
  void LampCheck() {
    const auto lamp = trx9::protocol::ReadBlock(trx9::protocol::dtc::kLamp, 0, 1);
    uint8_t on = 0;
    if (Command(*device, lamp.data(), lamp.size(), &on, 1) != 0 || on != 1) std::exit(8);
  }
  // One colour's tone table as the driver sends the application's 8-bit one to this model:
  // widened to 16 bits, big-endian.
  void SendToneTable(uint16_t colour) {
    uint8_t wire[trx9::protocol::kGammaTable16Length];
    for (int i = 0; i < 256; ++i) wire[2 * i] = wire[2 * i + 1] = static_cast<uint8_t>(i);
    const auto send = trx9::protocol::SendBlock(trx9::protocol::dtc::kGammaTable, colour - 1, sizeof wire);
    if (Command(*device, send.data(), send.size(), nullptr, 0, wire, sizeof wire) != 0) std::exit(9);
  }
  void SetWindow() {
    const auto setWindow = trx9::protocol::SetWindowBlock();
    if (Command(*device, setWindow.data(), setWindow.size(), nullptr, 0, windowData.data(),
                windowData.size()) != 0)
      std::exit(10);
  }
  void ReserveAndScan() {
    const auto reserve = trx9::protocol::ReserveUnitBlock();
    if (Command(*device, reserve.data(), reserve.size(), nullptr, 0) != 0) std::exit(11);
    const auto scan = trx9::protocol::ScanBlock(trx9::protocol::kScanControl);
    if (Command(*device, scan.data(), scan.size(), nullptr, 0) != 0) std::exit(5);
  }

  const uint32_t sheets;  // timed, after one that warms up
  std::unique_ptr<trx9::sim::Simulator> sim;
  trx9::usb::UsbDeviceManager devices;
  std::unique_ptr<trx9::usb::UsbDevice> device;
  const ScanParameter p;
  const uint32_t lineBytes, blockLines;
  std::vector<uint8_t> windowData;
};

// Seconds a sheet of a plain loop (timed as the driver's): READs of the driver's block size by
// turns front and rear, each into the same block. No copy, no pipeline.
Sample BulkSheet(const Job& j) {
  PlainScanner s(j);
  std::vector<uint8_t> block(size_t{s.blockLines} * s.lineBytes);
  Stopwatch watch;
  for (uint32_t sheet = 0; sheet <= s.sheets; ++sheet) {
    if (sheet == 1) watch = Stopwatch();  // the first sheet warms up
    s.StartSheet();
    for (uint32_t line = 0; line < s.p.LineNum;) {
      s.Read(line, block.data());
      line += s.Read(line, block.data());
    }
    s.EndSheet();
  }
  return watch.Read().PerSheet(s.sheets);
}

// The commands of a sheet as the driver sends them for the application's calls (SetScanParameter:
// paper check, window, lamp check; the three SetGammaTable calls; StartScan: RESERVE UNIT, SCAN;
// StopScan: RELEASE UNIT, then the paper check that tells whether the job goes on).
struct SameCommands {
  PlainScanner& s;
  void StartSheet() {
    s.MediaCheck(true);
    s.SetWindow();
    s.LampCheck();
    for (uint16_t c = 1; c <= 3; ++c) s.SendToneTable(c);
    s.ReserveAndScan();
  }
  void EndSheet() {
    s.EndSheet();
    s.MediaCheck(false);
  }
};

// The same loop as an application that reads the sheet as the driver hands it out needs it:
// READs of the same 512 KB blocks, the front handed to the application in its own reads of
// kReadLines lines (as the driver's application reads), the rear into a page held until the
// front is done (allocated and touched beforehand), then handed out from the page in the same
// reads. A front block that fits what the application's read still wants is read straight into
// the application's buffer, any other into a block the reads then take from. The least any
// driver of a single-pass duplex scanner that reads the device in blocks can do: one copy into
// the caller's buffer of each line that came in a block the caller's read could not hold; no
// pipeline, no slot. `sameCommands`: with the driver's commands per sheet (SameCommands), and
// `commands` gets the last sheet's commands (SheetCommands).
Sample HeldRearSheet(const Job& j, bool sameCommands = false, std::string* commands = nullptr) {
  PlainScanner s(j);
  SameCommands driverCommands{s};
  const uint32_t lineBytes = s.lineBytes;
  std::vector<uint8_t> block(size_t{s.blockLines} * lineBytes), app(size_t{kReadLines} * lineBytes);
  std::vector<uint8_t> rear(size_t{s.p.LineNum} * lineBytes, 1);
  // The application's reads of the lines [0, count) of `source`.
  auto handOut = [&](const uint8_t* source, uint32_t count) {
    for (uint32_t l = 0; l < count; l += kReadLines) {
      std::memcpy(app.data(), source + size_t{l} * lineBytes,
                  size_t{std::min(kReadLines, count - l)} * lineBytes);
      asm volatile("" : : "r"(app.data()) : "memory");
    }
  };
  Stopwatch watch;
  for (uint32_t sheet = 0; sheet <= s.sheets; ++sheet) {
    s.sim->Device(0).ClearCommandLog();
    if (sheet == 1) watch = Stopwatch();  // the first sheet warms up
    sameCommands ? driverCommands.StartSheet() : s.StartSheet();
    uint32_t line = 0;      // lines of each side read
    uint32_t buffered = 0;  // front lines in `block` the application has not taken yet
    const uint8_t* cursor = block.data();
    // The next block of both sides, the front into `front`.
    auto readBoth = [&](uint8_t* front) {
      const uint32_t n = s.Read(line, front);
      s.Read(line, rear.data() + size_t{line} * lineBytes);
      line += n;
      return n;
    };
    for (uint32_t handed = 0; handed < s.p.LineNum;) {
      uint32_t wanted = std::min(kReadLines, s.p.LineNum - handed);
      handed += wanted;
      uint8_t* out = app.data();
      while (wanted > 0) {
        if (buffered == 0) {
          const uint32_t next = std::min(s.blockLines, s.p.LineNum - line);
          if (next <= wanted) {
            readBoth(out);
            out += size_t{next} * lineBytes, wanted -= next;
            continue;
          }
          buffered = readBoth(block.data()), cursor = block.data();
        }
        const uint32_t n = std::min(buffered, wanted);
        std::memcpy(out, cursor, size_t{n} * lineBytes);
        out += size_t{n} * lineBytes, cursor += size_t{n} * lineBytes;
        buffered -= n, wanted -= n;
      }
      asm volatile("" : : "r"(app.data()) : "memory");
    }
    sameCommands ? driverCommands.EndSheet() : s.EndSheet();
    handOut(rear.data(), s.p.LineNum);
  }
  if (commands != nullptr) *commands = SheetCommands(s.sim->Device(0));
  return watch.Read().PerSheet(s.sheets);
}

Sample MemcpySheet(const Job& j) {
  const uint64_t bytes = SheetBytes(j);
  std::vector<uint8_t> from(512 * 1024, 0x5A), to(512 * 1024);
  const Stopwatch watch;
  for (uint64_t done = 0; done < bytes; done += from.size()) {
    std::memcpy(to.data(), from.data(), std::min<uint64_t>(from.size(), bytes - done));
    asm volatile("" : : "r"(to.data()) : "memory");
  }
  return watch.Read();
}

uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    uint64_t kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --smoke: one round of the 300 dpi job, to show the program works (no figure to keep).
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A second number runs only the job of that resolution (600 or 300).
  const uint32_t onlyDpi = !smoke && argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
  char pattern[] = "/tmp/trx9-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  // Before any thread starts: the driver's folders and a registry of our own (empty).
  setenv("TRX9_SYSDIR", folder.c_str(), 1);
  std::ofstream(folder + "/registry.reg") << "REGEDIT4\r\n";
  setenv("TRX9_REGISTRY", (folder + "/registry.reg").c_str(), 1);
  std::printf(
      "%d rounds; each path scans a sheet that warms up, then %u sheets at 600 dpi and %u at 300 dpi in a\n"
      "row, timed, a round; the paths by turns, each round starting one path later, so that the load of\n"
      "the machine and the place in the round weigh on them alike. Seconds a sheet: the timed sheets'\n"
      "mean. Wall time: the best round; processor time (all threads, the in-process simulator's\n"
      "rendering included): the median.\n\n",
      rounds, TimedSheets(kJobs[0]), TimedSheets(kJobs[1]));
  std::printf("%-26s %-26s %8s %9s %8s %8s %8s %8s %8s %8s %8s %8s\n", "job", "path", "s/sheet", "pages/min",
              "MB/s", "vs bulk", "cpu s", "cpu vs", "vs held", "cpu vs", "vs same", "cpu vs");
  Memory memory;
  std::vector<std::pair<std::string, std::string>> commands;  // per job and path: the sheet's commands
  std::vector<std::string> pairedLines;
  for (const Job& j : kJobs) {
    if ((smoke && j.dpi == 600) || (onlyDpi != 0 && j.dpi != onlyDpi)) continue;
    std::vector<Sample> bulk, held, same, single, threaded, copy;
    std::string singleCommands, threadedCommands, sameCommands;
    // A path's place in the round weighs on it (what the one before left in the caches and the
    // allocator): each round starts one path later.
    const std::function<void()> paths[] = {
        [&] { bulk.push_back(BulkSheet(j)); },
        [&] { held.push_back(HeldRearSheet(j)); },
        [&] { same.push_back(HeldRearSheet(j, true, &sameCommands)); },
        [&] { single.push_back(DriverSheet(j, false, nullptr, &singleCommands)); },
        [&] {
          threaded.push_back(DriverSheet(j, true, j.dpi == 600 ? &memory : nullptr, &threadedCommands));
        },
    };
    constexpr int kPaths = sizeof paths / sizeof paths[0];
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < kPaths; ++i) paths[(r + i) % kPaths]();
      copy.push_back(MemcpySheet(j));
    }
    commands.emplace_back(std::string(j.name) + ", driver, one thread", singleCommands);
    commands.emplace_back(std::string(j.name) + ", driver, stage threads", threadedCommands);
    commands.emplace_back(std::string(j.name) + ", plain loop, same commands", sameCommands);
    auto pick = [](const std::vector<Sample>& v, double Sample::*field) {
      std::vector<double> out;
      for (const Sample& s : v) out.push_back(s.*field);
      return out;
    };
    const double mb = SheetBytes(j) / 1e6;
    const double wallRef = Min(pick(bulk, &Sample::wall)), cpuRef = Median(pick(bulk, &Sample::cpu));
    const double wallHeld = Min(pick(held, &Sample::wall)), cpuHeld = Median(pick(held, &Sample::cpu));
    const double wallSame = Min(pick(same, &Sample::wall)), cpuSame = Median(pick(same, &Sample::cpu));
    auto row = [&](const char* path, const std::vector<Sample>& v) {
      const double wall = Min(pick(v, &Sample::wall)), cpu = Median(pick(v, &Sample::cpu));
      std::printf("%-26s %-26s %8.3f %9.1f %8.1f %7.1f%% %8.3f %7.1f%% %7.1f%% %7.1f%% %7.1f%% %7.1f%%\n",
                  j.name, path, wall, 2 * 60 / wall, mb / wall, 100 * (wall / wallRef - 1), cpu,
                  100 * (cpu / cpuRef - 1), 100 * (wall / wallHeld - 1), 100 * (cpu / cpuHeld - 1),
                  100 * (wall / wallSame - 1), 100 * (cpu / cpuSame - 1));
    };
    row("driver, one thread", single);
    row("driver, stage threads", threaded);
    row("plain bulk reads", bulk);
    row("plain loop, rear held", held);
    row("plain loop, same commands", same);
    row("memcpy of the bytes", copy);
    // The same comparisons paired by round: the median of each round's ratio, so that a round
    // the whole machine was slow in weighs on both sides of the ratio alike.
    auto ratios = [&](const std::vector<Sample>& v, const std::vector<Sample>& ref, double Sample::*field) {
      std::vector<double> out;
      for (size_t r = 0; r < v.size(); ++r) out.push_back(v[r].*field / (ref[r].*field));
      return out;
    };
    auto paired = [&](const std::vector<Sample>& v, const std::vector<Sample>& ref, double Sample::*field) {
      return 100 * (Median(ratios(v, ref, field)) - 1);
    };
    for (const auto& [path, v] :
         {std::pair<const char*, const std::vector<Sample>*>{"driver, one thread", &single},
          {"driver, stage threads", &threaded}}) {
      pairedLines.push_back(std::string(j.name) + ", " + path);
      char figures[160];
      std::snprintf(figures, sizeof figures,
                    "vs held %+6.1f %% (cpu %+6.1f %%), vs same commands %+6.1f %% (cpu %+6.1f %%)",
                    paired(*v, held, &Sample::wall), paired(*v, held, &Sample::cpu),
                    paired(*v, same, &Sample::wall), paired(*v, same, &Sample::cpu));
      pairedLines.back() += std::string(52 - std::min<size_t>(52, pairedLines.back().size()), ' ') + figures;
      // How far the median of the wall-time ratio to the same commands can be trusted.
      const Interval in = MedianInterval(ratios(*v, same, &Sample::wall));
      if (in.known) {
        std::snprintf(figures, sizeof figures, ", 95 %% interval %+.1f to %+.1f %%", 100 * (in.low - 1),
                      100 * (in.high - 1));
        pairedLines.back() += figures;
      }
    }
  }
  std::printf(
      "\nPaired by round (the median of the rounds' ratios; for the wall time against the same commands,\n"
      "the median's 95 %% confidence interval from the rounds' order, from six rounds on):\n");
  for (const std::string& line : pairedLines) std::printf("  %s\n", line.c_str());
  // The reference is only fair while it sends what the driver sends.
  std::printf(
      "\nCommands of the last sheet other than the image READs (opcode:data type, >bytes out#hash, <bytes "
      "in):\n");
  for (size_t i = 0; i < commands.size(); ++i) {
    const bool differs = i % 3 != 2 && commands[i].second != commands[i / 3 * 3 + 2].second;
    std::printf("  %-52s %s%s\n", commands[i].first.c_str(), commands[i].second.c_str(),
                differs ? "  (differs from the reference)" : "");
  }
  if (memory.pipeline != 0) {
    std::printf(
        "\n600 dpi colour duplex job: pipeline buffers %.1f MB, rear page %.1f MB; process peak RSS %.1f MB "
        "(simulator included)\n",
        memory.pipeline / 1e6, memory.rearPage / 1e6, PeakResidentBytes() / 1e6);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
