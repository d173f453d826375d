// SPDX-License-Identifier: MIT
#include "scand/scanner_owner.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/held_retry.h"
#include "client/page_setup.h"
#include "client/status_text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "scand/pages.h"
#include "utility/app/event_identifiers.h"

namespace trx9::scand {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kStatusMechanical = TRX9_STATUS_MECHANICAL;
constexpr DWORD kStatusNoPaper = TRX9_STATUS_PAPER_EMPTY;
constexpr DWORD kStatusLamp = TRX9_STATUS_NOT_READY;
constexpr int kLampAttempts = 30;  // a second apart
constexpr auto kIdlePoll = 100ms;
constexpr auto kFeederPoll = 500ms;
// Pages scanned ahead of the client at most: the scanner waits for a slow client rather than
// fill the memory.
constexpr size_t kPagesAhead = 4;

// The button code of a read-out, 0 for none: the driver's event record (0x81, code, ..., 1),
// or the scanner's own status record whose first byte is the code.
int ButtonCode(const BYTE record[8]) {
  if (record[0] == 0x81 && record[6] == 1) return record[1];
  if (record[0] != 0x81) return record[0];
  return 0;
}

// The statuses after which the scanner has to be opened again.
bool Gone(DWORD status) {
  return status == TRX9_STATUS_NO_DEVICE || status == TRX9_STATUS_SYSTEM ||
         status == TRX9_STATUS_DEVICE_RESET || status == TRX9_STATUS_TIMEOUT;
}

client::PageRequest RequestFor(const ScanSettings& s) {
  client::PageRequest r;
  r.mode = s.mode == ColorMode::BlackAndWhite1 ? client::Mode::LineArt
           : s.mode == ColorMode::Grayscale8   ? client::Mode::Grey
                                               : client::Mode::Colour;
  r.depth = 8;
  r.resolution = s.resolution;
  r.duplex = s.duplex;
  r.centred = false;
  r.left = s.x * 25.4 / 300;
  r.top = s.y * 25.4 / 300;
  r.width = s.width * 25.4 / 300;
  r.length = s.height * 25.4 / 300;
  r.batch = true;
  return r;
}

imaging::PageBitmap MakePage(const ScanParameter& p) {
  std::vector<imaging::Rgb> palette;
  if (p.BitPerPixel == 1) palette = {{255, 255, 255}, {0, 0, 0}};
  imaging::PageBitmap page(p.PixelNum, p.LineNum, p.BitPerPixel, palette, p.PixelNum * p.BitPerPixel / 8);
  page.xRes = p.XRes;
  page.yRes = p.YRes;
  return page;
}

}  // namespace

ScannerOwner::ScannerOwner(client::DriverExports& driver, JobTable& jobs, OwnerSettings settings)
    : d_(driver), jobs_(jobs), settings_(std::move(settings)) {}

ScannerOwner::~ScannerOwner() {
  Stop();
}

void ScannerOwner::Log(const std::string& line) const {
  std::fprintf(stderr, "trx9-scand: %s\n", line.c_str());
}

std::optional<ScannerAbilityEx> ScannerOwner::Start() {
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return started_ || stop_.load(); });
  if (!started_) return std::nullopt;
  return ability_;
}

void ScannerOwner::Stop() {
  stop_ = true;
  jobs_.CancelRunning();
  jobs_.Wake();
  {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }
  // The signal thread and the main thread may both stop it.
  std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

bool ScannerOwner::Connect() {
  DWORD last = ~0u;
  while (!stop_) {
    if (d_.InitializeDriver()) {
      connected_ = true;
      ButtonInfo info{};
      hasButtons_ = settings_.buttons && d_.InitialButton(&info);
      if (hasButtons_) Log("watching " + std::to_string(info.wButtons) + " button(s)");
      return true;
    }
    const DWORD status = d_.Status();
    // Said once per cause: quillet may still hold it, or the scanner is off.
    if (status != last) Log("no scanner yet: " + client::StatusSentence(status) + " (trying every 2 s)");
    last = status;
    for (int i = 0; i < 20 && !stop_; ++i) platform::SleepMs(100);
  }
  return false;
}

void ScannerOwner::Run() {
  if (!Connect()) return;
  d_.GetScannerAbilityEx(&ability_);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    ready_.notify_all();
  }
  auto lastFeeder = platform::CurrentClock().Now() - kFeederPoll;
  while (!stop_) {
    if (lost_) Reconnect(d_.Status());
    if (auto work = jobs_.TakeWork(kIdlePoll)) {
      Scan(*work);
      continue;
    }
    if (stop_) break;
    uint64_t asked = 0;
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      asked = feederAsked_;
      pending = feederAsked_ > feederRead_;
    }
    const auto now = platform::CurrentClock().Now();
    if (now - lastFeeder >= kFeederPoll || pending) {
      lastFeeder = now;
      Idle();
      std::lock_guard lock(mutex_);
      if (asked > feederRead_) feederRead_ = asked;
      ready_.notify_all();
    }
    if (hasButtons_) {
      const int code = ReadButton();
      if (code == 0 || code == settings_.stopButton) continue;
      const int item = code < static_cast<int>(settings_.buttonItems.size())
                           ? settings_.buttonItems[static_cast<size_t>(code)]
                           : 0;
      if (item < 1 || item > quillet::kItemCount) {
        if (settings_.verbose) Log("button " + std::to_string(code) + " starts nothing");
        continue;
      }
      HandOver(quillet::kItemEventIds[static_cast<size_t>(item - 1)]);
    }
  }
  if (connected_) d_.TerminateDriver();
  connected_ = false;
}

