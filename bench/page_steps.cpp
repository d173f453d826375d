// SPDX-License-Identifier: MIT
// The page processing steps at 300 dpi, per A4 page of text, one core each; then a job of
// text pages through trx9-scan against the simulator at a device's pace, with and without
// recognition: recognition runs beside the scan, so the job with it should take no longer than
// the longer of the scan alone and the recognition spread over the pipeline's workers, plus one
// page.
//
//   build/bench/page_steps [pages [MB/s [runs]]]   (default 20 pages, 10 MB/s, 5 runs per step)
//   build/bench/page_steps smoke                   (one run of each step, a 2-page job)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/process.h"
#include "imaging/process_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace process = imaging::process;
using imaging::PageBitmap;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* kText =
    "The scanner feeds each sheet past the sensor and the driver delivers the lines to the application in "
    "blocks of memory. Searchable documents let people find an invoice by its number or a letter by the name "
    "of the person who wrote it years ago. Please keep this page for your records and return the form below "
    "before the end of the month. ";

// A4 at 300 dpi, grey: a page of running text in DejaVu Sans 11 pt, turned by `degrees`.
bool TextPage(const fs::path& dir, const std::string& name, double degrees, std::string& pgm) {
  std::string text;
  for (int i = 0; i < 9; ++i) text += std::string(kText) + (i % 3 == 2 ? "\n\n" : "");
  std::ofstream(dir / "text.txt") << text;
  const fs::path png = dir / (name + ".png");
  pgm = (dir / (name + ".pgm")).string();
  std::ostringstream command;
  command << "pango-view -q '--font=DejaVu Sans 11' --dpi=300 --margin=240 --width=460 --rotate=" << degrees
          << " -o '" << png.string() << "' '" << (dir / "text.txt").string()
          << "' && pngtopnm -mix -background white '" << png.string()
          << "' | ppmtopgm | pnmpad -white -width 2480 "
          << "-height 3508 > '" << pgm << "'";
  return Run(command.str()) == 0;
}

PageBitmap ReadPgm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  PageBitmap page(w, h, 8);
  page.xRes = page.yRes = 300;
  for (int y = 0; y < h; ++y) in.read(reinterpret_cast<char*>(page.Row(y)), w);
  return page;
}

PageBitmap Colour(const PageBitmap& grey) {
  PageBitmap page(grey.Width(), grey.Height(), 24);
  page.xRes = page.yRes = 300;
  for (int y = 0; y < grey.Height(); ++y)
    for (int x = 0; x < grey.Width(); ++x)
      for (int c = 0; c < 3; ++c) page.Row(y)[3 * x + c] = grey.Row(y)[x];
  return page;
}

