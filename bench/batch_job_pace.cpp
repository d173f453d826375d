// SPDX-License-Identifier: MIT
// A duplex job through the driver against the simulator throttled to a device's pace (bus
// rate and sheet feed time), in batch mode and without it, beside the time the simulator
// needs to feed and transfer the same sheets: a plain loop of the commands (window, SCAN,
// READs of the driver's block size, RELEASE UNIT) with no driver, no copy and no pipeline,
// that spends the application's time on each page as the application does.
// The bus rate and feed time alone (every SCAN's feed plus every IN byte at the rate, from
// the simulator's command log) are printed too. In batch mode the scanner should never wait
// for the application: the goal of the job's time over the plain loop's (the simulator's
// time plus the application's own) is 1.05 or less.
//
// The application spends a while on each page after reading it (writing a file, say): the
// batch thread scans on meanwhile, the job without batch leaves the scanner waiting.
//
//   build/bench/batch_job_pace [sheets [MB/s [feed ms [application ms per page]]]]
//                              (default 3 sheets, 10 MB/s, 300 ms, 250 ms)
//   build/bench/batch_job_pace --smoke      (1 sheet, 1000 MB/s, no feed, no application time)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include "api/bsr4_scan.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "protocol/commands.h"
#include "protocol/window_description.h"
#include "simulator.h"
#include "transport/device_table.h"
#include "transport/usb/usb_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kModel = 0x0003;  // single-pass duplex
constexpr uint32_t kReadLines = 64;  // an application's read

// A4 at 300 dpi, grey, both sides.
ScanParameter Parameters() {
  ScanParameter p{};
  p.XRes = p.YRes = 300;
  p.Width = 2480;
  p.Length = 3507;
  p.PixelNum = 2480;
  p.LineNum = 3507;
  p.ScanMode = 2;
  p.BitPerPixel = 8;
  p.ScanMethod = 4;
  p.EnableBatchScan = 1;
  return p;
}

struct Result {
  double wall = 0, ideal = 0;
  uint32_t pages = 0;
};

struct Pace {
  uint32_t sheets;
  double rate;
  std::chrono::milliseconds feed;
  std::chrono::milliseconds pageWork;  // the application's, after each page
};

std::unique_ptr<trx9::sim::Simulator> StartSimulator(const Pace& pace) {
  trx9::sim::Simulator::Options o;
  o.models = {kModel};
  o.port = 0;
  o.paper = pace.sheets;
  o.paperStock.size = {9921, 14031};  // A4
  o.busRate = pace.rate;
  o.feedTime = pace.feed;
  auto sim = std::make_unique<trx9::sim::Simulator>(o);
  std::string error;
  if (!sim->Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    std::exit(1);
  }
  return sim;
}

// Every SCAN's feed and every IN byte at the bus rate.
double IdealSeconds(trx9::sim::Simulator& sim, const Pace& pace) {
  uint64_t inBytes = 0;
  uint32_t scans = 0;
  for (const auto& c : sim.Device(0).CommandLog()) {
    inBytes += c.dataInLength;
    if (c.Opcode() == trx9::protocol::opcode::kScan && c.status == 0) ++scans;
  }
  return scans * std::chrono::duration<double>(pace.feed).count() + double(inBytes) / pace.rate;
}

// One command with the scanner's framing: block, data phase, status byte. The status byte,
// or -1 on a transfer failure.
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
  return status;
}

