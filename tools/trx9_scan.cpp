// trx9-scan: a scanning front end over the driver's C interface, the way an application uses
// it: the library loaded at run time, every sheet in the feeder scanned page by page with the
// documented calls, the pages written as PDF, TIFF, JPEG or PNM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/page_writer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/output_file.h"
#include "platform/registry.h"
#include "tools/driver_exports.h"
#include "tools/registry_override.h"
#include "tools/scan_options.h"
#include "trx9driver.h"

namespace {

using namespace trx9::scan;

constexpr int kExitFailure = 1, kExitUsage = 2, kExitNoDriver = 3, kExitOutput = 4, kExitInterrupted = 130;
constexpr int kLampAttempts = 5;
constexpr DWORD kStatusLampNotReady = 164;
constexpr DWORD kStatusNoPaper = 105;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
}

using Driver = DriverExports;

std::string DefaultDriverPath(const char* argv0) {
  // An installed copy loads the driver installed with it; a build tree the one built beside it.
  std::string installed = platform::folders::Join(platform::folders::LibraryDir(), TRX9_DRIVER_SONAME);
  if (!platform::folders::InstallPrefix().empty()) return installed;
  std::string self = argv0;
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string built = dir + "/../driver/" TRX9_DRIVER_SONAME;
  return access(built.c_str(), R_OK) == 0 ? built : installed;
}

// Progress on a terminal only: a line that rewrites itself. Thread-bound.
class Progress {
 public:
  Progress() : tty_(isatty(STDERR_FILENO) == 1) {}
  void Show(int page, bool rear, int lines, int total) {
    if (!tty_) return;
    const int width = 30;
    const int filled = total > 0 ? lines * width / total : width;
    std::fprintf(stderr, "\rPage %d%s [%.*s%*s] %d/%d lines ", page, rear ? " (rear)" : "", filled,
                 "##############################", width - filled, "", lines, total);
    std::fflush(stderr);
  }
  void Say(const std::string& text) {
    if (!tty_) return;
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
  }
  void Done() {
    if (tty_) std::fputs("\n", stderr);
  }

 private:
  bool tty_;
};

int Fail(const Driver& d, const std::string& what) {
  const DWORD status = d.Status();
  std::fprintf(stderr, "trx9-scan: %s: status %u (%s)\n", what.c_str(), status,
               StatusMeaning(status).c_str());
  return kExitFailure;
}

// Waits out a warming lamp, `call` being the step that reported it; false when the lamp stays
// cold or another status comes.
template <typename Call>
bool AfterLampWarmUp(const Driver& d, const Options& o, Progress& progress, Call call) {
  for (int attempt = 0; attempt < kLampAttempts && d.Status() == kStatusLampNotReady; ++attempt) {
    for (int left = o.lampWaitSeconds; left > 0 && !g_interrupted; --left) {
      progress.Say("The lamp is warming up: trying again in " + std::to_string(left) + " s ");
      platform::SleepMs(1000);
    }
    if (g_interrupted) return false;
    if (call()) {
      progress.Say("");
      return true;
    }
  }
  return false;
}

const char* WriterName(Format format) {
  switch (format) {
    case Format::Pdf:
      return "pdf";
    case Format::Tiff:
      return "tiff";
    case Format::Jpeg:
      return "jpeg";
    case Format::Pnm:
      return "pnm";
  }
  return "pdf";
}

// Page output through the page writer of the format: one file for all pages (PDF, TIFF), or
// one per page side (JPEG, PNM). Thread-bound.
class Output {
 public:
  explicit Output(const Options& o)
      : o_(o),
        pattern_(o.output.empty() ? DefaultOutput(o.format) : o.output),
        started_(platform::WallClockNow()) {}

