// SPDX-License-Identifier: MIT
#include "job/driver_binding.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QLibrary>
#include <QScreen>
#include <algorithm>
#include <cstring>

#include "app/strings.h"
#include "client/status_text.h"
#include "job/status_form.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace quillet {
namespace {

// Loads the scanner driver library, resolves its entries and brings driver and scanner to a ready
// state behind a progress window. Binding runs in a fixed order: load, resolve, start the driver,
// start the scanner, read the capabilities. Calls refused because another program holds the
// scanner are repeated for a bounded time, and a warming lamp is waited out in rounds. Helpers
// reach the progress window through TStatusForm::Current(), so it must exist before they run. When
// binding fails, the library is released again and the entries go back to null.
constexpr int kWarmUpAttempts = 5;
constexpr uint8_t kStatusWarmingUp = TRX9_STATUS_NOT_READY;
constexpr uint8_t kStatusScannerBusy = TRX9_STATUS_SCANNER_BUSY;

// The hourglass for the time the driver works; restored once, whichever way binding ends.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { Restore(); }
  // Qt keeps override cursors on a stack, so a second restore could remove one set elsewhere; the
  // flag lets an early call and the destructor both come here.
  void Restore() {
    if (active_) QApplication::restoreOverrideCursor();
    active_ = false;
  }

 private:
  bool active_ = true;
};

// Record fields are little-endian and read byte by byte, so neither host byte order nor alignment
// matters: bytes 0x34 0x12 give 0x1234.
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Looks the text up in two steps: the LANGUAGE key gives the name of a section, and that section
// holds the texts. Code 107 is looked up as "Err107". An absent file name or language gives an
// empty string, which callers take as no text.
QString DataSourceText(uint8_t code) {
  const auto registry = platform::RegistryFile::LoadDefault();
  const std::string file = registry.GetString(platform::kTwainKey, "DSLOC").value_or("");
  if (file.empty()) return {};
  const std::string language = platform::profile::GetString(file, "LANGUAGE", "LANGUAGE", "");
  if (language.empty()) return {};
  const std::string key = "Err" + std::to_string(code);
  return QString::fromStdString(platform::profile::GetString(file, language, key, ""));
}

// The entry's own type supplies the cast, so the name passed must belong to the member passed. A
// name the library does not export leaves the entry null.
template <typename Fn>
void Resolve(QLibrary& library, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(library.resolve(name));
}

}  // namespace

QString ErrorText(uint8_t code) {
  struct Row {
    uint8_t code;
    int id;
  };
  static constexpr Row kTexts[] = {{107, 10224}, {150, 10225}, {151, 10226}, {152, 10227}, {155, 10228},
                                   {157, 10229}, {162, 10230}, {172, 10231}, {173, 10231}, {174, 10232},
                                   {175, 10232}, {177, 10233}, {179, 10234}, {250, 10235}};
  // Several codes may share one text, as 172 and 173 do; a code outside the table falls through to
  // the data-source file.
  for (const Row& row : kTexts) {
    if (row.code == code) return LoadStr(row.id, 99);
  }
  return DataSourceText(code);
}

QString StatusMessageText(uint8_t code) {
  const QString text = ErrorText(code);
  if (!text.isEmpty()) return text;
  return QString::fromStdString(trx9::client::StatusSentence(code));
}

// Built from the label, an optional space, the number and the text, so code 107 with spacing ends
// in " 107 : " and its text.
QString ErrorCodeMessage(uint8_t code, bool spaced) {
  return LoadStr(10216) + (spaced ? QStringLiteral(" ") : QString()) + QString::number(code) +
         QStringLiteral(" : ") + StatusMessageText(code);
}

QString HeldElsewhereMessage() {
  return QStringLiteral(
             "Another program is using the scanner, and it did not finish within %1 seconds.\n"
             "Close that program or wait until it has finished, then scan again.")
      .arg(kHeldWaitMs / 1000);
}