AdfState ScannerOwner::FreshAdf() {
  if (handedOver_ || down_ || jobs_.Processing() || !running_) return Adf();
  std::unique_lock lock(mutex_);
  const uint64_t wanted = ++feederAsked_;
  lock.unlock();
  jobs_.Wake();
  lock.lock();
  platform::CurrentClock().WaitFor(ready_, lock, std::chrono::seconds(2),
                                   [&] { return feederRead_ >= wanted || stop_.load(); });
  return Adf();
}

void ScannerOwner::Idle() {
  BYTE paper = 0;
  if (!d_.GetADFStatus(&paper)) {
    lost_ = Gone(d_.Status());
    return;
  }
  const bool loaded = (paper & 1) != 0;
  // A jam lasts until the sheet is taken out.
  if (!loaded) jammed_ = false;
  adf_ = static_cast<int>(jammed_ ? AdfState::Jam : loaded ? AdfState::Loaded : AdfState::Empty);
}

int ScannerOwner::ReadButton() {
  BYTE record[8] = {};
  if (!d_.ReadPushButton(record)) return 0;
  return ButtonCode(record);
}

// Lets go of a scanner that has gone and waits for it to answer again; meanwhile jobs are
// refused as busy and the status says Down.
void ScannerOwner::Reconnect(DWORD status) {
  Log("the scanner is gone: " + client::StatusSentence(status) + "; waiting for it");
  down_ = true;
  jobs_.SetHeldElsewhere(true);
  d_.TerminateDriver();
  connected_ = false;
  lost_ = false;
  if (Connect()) Log("the scanner is back");
  jobs_.SetHeldElsewhere(false);
  down_ = false;
}

void ScannerOwner::HandOver(const char* event) {
  jobs_.SetHeldElsewhere(true);
  handedOver_ = true;
  d_.TerminateDriver();
  connected_ = false;
  int error = 0;
  // The event source's form: an option word, then the identifier in the second argument.
  const auto pid =
      platform::process::Spawn(settings_.quillet, {"/StiDevice:TRX9", std::string("/StiEvent:") + event},
                               error, settings_.quilletEnvironment);
  if (!pid) {
    Log("cannot start " + settings_.quillet + ": " + std::strerror(error));
  } else {
    Log("started " + settings_.quillet + " " + event + " (pid " + std::to_string(*pid) + ")");
    int code = 0;
    while (!platform::process::Poll(*pid, code)) platform::SleepMs(100);
    Log("quillet ended with " + std::to_string(code));
  }
  Connect();
  handedOver_ = false;
  jobs_.SetHeldElsewhere(false);
}

// Waits out a warming lamp, `call` being the step that reported it.
bool ScannerOwner::Retrying(const std::function<bool()>& call) {
  // Another program of the service's user inside a page of its own makes the shared call guard
  // refuse (150): waited out, never taken for an answer.
  client::HeldRetry held;
  held.stop = [this] { return stop_.load(); };
  const auto once = [&]() -> BOOL {
    return client::RetryWhileHeld(
        d_, [&]() -> BOOL { return call(); }, held);
  };
  if (once()) return true;
  for (int attempt = 0; attempt < kLampAttempts && d_.Status() == kStatusLamp && !stop_; ++attempt) {
    platform::SleepMs(1000);
    if (once()) return true;
  }
  return false;
}