// The median of `runs` timings of `step` on a fresh copy of `page`.
double Median(int runs, const PageBitmap& page, const std::function<void(PageBitmap&)>& step) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    PageBitmap copy = page;
    const auto start = Clock::now();
    step(copy);
    t.push_back(Seconds(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The simulator as a child, its addresses from its first line.
struct Sim {
  pid_t pid = -1;
  std::string usbip, control;
  bool Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const size_t on = line.find(" on "), control = line.find(", control on ");
    if (on == std::string::npos || control == std::string::npos) return false;
    usbip = line.substr(on + 4, control - on - 4);
    this->control = line.substr(control + 13);
    return true;
  }
  ~Sim() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string(argv[1]) == "smoke";
  const int pages = smoke ? 2 : argc > 1 ? std::atoi(argv[1]) : 20;
  const double rate = !smoke && argc > 2 ? std::atof(argv[2]) : 10;
  const int runs = smoke ? 1 : argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path dir = fs::temp_directory_path() / ("trx9-page-steps-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  std::string straight, turned;
  if (!TextPage(dir, "straight", 0, straight) || !TextPage(dir, "turned", -3, turned)) {
    std::fprintf(stderr, "page_steps: pango-view and netpbm make the pages (pango1.0-tools, netpbm)\n");
    return 1;
  }
  const PageBitmap text = ReadPgm(straight), crooked = ReadPgm(turned), colour = Colour(text);
  PageBitmap shortSheet = text;  // the last fifth is the scanner's background
  for (int y = shortSheet.Height() * 4 / 5; y < shortSheet.Height(); ++y)
    for (int x = 0; x < shortSheet.Width(); ++x) shortSheet.Row(y)[x] = static_cast<uint8_t>(0xD0 + x % 5);

  std::string error;
  auto recogniser = process::Recogniser::Create("eng", error);
  if (!recogniser) {
    std::fprintf(stderr, "page_steps: %s\n", error.c_str());
    return 1;
  }
  size_t words = 0;
  struct Row {
    const char* step;
    double seconds;
  } rows[] = {
      {"crop (find the sheet, cut)",
       Median(runs, shortSheet, [](PageBitmap& p) { process::CropToSheet(p); })},
      {"deskew: find the angle", Median(runs, crooked, [](PageBitmap& p) { process::FindSkewDegrees(p); })},
      {"deskew: find and turn back 3°", Median(runs, crooked, [](PageBitmap& p) { process::Deskew(p); })},
      {"blank test", Median(runs, text, [](PageBitmap& p) { process::IsBlank(p); })},
      {"colour test (colour page without colour, to grey)",
       Median(runs, colour, [](PageBitmap& p) { process::GreyIfNoColour(p); })},
      {"text recognition (eng, one thread)",
       Median(runs, text, [&](PageBitmap& p) { words = recogniser->Recognise(p).size(); })},
  };
  std::printf("### Page steps, A4 at 300 dpi grey (2480 × 3508), median of %d, one thread\n\n", runs);
  std::printf("| step | ms per page |\n|---|---|\n");
  for (const Row& r : rows) std::printf("| %s | %.1f |\n", r.step, r.seconds * 1000);
  std::printf("\n(%zu words recognised on the page)\n\n", words);
  const double ocrPerPage = rows[5].seconds;

  // The job: the same text page on every sheet, at the simulator's bus rate.
  const std::string registry = (dir / "registry.reg").string();
  std::ofstream(registry) << "REGEDIT4\r\n";
  // trx9-scan's own settings, in its environment only (this process runs threads already).
  const std::string scanEnv =
      "TRX9_REGISTRY='" + registry + "' TRX9_INSTANCE=-page-steps-" + std::to_string(getpid()) + " ";
  std::ostringstream rateText;
  rateText << rate;
  Sim sim;
  if (!sim.Start({TRX9_SIM_BINARY, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--paper", "0",
                  "--paper-size", "a4", "--paper-image", straight, "--rate", rateText.str()})) {
    std::fprintf(stderr, "page_steps: the simulator did not start\n");
    return 1;
  }
  const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                 imaging::process::PagePipeline::kMaxWorkers);
  auto job = [&](const std::string& extra, const std::string& out) {
    Run(std::string(TRX9_SIM_BINARY) + " control " + sim.control + " paper 1 " + std::to_string(pages) +
        " >/dev/null");
    const auto start = Clock::now();
    const int status =
        Run(scanEnv + TRX9_SCAN + " --driver " + TRX9_DRIVER_LIBRARY + " --device " + sim.usbip +
            " --size a4 --resolution 300 " + extra + " -o '" + (dir / out).string() + "' >/dev/null");
    const double wall = Seconds(start);
    if (status != 0) std::fprintf(stderr, "page_steps: trx9-scan %s ended with %d\n", extra.c_str(), status);
    return wall;
  };
  const double scan = job("", "plain.pdf");
  const double ocr = job("--ocr eng", "ocr.pdf");
  // The recognition of the job's pages on their own, on the same pipeline and workers as the
  // job's (models loaded, pages side by side): what the cores can do, measured, not the single
  // thread's time divided by the workers (recognitions side by side share the caches and the
  // memory bus, and the cores may be hyper-threads).
  const double ideal = pages * ocrPerPage / workers;
  double spread = 0;
  {
    process::Steps steps;
    steps.ocrLanguages = "eng";
    const auto start = Clock::now();
    process::PagePipeline alone(
        steps, [](PageBitmap&, imaging::PageInfo&, int) { return true; }, workers);
    for (int i = 0; i < pages && alone.Ready(); ++i) alone.Push(PageBitmap(text), imaging::PageInfo{});
    alone.Finish();
    spread = Seconds(start);
  }
  const double onePage = std::max(scan / pages, ocrPerPage);
  const double bound = std::max(scan, spread) + onePage;
  std::printf("### A %d-page job with text recognition, %s MB/s, %d recognition workers\n\n", pages,
              rateText.str().c_str(), workers);
  std::printf("| job | wall s | s per page |\n|---|---|---|\n");
  std::printf("| scan to PDF | %.2f | %.3f |\n", scan, scan / pages);
  std::printf("| scan to PDF with --ocr eng | %.2f | %.3f |\n", ocr, ocr / pages);
  std::printf("| recognition alone, one thread's time divided by the workers | %.2f | %.3f |\n", ideal,
              ideal / pages);
  std::printf("| recognition alone on the workers, measured | %.2f | %.3f |\n", spread, spread / pages);
  std::printf("| bound: the longer of the two, plus one page | %.2f | |\n\n", bound);
  std::printf("with recognition / bound: %.3f (%s)\n", ocr / bound,
              ocr <= bound ? "recognition overlaps the scan" : "over the bound");
  return 0;
}