void ConvertAbility(const AbilityRecord& ab, AbilityExRecord& ex) {
  // Clearing first makes each long-record field without a counterpart in the short one read as
  // zero.
  ex.fill(0);
  std::memcpy(&ex[0x0c], &ab[0x00], 8);
  std::memcpy(&ex[0x20], &ab[0x08], 4);
  Put16(&ex[0x50], Get16(&ab[0x16]));  // maximum scan width
  Put16(&ex[0x52], Get16(&ab[0x18]));  // maximum scan length
  Put16(&ex[0x54], Get16(&ab[0x1a]));
  Put16(&ex[0x56], Get16(&ab[0x1c]));
  Put16(&ex[0x58], Get16(&ab[0x0c]));
  Put16(&ex[0x5a], Get16(&ab[0x0e]));
  // The short record has one value where the long one has two, so 0x0e fills both 0x5a and 0x5e,
  // and 0x10 fills both 0x5c and 0x60.
  Put16(&ex[0x5e], Get16(&ab[0x0e]));
  Put16(&ex[0x5c], Get16(&ab[0x10]));
  Put16(&ex[0x60], Get16(&ab[0x10]));
  // Single bytes here, widened to the 16-bit fields of the long record.
  Put16(&ex[0x62], ab[0x14]);
  Put16(&ex[0x64], ab[0x15]);
  ex[0x6a] = ab[0x1f];
}

void WaitWithCountdown(int ms) {
  const uint64_t start = platform::MonotonicMs();
  // Starting at 0 leaves the caller's text on display for the first second; the count then shows
  // 1, 2 and so on.
  uint64_t shown = 0;
  for (uint64_t elapsed = 0; elapsed <= static_cast<uint64_t>(std::max(ms, 0));
       elapsed = platform::MonotonicMs() - start) {
    // Sleeping in small steps instead of spinning; the display still moves once a second.
    const uint64_t seconds = elapsed / 1000;
    if (seconds != shown) {
      shown = seconds;
      if (TStatusForm* form = TStatusForm::Current()) {
        form->StatusText->setText(QString::number(seconds));
        form->PaintNow();
      }
    }
    // The step shrinks near the end: with 30000 ms asked for and 29995 gone it sleeps 5 ms. The
    // lower bound of 1 carries the loop past its end when nothing remains, also for a zero or
    // negative wait.
    platform::SleepMs(static_cast<uint32_t>(std::clamp<int64_t>(ms - static_cast<int64_t>(elapsed), 1, 20)));
  }
}

DriverBinding::DriverBinding(QWidget* owner, MessageFn message)
    : owner_(owner), message_(std::move(message)) {}

DriverBinding::~DriverBinding() {
  // QLibrary's destructor keeps the library loaded, which is what a normal end wants.
}

QString DriverBinding::DriverPath() {
  return QDir(QString::fromStdString(platform::folders::WindowsDir()))
      .filePath(QStringLiteral("twain_32/Velmora/Tarnquill/Tarnquill.so"));
}

int DriverBinding::BindDriver() {
  return LoadDriverLibrary(DriverPath());
}

// The driver is ended while its code is still mapped, and the entries are cleared because they
// point into the unloaded library. Without a bound library this does nothing, so it can be called
// repeatedly.
void DriverBinding::Release() {
  if (!library_) return;
  if (fn_.TerminateDriver) fn_.TerminateDriver();
  library_->unload();
  library_.reset();
  fn_ = DriverFunctions{};
}

// Only the fourth value the driver returns is used. A library without this entry reads as status
// 0.
uint8_t DriverBinding::ReadStatus() {
  uint8_t a = 0, b = 0, c = 0, status = 0;
  if (fn_.GetScannerStatus) fn_.GetScannerStatus(&a, &b, &c, &status);
  return status;
}