imaging::process::Steps ScannerOwner::StepsFor(const ScanSettings& s) const {
  imaging::process::Steps steps = settings_.steps;
  if (s.blankRemoval) steps.dropBlank = *s.blankRemoval;
  // Only a PDF has room for a text layer. A client of JPEG or PNG frames its pages in the
  // mode it asked for, so only a PDF page may turn grey.
  if (s.format != DocumentFormat::Pdf) {
    steps.ocrLanguages.clear();
    steps.autoColour = false;
  }
  if (s.mode != ColorMode::RGB24) steps.autoColour = false;
  return steps;
}

// The pages go through the steps (text recognition of several pages at once) and are encoded on
// the pipeline's threads while this thread reads the next page from the scanner.
void ScannerOwner::Scan(const JobTable::Work& work) {
  const std::string tag = "job " + work.id.substr(0, 8);
  const imaging::process::Steps steps = StepsFor(work.settings);
  const DocumentFormat format = work.settings.format;
  DocumentRelay relay(jobs_, work.id, steps.dropBlank);
  std::atomic<bool> encodeFailed{false};
  imaging::process::PagePipeline* pipe = nullptr;
  imaging::process::PagePipeline pipeline(
      steps, [&](imaging::PageBitmap& page, imaging::PageInfo& info, int number) {
        if (jobs_.CancelRequested(work.id)) return false;
        ScanDocument document{MimeType(format), {}};
        const auto encoded = EncodePage(page, format, document.data, std::move(info.words));
        if (!encoded) {
          Log(tag + ": page " + std::to_string(number) + ": " + encoded.reason);
          encodeFailed = true;
          return false;
        }
        // The writer takes the pages in order: those before this one were kept or dropped.
        relay.Kept(number - 1 + pipe->Dropped(), std::move(document));
        return true;
      });
  pipe = &pipeline;
  if (!pipeline.Ready()) {
    Log(tag + ": " + pipeline.Error());
    relay.End(JobState::Aborted, "AbortedBySystem");
    return;
  }
  Outcome outcome = ScanPages(work, pipeline, relay);
  // A cancelled job shows so at once, not after the page being recognised (its documents are
  // not handed over any more).
  if (outcome.state == JobState::Canceled) jobs_.Finish(work.id, outcome.state, outcome.reason);
  pipeline.Finish();
  if (encodeFailed && outcome.state == JobState::Completed) outcome = {JobState::Aborted, "AbortedBySystem"};
  if (steps.dropBlank) {
    const int dropped = pipeline.Dropped();
    Log(tag + ": " + std::to_string(dropped) + " blank page" + (dropped == 1 ? "" : "s") + " dropped");
  }
  if (settings_.verbose) Log(tag + ": " + std::to_string(pipeline.Written()) + " document(s)");
  relay.End(outcome.state, outcome.reason);
}