  bool Add(imaging::PageBitmap& page, int number) {
    std::string error;
    if (!writer_) {
      auto n = OutputName(pattern_, o_.format, 1, error);
      if (!n) return Report(pattern_, error);
      file_ = *n;
      imaging::PageWriterOptions options;
      if (OneFilePerPage(o_.format))
        options.pagePath = [this](int page) {
          std::string ignored;  // the pattern gave the first name, so it gives every name
          return OutputName(pattern_, o_.format, page, ignored).value_or(std::string());
        };
      imaging::Status status;
      writer_ = imaging::CreatePageWriter(WriterName(o_.format), file_, options, status);
      if (!writer_) return Report(file_, status.reason);
    }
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
    info.jpegQuality = 90;
    info.halftone = o_.mode == Mode::Halftone;
    // TIFF: Group 4 for line art (a dithered page takes the writer's choice), the rest raw.
    if (o_.format == Format::Tiff && !info.halftone)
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

// A fixed-size text field of a record, without its padding.
std::string Field(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string UsbipServers() {
  const auto registry = platform::RegistryFile::LoadDefault();
  return registry.GetString(platform::kTwainKey, "USBIP").value_or("127.0.0.1:3240");
}

int Run(const Options& o, const char* argv0) {
  std::string registryCopy;
  if (!o.device.empty()) {
    registryCopy = WriteRegistryWithUsbip(o.device);
    if (registryCopy.empty()) {
      std::fprintf(stderr, "trx9-scan: no temporary registry file for --device\n");
      return kExitFailure;
    }
    setenv("TRX9_REGISTRY", registryCopy.c_str(), 1);
  }
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() {
      int ignored = 0;
      if (!path.empty()) platform::files::RemoveFile(path, ignored);
    }
  } removeCopy{registryCopy};

  // The driver goes on with its defaults; say why the settings do not apply.
  const std::string problem = platform::RegistryFile::LoadDefault().Problem();
  if (!problem.empty()) std::fprintf(stderr, "trx9-scan: %s\n", problem.c_str());
  const std::string driverPath = o.driver.empty() ? DefaultDriverPath(argv0) : o.driver;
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

  Progress progress;
  if (!d.InitializeDriver() && !AfterLampWarmUp(d, o, progress, [&] { return d.InitializeDriver() != 0; })) {
    const DWORD status = d.Status();
    std::fprintf(stderr, "trx9-scan: no scanner: status %u (%s)\n", status, StatusMeaning(status).c_str());
    std::fprintf(stderr, "trx9-scan: searched USB and the USB/IP server %s%s\n", UsbipServers().c_str(),
                 o.device.empty() ? " (registry value USBIP; --device names another)" : "");
    return kExitFailure;
  }
  struct Terminate {
    Driver& d;
    ~Terminate() { d.TerminateDriver(); }
  } terminate{d};

  ScannerAbilityEx ability{};
  d.GetScannerAbilityEx(&ability);
  BYTE paper = 0;
  const bool feederRead = d.GetADFStatus(&paper) != 0;
  if (o.list) {
    const char* feeder = !feederRead ? "unreadable" : (paper & 1) ? "loaded" : "empty";
    std::printf("Scanner: %s %s (revision %s) on %s, feeder %s\nDriver: %s\n",
                Field(ability.Vendor, 8).c_str(), Field(ability.Product, 16).c_str(),
                Field(ability.Revision, 5).c_str(), Field(ability.InterfaceName, 12).c_str(), feeder,
                driverPath.c_str());
    return 0;
  }
  if (!feederRead) return Fail(d, "the feeder cannot be read");
  if (!(paper & 1)) {
    std::fprintf(stderr, "trx9-scan: the feeder is empty\n");
    return kExitFailure;
  }

  std::string error;
  auto setup = MakePageSetup(o, ability, error);
  if (!setup) {
    std::fprintf(stderr, "trx9-scan: %s\n", error.c_str());
    return kExitUsage;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  BYTE linear[256];
  for (int i = 0; i < 256; ++i) linear[i] = static_cast<BYTE>(i);
  Output output(o);
  const int lineBytes = setup->lineBytes;
  const int blockLines = std::max(1, (1 << 20) / lineBytes);
  std::vector<BYTE> block(static_cast<size_t>(blockLines) * lineBytes);
  int exitCode = 0;
  int page = 0;
  for (;;) {
    ScanParameter parameter = setup->parameter;
    if (!d.SetScanParameter(&parameter) &&
        !AfterLampWarmUp(d, o, progress, [&] { return d.SetScanParameter(&parameter) != 0; })) {
      if (page > 0 && d.Status() == kStatusNoPaper) break;
      exitCode = Fail(d, "the scanner refused the page set-up");
      break;
    }
    // The tables follow the set-up: the driver shapes a table by the mode in force when it
    // arrives (line-art tables are sent inverted), so sent first they would take the previous
    // page's mode, or line art's on the first page.
    for (BYTE channel = 1; channel <= 3; ++channel) d.SetGammaTable(linear, channel, 256);
    if (!d.GetADFStatus(&paper) || !(paper & 1)) break;
    if (!d.StartScan()) {
      exitCode = Fail(d, "the page did not start");
      d.StopScan();
      break;
    }
    ++page;
    const bool rear = o.duplex && page % 2 == 0;
    imaging::PageBitmap bitmap;
    try {
      bitmap = MakePage(parameter);
    } catch (const std::exception&) {
      std::fprintf(stderr, "trx9-scan: not enough memory for a page\n");
      d.DoCancel();
      d.StopScan();
      exitCode = kExitFailure;
      break;
    }
    int done = 0;
    bool readOk = true;
    while (done < parameter.LineNum) {
      if (g_interrupted) {
        d.DoCancel();
        readOk = false;
        break;
      }
      const int lines = std::min(blockLines, parameter.LineNum - done);
      BYTE flag = 0;
      if (!d.ReadScan(&flag, block.data(), static_cast<DWORD>(lines * lineBytes))) {
        exitCode = Fail(d, "reading page " + std::to_string(page) + " failed");
        readOk = false;
        break;
      }
      for (int l = 0; l < lines; ++l)
        std::memcpy(bitmap.Row(done + l), block.data() + static_cast<size_t>(l) * lineBytes,
                    static_cast<size_t>(lineBytes));
      done += lines;
      progress.Show(page, rear, done, parameter.LineNum);
    }
    if (!d.StopScan() && readOk) {
      exitCode = Fail(d, "page " + std::to_string(page) + " did not end cleanly");
      readOk = false;
    }
    if (!readOk) break;
    if (!output.Add(bitmap, page)) {
      exitCode = kExitOutput;
      break;
    }
    if (!d.GetADFStatus(&paper) || !(paper & 1)) break;
  }
  progress.Done();
  // The pages done are kept, whatever stopped the job.
  if (!output.Finish() && exitCode == 0) exitCode = kExitOutput;
  for (const std::string& file : output.Written()) std::printf("%s\n", file.c_str());
  if (g_interrupted) {
    std::fprintf(stderr, "trx9-scan: interrupted after %d page(s)\n", page > 0 ? page - 1 : 0);
    return kExitInterrupted;
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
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