// Repeats the call until it succeeds, fails for a reason other than being held, or the time is up.
// The limit is checked between calls, so a slow call can run past it. The status is meaningful
// only when the result is false: a success after a retry leaves the last refusal in it.
bool DriverBinding::CallWhileHeld(const std::function<bool()>& call, uint8_t& status) {
  const uint64_t start = platform::MonotonicMs();
  TStatusForm* progress = nullptr;
  QString label;
  bool ok = false;
  for (;;) {
    if ((ok = call())) break;
    status = ReadStatus();
    if (!trx9::client::HeldElsewhere(status) || platform::MonotonicMs() - start >= uint64_t(kHeldWaitMs))
      break;
    // The notice is set once, at the first retry, and the old label is kept so that it can be put
    // back whichever way the loop ends.
    if (!progress && (progress = TStatusForm::Current())) {
      label = progress->StatusLabel->text();
      progress->StatusLabel->setText(QString::fromLatin1(kWaitingForOtherProgram));
      progress->adjustSize();
      progress->PaintNow();
    }
    platform::SleepMs(kHeldPollMs);
  }
  if (progress) {
    progress->StatusLabel->setText(label);
    progress->adjustSize();
  }
  return ok;
}

bool DriverBinding::ReadCapabilities(uint8_t& status) {
  // The records are read only when the driver filled them: a refused call leaves garbage.
  AbilityRecord ability{};
  if (fn_.GetScannerAbility &&
      !CallWhileHeld([&] { return fn_.GetScannerAbility(reinterpret_cast<ScannerAbility*>(ability.data())); },
                     status))
    return false;
  // A nonzero byte here sends the read to the long record; otherwise the short one is converted.
  if (ability[0x13] != 0) {
    if (!fn_.GetScannerAbilityEx) return true;
    AbilityExRecord ex{};
    if (!CallWhileHeld(
            [&] { return fn_.GetScannerAbilityEx(reinterpret_cast<ScannerAbilityEx*>(ex.data())); }, status))
      return false;
    // Stored only after the call succeeded, so a refused read leaves the earlier record as it was.
    capabilities_ = ex;
    return true;
  }
  ConvertAbility(ability, capabilities_);
  return true;
}