ScannerOwner::Outcome ScannerOwner::ScanPages(const JobTable::Work& work,
                                              imaging::process::PagePipeline& pipeline,
                                              DocumentRelay& relay) {
  const std::string tag = "job " + work.id.substr(0, 8);
  const auto abort = [&](const std::string& what, DWORD status) -> Outcome {
    Log(tag + ": " + what + ": " + client::StatusSentence(status));
    if (status == kStatusMechanical) {
      jammed_ = true;
      adf_ = static_cast<int>(AdfState::Jam);
    }
    lost_ = Gone(status);
    return {JobState::Aborted, status == kStatusMechanical ? "AdfJam" : "AbortedBySystem"};
  };
  const Outcome completed{JobState::Completed, "JobCompletedSuccessfully"};
  const Outcome cancelled{JobState::Canceled, "JobCanceledByUser"};
  std::string error;
  const auto setup = client::MakePageSetup(RequestFor(work.settings), ability_, error);
  if (!setup) {
    Log(tag + ": " + error);
    return {JobState::Aborted, "InvalidScanTicket"};
  }
  jammed_ = false;
  BYTE paper = 0;
  if (!Retrying([&] { return d_.GetADFStatus(&paper) != 0; }))
    return abort("the feeder cannot be read", d_.Status());
  if (!(paper & 1)) {
    adf_ = static_cast<int>(AdfState::Empty);
    return {JobState::Aborted, "AdfEmpty"};
  }
  BYTE linear[256];
  for (int i = 0; i < 256; ++i) linear[i] = static_cast<BYTE>(i);
  const int lineBytes = setup->lineBytes;
  const int blockLines = std::max(1, (1 << 20) / lineBytes);
  std::vector<BYTE> block(static_cast<size_t>(blockLines) * lineBytes);
  int page = 0;
  // Between two pages the driver's job goes on: a batch job scans the next sheets ahead and a
  // duplex job keeps the rear side for the next StartScan. A job left there ends it, or the
  // next job would be handed this one's sheets. A StopScan there drops a kept rear side; a
  // batch job refuses it between its pages and is cancelled the way the driver ends one:
  // DoCancel, then the next page's StartScan and StopScan.
  const auto leave = [&](const Outcome& outcome) {
    if (page > 0 && !d_.StopScan() && d_.Status() == TRX9_STATUS_CALL_SEQUENCE) {
      d_.DoCancel();
      d_.StartScan();
      d_.StopScan();
    }
    return outcome;
  };
  for (;;) {
    if (!jobs_.AwaitRoom(work.id, kPagesAhead)) {
      Log(tag + ": its client stopped fetching pages");
      return leave(cancelled);
    }
    ScanParameter parameter = setup->parameter;
    if (!Retrying([&] { return d_.SetScanParameter(&parameter) != 0; })) {
      if (page > 0 && d_.Status() == kStatusNoPaper) break;
      return leave(abort("the scanner refused the page set-up", d_.Status()));
    }
    // The tables follow the set-up: the driver shapes a table by the mode in force.
    for (BYTE channel = 1; channel <= 3; ++channel)
      if (!Retrying([&] { return d_.SetGammaTable(linear, channel, 256) != 0; }))
        return leave(abort("the tone tables were not taken", d_.Status()));
    if (!Retrying([&] { return d_.GetADFStatus(&paper) != 0; }))
      return leave(abort("the feeder cannot be read", d_.Status()));
    if (!(paper & 1)) break;
    if (!Retrying([&] { return d_.StartScan() != 0; })) {
      const DWORD status = d_.Status();
      // A start the guard refused opened no page of ours: no StopScan (it would end another
      // program's page).
      if (!client::HeldElsewhere(status)) d_.StopScan();
      return abort("the page did not start", status);
    }
    ++page;
    imaging::PageBitmap bitmap;
    try {
      bitmap = MakePage(parameter);
    } catch (const std::exception&) {
      d_.DoCancel();
      d_.StopScan();
      return abort("not enough memory for a page", TRX9_STATUS_OUT_OF_MEMORY);
    }
    bool stopped = false;
    for (int done = 0; done < parameter.LineNum;) {
      if (jobs_.CancelRequested(work.id) || stop_ ||
          (hasButtons_ && settings_.stopButton != 0 && ReadButton() == settings_.stopButton)) {
        stopped = true;
        break;
      }
      const int lines = std::min(blockLines, parameter.LineNum - done);
      BYTE flag = 0;
      if (!Retrying(
              [&] { return d_.ReadScan(&flag, block.data(), static_cast<DWORD>(lines * lineBytes)) != 0; })) {
        const DWORD status = d_.Status();
        // A cancelled page, so that a batch job does not go on with the next sheet.
        d_.DoCancel();
        d_.StopScan();
        return abort("reading page " + std::to_string(page) + " failed", status);
      }
      for (int l = 0; l < lines; ++l)
        std::memcpy(bitmap.Row(done + l), block.data() + static_cast<size_t>(l) * lineBytes,
                    static_cast<size_t>(lineBytes));
      done += lines;
    }
    if (stopped) {
      d_.DoCancel();
      d_.StopScan();
      Log(tag + " cancelled on page " + std::to_string(page));
      return cancelled;
    }
    if (!Retrying([&] { return d_.StopScan() != 0; }))
      return abort("page " + std::to_string(page) + " did not end cleanly", d_.Status());
    // A cancelled job or a page that could not be encoded stops the pipeline.
    if (!pipeline.Push(std::move(bitmap), {}))
      return leave(jobs_.CancelRequested(work.id) ? cancelled
                                                  : Outcome{JobState::Aborted, "AbortedBySystem"});
    // The feeder first: the last document and the job's end reach the client together.
    if (!Retrying([&] { return d_.GetADFStatus(&paper) != 0; }))
      return leave(abort("the feeder cannot be read", d_.Status()));
    const bool more = (paper & 1) != 0;
    // Empty before the last document shows: a client reads the feeder after each one.
    if (!more) adf_ = static_cast<int>(AdfState::Empty);
    relay.Feeder(page - 1, more);
    if (!more) break;
  }
  adf_ = static_cast<int>(AdfState::Empty);
  return completed;
}

}  // namespace trx9::scand