// The plain loop over the same sheets: per sheet the window, RESERVE UNIT, SCAN, READs of
// the model's 512 KB blocks by turns front and rear, RELEASE UNIT, then the application's
// time for each of the sheet's two pages (none with `applicationWork` false).
Result PlainLoop(const Pace& pace, bool applicationWork) {
  auto sim = StartSimulator(pace);
  trx9::usb::UsbDeviceManager devices("127.0.0.1:" + std::to_string(sim->Port()));
  auto paths = devices.Enumerate([](trx9::usb::DeviceIds) { return true; });
  if (paths.empty()) std::exit(4);
  auto device = devices.Open(paths[0]);
  const ScanParameter p = Parameters();
  const auto window = trx9::engine::BuildWindow(p, sim->Device(0).Inquiry().data(), 0);
  const auto windowData = trx9::protocol::EncodeSetWindowData(window);
  const uint32_t lineBytes = trx9::engine::LineBytes(p);
  const uint32_t blockLines = 512 * 1024 / lineBytes;
  std::vector<uint8_t> block(size_t{blockLines} * lineBytes);
  sim->Device(0).ClearCommandLog();
  Result r;
  const auto start = Clock::now();
  for (uint32_t sheet = 0; sheet < pace.sheets; ++sheet) {
    const auto setWindow = trx9::protocol::SetWindowBlock();
    Command(*device, setWindow.data(), setWindow.size(), nullptr, 0, windowData.data(), windowData.size());
    const auto reserve = trx9::protocol::ReserveUnitBlock();
    Command(*device, reserve.data(), reserve.size(), nullptr, 0);
    const auto scan = trx9::protocol::ScanBlock(trx9::protocol::kScanControl);
    if (Command(*device, scan.data(), scan.size(), nullptr, 0) != 0) std::exit(5);
    for (uint32_t line = 0; line < p.LineNum; line += blockLines) {
      const uint32_t n = std::min(blockLines, p.LineNum - line) * lineBytes;
      for (int side = 0; side < 2; ++side) {
        const auto read = trx9::protocol::ReadBlock(trx9::protocol::dtc::kImage, 0, n);
        if (Command(*device, read.data(), read.size(), block.data(), n) < 0) std::exit(6);
      }
    }
    const auto release = trx9::protocol::ReleaseUnitBlock(false);
    Command(*device, release.data(), release.size(), nullptr, 0);
    r.pages += 2;
    if (applicationWork) std::this_thread::sleep_for(2 * pace.pageWork);
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.ideal = IdealSeconds(*sim, pace);
  return r;
}

Result DriverJob(bool batch, const Pace& pace) {
  auto simulator = StartSimulator(pace);
  trx9::sim::Simulator& sim = *simulator;
  // The simulator's threads already run: the settings change in-process, not in the environment.
  trx9::SetRegistryOverride("USBIP", "127.0.0.1:" + std::to_string(sim.Port()));
  trx9::SetRegistryOverride("IOOPTION", batch ? "MB" : "M");
  trx9::LoadSettings();

  Result r;
  {
    trx9::CBSR4Scan scanner;
    if (!scanner.InitialScanner()) std::exit(2);
    sim.Device(0).ClearCommandLog();
    const ScanParameter p = Parameters();
    const uint32_t lineBytes = trx9::engine::LineBytes(p);
    std::vector<uint8_t> app(size_t{lineBytes} * kReadLines);
    uint8_t straight[256];
    for (int i = 0; i < 256; ++i) straight[i] = static_cast<uint8_t>(i);
    const auto start = Clock::now();
    for (;;) {
      uint8_t paper = 0;
      if (!scanner.GetADFStatus(&paper)) break;
      if (!(paper & 1)) break;
      ScanParameter copy = p;
      bool ok = scanner.SetScanParameter(&copy);
      for (uint8_t c = 1; c <= 3 && ok; ++c) ok = scanner.SetGammaTable(straight, c, 256);
      ok = ok && scanner.StartScan();
      for (uint32_t line = 0; ok && line < p.LineNum; line += kReadLines) {
        const uint32_t n = std::min(kReadLines, p.LineNum - line);
        uint8_t flag = 0;
        ok = scanner.ReadScan(&flag, app.data(), n * lineBytes);
      }
      if (!ok || !scanner.StopScan()) {
        std::fprintf(stderr, "the job failed with %u\n", trx9::LastStatus());
        std::exit(3);
      }
      ++r.pages;
      std::this_thread::sleep_for(pace.pageWork);
    }
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  }
  r.ideal = IdealSeconds(sim, pace);
  trx9::SetCurrentDeviceConfig(nullptr);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // --smoke: one sheet at a bus rate no device has, no feed time, no application time.
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
    static char one[] = "1", fast[] = "1000", none[] = "0";
    static char* smokeArgs[] = {argv[0], one, fast, none, none, nullptr};
    argv = smokeArgs;
    argc = 5;
  }
  const uint32_t sheets = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 3;
  const double rate = (argc > 2 ? std::atof(argv[2]) : 10.0) * 1e6;
  const std::chrono::milliseconds feed(argc > 3 ? std::atoi(argv[3]) : 300);
  const std::chrono::milliseconds pageWork(argc > 4 ? std::atoi(argv[4]) : 250);
  if (sheets == 0 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [sheets [MB/s [feed ms [application ms per page]]]]\n", argv[0]);
    return 1;
  }
  char pattern[] = "/tmp/trx9-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  // Before any thread starts: a registry of our own (empty), so that no installed one is read.
  std::ofstream(folder + "/registry.reg") << "REGEDIT4\r\n";
  setenv("TRX9_REGISTRY", (folder + "/registry.reg").c_str(), 1);

  std::printf(
      "A4 300 dpi grey duplex, %u sheets; simulator at %.0f MB/s, %lld ms to feed a sheet; the application\n"
      "reads %u lines at a time and spends %lld ms on each page after reading it\n\n",
      sheets, rate / 1e6, static_cast<long long>(feed.count()), kReadLines,
      static_cast<long long>(pageWork.count()));
  const Pace pace{sheets, rate, feed, pageWork};
  const Result plain = PlainLoop(pace, true);
  std::printf("%-30s %6s %8s %13s %13s %10s\n", "job", "pages", "wall s", "rate+feed s", "vs rate+feed",
              "vs plain");
  auto row = [&](const char* name, const Result& r) {
    std::printf("%-30s %6u %8.3f %13.3f %13.3f %10.3f\n", name, r.pages, r.wall, r.ideal, r.wall / r.ideal,
                r.wall / plain.wall);
  };
  const Result batch = DriverJob(true, pace);
  row("driver, batch", batch);
  row("driver, without batch", DriverJob(false, pace));
  row("plain loop + application", plain);
  if (pace.pageWork.count() != 0) row("plain loop, no application", PlainLoop(pace, false));
  std::printf("\nbatch job / (simulator + application): %.3f (goal 1.05 or less)\n", batch.wall / plain.wall);
  std::filesystem::remove_all(folder);
  return 0;
}