int DriverBinding::LoadDriverLibrary(const QString& path) {
  // An earlier binding is ended first, so two libraries are never held at once.
  Release();

  auto library = std::make_unique<QLibrary>(path);
  if (!library->load()) {
    message_(LoadStr(10217));
    return 0;
  }
  // Ownership moves here only after a successful load, so a failed one leaves the object unbound.
  library_ = std::move(library);
  Resolve(*library_, "TerminateDriver", fn_.TerminateDriver);
  Resolve(*library_, "InitializeDriver", fn_.InitializeDriver);
  Resolve(*library_, "InitializeScanner", fn_.InitializeScanner);
  Resolve(*library_, "GetScannerAbility", fn_.GetScannerAbility);
  Resolve(*library_, "GetScannerAbilityEx", fn_.GetScannerAbilityEx);
  Resolve(*library_, "SetGammaTable", fn_.SetGammaTable);
  Resolve(*library_, "SetScanParameter", fn_.SetScanParameter);
  Resolve(*library_, "GetScannerStatus", fn_.GetScannerStatus);
  Resolve(*library_, "ReadScan", fn_.ReadScan);
  Resolve(*library_, "StopScan", fn_.StopScan);
  Resolve(*library_, "StartScan", fn_.StartScan);
  Resolve(*library_, "GetADFStatus", fn_.GetADFStatus);
  Resolve(*library_, "SetPowerSaveTime", fn_.SetPowerSaveTime);
  Resolve(*library_, "DoCancel", fn_.DoCancel);
  Resolve(*library_, "ReadPushButton", fn_.ReadPushButton);

  BusyCursor cursor;
  auto progress = std::make_unique<TStatusForm>(owner_);
  progress->setWindowTitle(QApplication::applicationDisplayName());
  progress->StatusLabel->setText(LoadStr(10209, 49) + QStringLiteral("..."));
  progress->StatusText->clear();
  progress->ShowLabelsOnly();
  progress->show();
  progress->PaintNow();

  bool ok = false;
  // The progress window closes before the message is shown, so the two do not compete on screen.
  auto failWith = [&](const QString& text) {
    progress->close();
    message_(text);
  };
  auto capabilityFailure = [&](uint8_t status) {
    failWith(trx9::client::HeldElsewhere(status) ? HeldElsewhereMessage() : ErrorCodeMessage(status, true));
  };
  if (fn_.InitializeDriver && fn_.InitializeScanner) {
    bool spaced = false;
    bool capabilitiesFailed = false;
    uint8_t capabilityStatus = 0;
    // Refused while another program holds the driver's call sequence or the scanner: waited
    // for within the bound; what stays refused is reported as before.
    uint8_t held = 0;
    if (CallWhileHeld([&] { return fn_.InitializeDriver(); }, held)) {
      if (fn_.InitializeScanner()) {
        // Capabilities are asked for only once both driver and scanner have started.
        ok = ReadCapabilities(capabilityStatus);
        capabilitiesFailed = !ok;
      } else {
        spaced = true;
      }
    }
    // This failure reports the status taken at the refused call; the branch below has to ask the
    // driver for one.
    if (capabilitiesFailed) {
      cursor.Restore();
      capabilityFailure(capabilityStatus);
    } else if (!ok) {
      cursor.Restore();
      const uint8_t status = ReadStatus();
      if (status == kStatusWarmingUp) {
        // "spaced" means InitializeDriver succeeded and only the scanner answered FALSE.
        ok = WarmUpWait(spaced, capabilitiesFailed, capabilityStatus);
        if (capabilitiesFailed)
          capabilityFailure(capabilityStatus);
        else if (!ok)
          failWith(LoadStr(10216) + QStringLiteral(" : ") + LoadStr(10237));
      } else if (status == kStatusScannerBusy) {
        failWith(ErrorText(status));
      } else {
        failWith(ErrorCodeMessage(status, spaced));
      }
    }
  }

  if (progress->isVisible()) progress->close();
  progress.reset();
  if (ok) return 1;
  // After a failure the object is unbound, so IsBound() is false when 0 is returned.
  Release();
  return 0;
}

// Waits, then tries to start the scanner again, up to the attempt limit. With capabilitiesFailed
// set, a false result means the scanner started but its record could not be read, and status says
// why; otherwise it never became ready.
bool DriverBinding::WarmUpWait(bool driverReady, bool& capabilitiesFailed, uint8_t& status) {
  TStatusForm* progress = TStatusForm::Current();
  if (progress) {
    progress->StatusLabel->setText(LoadStr(10222));
    progress->StatusText->setText(QStringLiteral("30"));
    progress->adjustSize();  // two lines of text now
    if (QScreen* screen = progress->screen()) {
      const QRect desk = screen->geometry();
      progress->move(desk.width() / 2 - progress->width() / 2, desk.height() / 2 - progress->height() / 2);
    }
    progress->PaintNow();
  }
  for (int attempt = 0; attempt < kWarmUpAttempts; ++attempt) {
    // The wait comes before each attempt because the caller has just seen the warming status. Five
    // rounds of 30000 ms make at most about 150 seconds of waiting.
    WaitWithCountdown(warmUpWaitMs_);
    // A driver that refused to start while the lamp warmed keeps no scanner object, and
    // InitializeScanner only asks for that object: so the driver itself is started again.
    if (!driverReady) driverReady = fn_.InitializeDriver();
    if (driverReady && fn_.InitializeScanner()) {
      capabilitiesFailed = !ReadCapabilities(status);
      return !capabilitiesFailed;
    }
    // Another status means that more waiting would not help, so the remaining rounds are dropped.
    if (ReadStatus() != kStatusWarmingUp) break;
  }
  return false;
}

}  // namespace quillet
