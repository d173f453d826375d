// SPDX-License-Identifier: MIT
// trx9-scan: a scanning front end over the driver's C interface, the way an application uses
// it: the library loaded at run time, every sheet in the feeder scanned page by page with the
// documented calls, the pages written as PDF, TIFF, JPEG or PNM.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/driver_exports.h"
#include "client/held_retry.h"
#include "client/page_setup.h"
#include "client/scan_service.h"
#include "client/status_text.h"
#include "client/usbip_server.h"
#include "imaging/page_writer.h"
#include "imaging/process_pipeline.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/output_file.h"
#include "platform/registry.h"
#include "platform/stop_signals.h"
#include "tools/scan_options.h"
#include "trx9driver.h"

namespace {

using namespace trx9::scan;
using namespace trx9::client;

constexpr int kExitFailure = 1, kExitUsage = 2, kExitNoDriver = 3, kExitOutput = 4, kExitInterrupted = 130;
constexpr int kLampAttempts = 5;

using Driver = DriverExports;

// Every stop request (SIGINT, SIGTERM) is also a cancel for the driver, so a read that is
// waiting (a paced page, a slow device) returns at once.
std::atomic<bool> g_stopRequested{false};
std::atomic<decltype(&::DoCancel)> g_cancel{nullptr};

bool StopRequested() {
  return g_stopRequested.load();
}

// Progress on a terminal only: one line that rewrites itself whole, so a shorter line never
// keeps the tail of a longer one. Thread-bound.
class Progress {
 public:
  Progress() : tty_(isatty(STDERR_FILENO) == 1) {}
  void Say(const std::string& text) {
    if (!tty_) return;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = !text.empty();
  }
  // The job so far: pages written, the page being read and how far.
  void Page(int pagesDone, int page, int sheet, bool rear, int lines, int total) {
    const int width = 30;
    const int filled = total > 0 ? lines * width / total : width;
    char line[160];
    std::snprintf(line, sizeof line, "%d page(s) done; page %d (sheet %d%s) [%.*s%*s] %d%%", pagesDone, page,
                  sheet, rear ? ", rear" : "", filled, "##############################", width - filled, "",
                  total > 0 ? lines * 100 / total : 100);
    Say(line);
  }
  // Before a message of its own: the progress line is cleared, not left half-written.
  void Clear() {
    if (shown_) Say("");
  }
  void Done() {
    if (tty_ && shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  bool tty_;
  bool shown_ = false;
};

int Fail(const Driver& d, const std::string& what) {
  const DWORD status = d.Status();
  std::fprintf(stderr, "trx9-scan: %s: %s (status %u)\n", what.c_str(), StatusSentence(status).c_str(),
               status);
  return kExitFailure;
}

// Waits out a warming lamp, `call` being the step that reported it; false when the lamp stays
// cold or another status comes.
template <typename Step>
bool AfterLampWarmUp(const Driver& d, const Options& o, Progress& progress, Step call) {
  for (int attempt = 0; attempt < kLampAttempts && d.Status() == TRX9_STATUS_NOT_READY; ++attempt) {
    for (int left = o.lampWaitSeconds; left > 0 && !StopRequested(); --left) {
      progress.Say("The lamp is warming up: trying again in " + std::to_string(left) + " s ");
      for (int tenth = 0; tenth < 10 && !StopRequested(); ++tenth) platform::SleepMs(100);
    }
    if (StopRequested()) return false;
    if (call()) {
      progress.Say("");
      return true;
    }
  }
  return false;
}

// Page output through the page writer of the format: one file for all pages (PDF, TIFF), or
// one per page side (JPEG, PNM). Thread-bound: opened on the main thread, then used by the
// page pipeline's writer thread alone until the pipeline has finished.
class Output {
 public:
  explicit Output(const Options& o)
      : o_(o),
        pattern_(o.output.empty() ? DefaultOutput(o.format) : o.output),
        started_(platform::WallClockNow()) {}

  // Claims the output before the first sheet moves: the document's file, or for a file per
  // page a trial file in the first page's folder.
  bool Open() {
    std::string error;
    auto first = OutputName(pattern_, o_.format, 1, error);
    if (!first) return Report(pattern_, error);
    file_ = *first;
    imaging::PageWriterOptions options;
    if (OneFilePerPage(o_.format)) {
      int errorCode = 0;
      auto trial = platform::files::PendingFile::Create(file_, errorCode);
      if (!trial) return Report(file_, platform::files::ErrorText(errorCode));
      trial->Discard();
      options.pagePath = [this](int page) {
        std::string ignored;  // the pattern gave the first name, so it gives every name
        return OutputName(pattern_, o_.format, page, ignored).value_or(std::string());
      };
    }
    imaging::Status status;
    options.pdfA = o_.pdfA;
    writer_ = imaging::CreatePageWriter(o_.format, file_, options, status);
    return writer_ ? true : Report(file_, status.reason);
  }

  bool Add(imaging::PageBitmap& page, int number, std::vector<imaging::RecognisedWord> words) {
    std::string error;
    std::string name = file_;
    if (OneFilePerPage(o_.format)) {
      auto n = OutputName(pattern_, o_.format, number, error);
      if (!n) return Report(pattern_, error);
      name = *n;
    }
    imaging::PageInfo info;  // the PDF's title is the file's name
    info.creator = "trx9-scan " TRX9_VERSION;
    info.creationTime = started_.utcSeconds;
    info.utcOffsetMinutes = started_.utcOffsetMinutes;
    info.title = o_.title;
    info.jpegQuality = o_.jpegQuality;
    info.halftone = o_.mode == Mode::Halftone;
    info.words = std::move(words);
    info.compression = o_.compression;
    // TIFF by default: Group 4 for line art (a dithered page takes the writer's choice), the
    // rest raw, as before there was a choice.
    if (info.compression == imaging::Compression::Auto && o_.format == "tiff" && !info.halftone)
      info.compression = page.IsLineArt() ? imaging::Compression::Group4 : imaging::Compression::None;
    const imaging::Status status = writer_->AddPage(page, info);
    if (!status) return Report(name, status.reason);
    if (OneFilePerPage(o_.format)) written_.push_back(name);
    return true;
  }

  // Completes a PDF or TIFF file with the pages it holds.
  bool Finish() {
    if (!writer_ || writer_->Pages() == 0) return true;
    const imaging::Status status = writer_->Finish();
    writer_.reset();
    if (!status) return Report(file_, status.reason);
    if (!OneFilePerPage(o_.format)) written_.push_back(file_);
    return true;
  }
  const std::vector<std::string>& Written() const { return written_; }

 private:
  bool Report(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "trx9-scan: cannot write %s: %s\n", file.c_str(), why.c_str());
    return false;
  }
  const Options& o_;
  std::string pattern_;
  std::string file_;
  platform::WallTime started_;
  std::unique_ptr<imaging::PageWriter> writer_;
  std::vector<std::string> written_;
};

// The page as the driver delivered it; 16-bit samples arrive in the driver's (host) order.
imaging::PageBitmap MakePage(const ScanParameter& p) {
  std::vector<imaging::Rgb> palette;
  if (p.BitPerPixel == 1) palette = {{255, 255, 255}, {0, 0, 0}};
  imaging::PageBitmap page(p.PixelNum, p.LineNum, p.BitPerPixel, palette, p.PixelNum * p.BitPerPixel / 8);
  page.xRes = p.XRes;
  page.yRes = p.YRes;
  return page;
}

std::string UsbipServers() {
  const auto registry = platform::RegistryFile::LoadDefault();
  return registry.GetString(platform::kTwainKey, "USBIP").value_or("127.0.0.1:3240");
}

// The driver's answer to a call that other programs may keep waiting: the call is tried again
// while another program of this user is in the middle of a page (the driver's call guard is
// shared) or holds the scanner, and the job tells the user what it waits for.
bool Call(const Driver& d, Progress& progress, const std::function<BOOL()>& call, uint32_t boundMs = 60000) {
  HeldRetry retry;
  retry.boundMs = boundMs;
  retry.stop = StopRequested;
  retry.waiting = [&] { progress.Say("Another program is using the scanner: waiting for it..."); };
  return RetryWhileHeld(d, call, retry);
}

imaging::process::Steps StepsOf(const Options& o) {
  imaging::process::Steps steps;
  steps.crop = o.crop;
  steps.deskew = o.deskew;
  steps.dropBlank = o.dropBlank;
  steps.blankSensitivity = o.blankSensitivity;
  steps.autoColour = o.autoColour;
  steps.ocrLanguages = o.ocrLanguages;
  return steps;
}

int Run(const Options& o, const char* argv0) {
  // A language that is not installed is a message before anything else happens.
  if (!o.ocrLanguages.empty()) {
    const std::string missing = imaging::process::CheckLanguages(o.ocrLanguages);
    if (!missing.empty()) {
      std::fprintf(stderr, "trx9-scan: %s\n", missing.c_str());
      return kExitUsage;
    }
  }
  // The driver goes on with its defaults; say why the settings do not apply.
  const std::string problem = platform::RegistryFile::LoadDefault().Problem();
  if (!problem.empty()) std::fprintf(stderr, "trx9-scan: %s\n", problem.c_str());
  const std::string driverPath =
      o.driver.empty() ? trx9::client::DefaultDriverPath(argv0, TRX9_DRIVER_SONAME) : o.driver;
  Driver d;
  std::string loadError;
  switch (LoadDriverExports(driverPath, d, &loadError)) {
    case LoadResult::Loaded:
      break;
    case LoadResult::CannotLoad:
      std::fprintf(stderr, "trx9-scan: cannot load the driver: %s\n", loadError.c_str());
      return kExitNoDriver;
    case LoadResult::NotADriver:
      std::fprintf(stderr, "trx9-scan: %s is not a TRX9 driver\n", driverPath.c_str());
      return kExitNoDriver;
  }
  g_cancel = d.DoCancel;
  // --device names the server for this process only: the user's registry file stays as it is.
  if (!o.device.empty() &&
      (d.TRX9SetRegistryString == nullptr || !d.TRX9SetRegistryString("USBIP", o.device.c_str()))) {
    std::fprintf(stderr, "trx9-scan: %s cannot be pointed at a USB/IP server (--device)\n",
                 driverPath.c_str());
    return kExitNoDriver;
  }

  Progress progress;
  // A scanner another program holds is waited for a while (--busy-wait), then reported.
  const uint32_t busyMs = static_cast<uint32_t>(o.busyWaitSeconds) * 1000;
  auto init = [&] { return d.InitializeDriver(); };
  if (!Call(d, progress, init, busyMs) &&
      !AfterLampWarmUp(d, o, progress, [&] { return Call(d, progress, init, busyMs); })) {
    progress.Clear();
    const DWORD status = d.Status();
    std::fprintf(stderr, "trx9-scan: no scanner: %s (status %u)\n", StatusSentence(status).c_str(), status);
    if (HeldElsewhere(status)) {
      const std::string service = ScanServiceSentence();
      if (!service.empty()) std::fprintf(stderr, "trx9-scan: %s\n", service.c_str());
    }
    if (status == TRX9_STATUS_NO_DEVICE)
      std::fprintf(stderr, "trx9-scan: searched USB and the USB/IP server %s%s\n",
                   o.device.empty() ? UsbipServers().c_str() : o.device.c_str(),
                   o.device.empty() ? " (registry value USBIP; --device names another)" : "");
    return kExitFailure;
  }
  struct Terminate {
    Driver& d;
    ~Terminate() { d.TerminateDriver(); }
  } terminate{d};

  ScannerAbilityEx ability{};
  Call(d, progress, [&] { return d.GetScannerAbilityEx(&ability); });
  BYTE paper = 0;
  const bool feederRead = Call(d, progress, [&] { return d.GetADFStatus(&paper); });
  progress.Clear();
  if (o.list) {
    const char* feeder = !feederRead ? "unreadable" : (paper & 1) ? "loaded" : "empty";
    std::printf("Scanner: %s %s (revision %s) on %s, feeder %s\nDriver: %s\n",
                RecordText(ability.Vendor, 8).c_str(), RecordText(ability.Product, 16).c_str(),
                RecordText(ability.Revision, 5).c_str(), RecordText(ability.InterfaceName, 12).c_str(),
                feeder, driverPath.c_str());
    return 0;
  }
  if (!feederRead) return Fail(d, "the feeder cannot be read");
  if (!(paper & 1)) {
    std::fprintf(stderr, "trx9-scan: %s\n", StatusSentence(TRX9_STATUS_PAPER_EMPTY).c_str());
    return kExitFailure;
  }

  std::string error;
  // A feeder job: the driver may keep feeding while the pages are written, where its
  // registry allows it (IOOPTION "MB").
  PageRequest request = o;
  request.batch = true;
  auto setup = MakePageSetup(request, ability, error);
  if (!setup) {
    std::fprintf(stderr, "trx9-scan: %s\n", error.c_str());
    return kExitUsage;
  }
  // Before a sheet moves: a page scanned into a folder that cannot take it would be lost.
  Output output(o);
  if (!output.Open()) return kExitOutput;
  // Pages go to a pipeline of their own threads: the steps, recognition and the writer work on
  // page n while this thread reads page n + 1 from the scanner.
  imaging::process::PagePipeline pipeline(
      StepsOf(o), [&output](imaging::PageBitmap& done, imaging::PageInfo& info, int number) {
        return output.Add(done, number, std::move(info.words));
      });
  if (!pipeline.Ready()) {
    std::fprintf(stderr, "trx9-scan: %s\n", pipeline.Error().c_str());
    return kExitUsage;
  }

  BYTE linear[256];
  for (int i = 0; i < 256; ++i) linear[i] = static_cast<BYTE>(i);
  const int lineBytes = setup->lineBytes;
  const int blockLines = std::max(1, (1 << 20) / lineBytes);
  std::vector<BYTE> block(static_cast<size_t>(blockLines) * lineBytes);
  int exitCode = 0;
  int page = 0, read = 0;
  // The page that failed, for the message: every FALSE is an error, never an empty feeder.
  auto failed = [&](const std::string& what) {
    progress.Clear();
    exitCode = Fail(d, what);
  };
  for (;;) {
    if (StopRequested()) break;
    ScanParameter parameter = setup->parameter;
    auto set = [&] { return d.SetScanParameter(&parameter); };
    if (!Call(d, progress, set) && !AfterLampWarmUp(d, o, progress, [&] { return Call(d, progress, set); })) {
      if (page > 0 && d.Status() == TRX9_STATUS_PAPER_EMPTY) break;
      if (!StopRequested()) failed("the scanner refused the page set-up");
      break;
    }
    // The tables follow the set-up: the driver shapes a table by the mode in force when it
    // arrives (line-art tables are sent inverted), so sent first they would take the previous
    // page's mode, or line art's on the first page.
    bool tables = true;
    for (BYTE channel = 1; channel <= 3 && tables; ++channel)
      tables = Call(d, progress, [&] { return d.SetGammaTable(linear, channel, 256); });
    if (!tables) {
      if (!StopRequested()) failed("the tone tables were not taken");
      break;
    }
    if (!Call(d, progress, [&] { return d.GetADFStatus(&paper); })) {
      if (!StopRequested()) failed("the feeder cannot be read");
      break;
    }
    if (!(paper & 1)) break;
    // A start refused because another program is in its page never opened ours: it is waited
    // out, and no StopScan follows it (that would end the other program's page).
    if (!Call(d, progress, [&] { return d.StartScan(); })) {
      const DWORD status = d.Status();
      if (!HeldElsewhere(status)) {
        failed("page " + std::to_string(page + 1) + " did not start");
        d.StopScan();
      } else if (!StopRequested()) {
        failed("page " + std::to_string(page + 1) + " did not start");
      }
      break;
    }
    ++page;
    const bool rear = o.duplex && page % 2 == 0;
    const int sheet = o.duplex ? (page + 1) / 2 : page;
    imaging::PageBitmap bitmap;
    try {
      bitmap = MakePage(parameter);
    } catch (const std::exception&) {
      progress.Clear();
      std::fprintf(stderr, "trx9-scan: %s\n", StatusSentence(TRX9_STATUS_OUT_OF_MEMORY).c_str());
      d.DoCancel();
      d.StopScan();
      exitCode = kExitFailure;
      break;
    }
    int done = 0;
    bool readOk = true;
    progress.Page(read, page, sheet, rear, 0, parameter.LineNum);
    while (done < parameter.LineNum) {
      if (StopRequested()) {
        d.DoCancel();
        readOk = false;
        break;
      }
      const int lines = std::min(blockLines, parameter.LineNum - done);
      BYTE flag = 0;
      if (!Call(d, progress,
                [&] { return d.ReadScan(&flag, block.data(), static_cast<DWORD>(lines * lineBytes)); })) {
        if (!StopRequested()) failed("reading page " + std::to_string(page) + " failed");
        readOk = false;
        break;
      }
      for (int l = 0; l < lines; ++l)
        std::memcpy(bitmap.Row(done + l), block.data() + static_cast<size_t>(l) * lineBytes,
                    static_cast<size_t>(lineBytes));
      done += lines;
      progress.Page(read, page, sheet, rear, done, parameter.LineNum);
    }
    // A two-pass duplex scanner reads the rear side while the front's page ends.
    if (readOk && o.duplex && !rear)
      progress.Say("Page " + std::to_string(page) + " read; reading the rear of sheet " +
                   std::to_string(sheet) + "...");
    if (!Call(d, progress, [&] { return d.StopScan(); }) && readOk) {
      failed("page " + std::to_string(page) + " did not end cleanly");
      readOk = false;
    }
    if (!readOk) break;
    ++read;
    if (!pipeline.Push(std::move(bitmap), {})) {
      exitCode = kExitOutput;
      break;
    }
    if (!Call(d, progress, [&] { return d.GetADFStatus(&paper); })) {
      if (!StopRequested()) failed("the feeder cannot be read");
      break;
    }
    if (!(paper & 1)) break;
  }
  // The pages read are processed and written, whatever stopped the job.
  if (!pipeline.Finish() && exitCode == 0) exitCode = kExitOutput;
  progress.Done();
  const int written = pipeline.Written();
  if (!output.Finish() && exitCode == 0) exitCode = kExitOutput;
  for (const std::string& file : output.Written()) std::printf("%s\n", file.c_str());
  if (o.dropBlank) {
    const int dropped = pipeline.Dropped();
    std::fprintf(stderr, "trx9-scan: %d blank page%s dropped\n", dropped, dropped == 1 ? "" : "s");
  }
  if (StopRequested()) {
    std::fprintf(stderr, "trx9-scan: stopped after %d page(s)\n", written);
    return kExitInterrupted;
  }
  if (exitCode == 0 && o.duplex && read % 2 != 0) {
    std::fprintf(stderr, "trx9-scan: the rear of the last sheet is missing\n");
    return kExitFailure;
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  platform::signals::WatchStopSignals([](int) {
    g_stopRequested = true;
    if (auto cancel = g_cancel.load()) cancel();
  });
  std::string error;
  const auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "trx9-scan: %s (try --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("trx9-scan %s\n", TRX9_VERSION);
    return 0;
  }
  return Run(*options, argv[0]);
}
