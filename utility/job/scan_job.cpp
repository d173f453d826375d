// SPDX-License-Identifier: MIT
#include "job/scan_job.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "app/main_form.h"
#include "app/strings.h"
#include "client/status_text.h"
#include "job/colour_module.h"
#include "job/driver_binding.h"
#include "job/output_names.h"
#include "job/status_form.h"
#include "platform/clock.h"

namespace quillet {
namespace {

constexpr int kToEmail = 1, kToPrinter = 2, kRunApplication = 3;
constexpr uint8_t kStatusWarmingUp = TRX9_STATUS_NOT_READY;
constexpr uint8_t kStatusCallSequence = TRX9_STATUS_CALL_SEQUENCE;
constexpr int kWarmUpAttempts = 5;

uint16_t Get16(const AbilityExRecord& r, size_t at) {
  return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}

// The extension of a chosen path: from its last '.' when that lies in the file name.
QString ExtensionOf(const QString& path) {
  const qsizetype dot = path.lastIndexOf(u'.');
  if (dot < 0 || dot < path.lastIndexOf(u'/')) return {};
  return path.mid(dot);
}

int8_t Scaled(int value) {
  // Window values are -100..100; a settings file may hold more, which the byte cannot carry.
  return static_cast<int8_t>(std::clamp(static_cast<int>(std::trunc(value * 1.27)), -127, 127));
}

void PumpMessages() {
  QCoreApplication::processEvents();
}

// While the page steps work: the window stays alive between looks.
constexpr uint32_t kStepsPollMs = 10;

QString TextRecognitionProblem(const std::string& reason) {
  return QStringLiteral(
             "Text recognition cannot start: %1.\nInstall the language, or change the item's "
             "text languages in the settings window.")
      .arg(QString::fromStdString(reason));
}

QString BlankPagesSentence(int dropped) {
  return dropped == 1 ? QStringLiteral("1 blank page dropped")
                      : QStringLiteral("%1 blank pages dropped").arg(dropped);
}

}  // namespace

TMailForm::TMailForm(TMainForm& main, ProcessLauncher& launcher) : main_(main), launcher_(launcher) {
  setObjectName(QStringLiteral("MailForm"));
  setWindowTitle(QStringLiteral("Scan "));
  hide();
}

TMailForm::~TMailForm() = default;

void TMailForm::Message(const QString& text) {
  main_.Prompts().message(&main_, text);
}

TMailForm::CallOutcome TMailForm::CallDriver(const std::function<bool()>& call, uint8_t& status,
                                             const std::function<void()>& afterRefusal) {
  std::unique_ptr<TStatusForm> own;
  TStatusForm* window = nullptr;
  QString label;
  const uint64_t start = platform::MonotonicMs();
  CallOutcome outcome = CallOutcome::Ok;
  for (;;) {
    if (call()) break;
    status = ScannerStatus();
    if (afterRefusal) afterRefusal();
    if (!trx9::client::HeldElsewhere(status)) {
      outcome = CallOutcome::Failed;
      break;
    }
    if (platform::MonotonicMs() - start >= static_cast<uint64_t>(kHeldWaitMs)) {
      outcome = CallOutcome::Held;
      break;
    }
    if (!window) {
      // Before the job's own window exists (the feeder check of the front end) a window of
      // its own says why nothing happens; its Cancel gives up.
      if (progress_ && progress_->isVisible()) {
        window = progress_.get();
      } else {
        own = std::make_unique<TStatusForm>(&main_);
        own->setWindowTitle(QApplication::applicationDisplayName());
        own->StatusText->hide();
        own->show();
        window = own.get();
      }
      label = window->StatusLabel->text();
      window->StatusLabel->setText(QString::fromLatin1(kWaitingForOtherProgram));
      window->repaint();
    }
    platform::SleepMs(kHeldPollMs);
    PumpMessages();
    if (window->CancelPressed) {
      outcome = CallOutcome::Cancelled;
      break;
    }
  }
  if (window && !own) window->StatusLabel->setText(label);
  return outcome;
}

bool TMailForm::FeederStatus(uint8_t& paper) {
  uint8_t status = 0;
  uint8_t byte = 0;
  const CallOutcome outcome = CallDriver(
      [&] {
        const auto fn = main_.Driver().Functions().GetADFStatus;
        return fn && fn(&byte);
      },
      status);
  switch (outcome) {
    case CallOutcome::Ok:
      paper = byte;
      return true;
    case CallOutcome::Failed:
      Message(ErrorCodeMessage(status, false));
      break;
    case CallOutcome::Held:
      Message(HeldElsewhereMessage());
      break;
    case CallOutcome::Cancelled:
      break;
  }
  return false;
}

uint8_t TMailForm::ScannerStatus() {
  uint8_t a = 0, b = 0, c = 0, status = 0;
  if (const auto fn = main_.Driver().Functions().GetScannerStatus) fn(&a, &b, &c, &status);
  return status;
}

void TMailForm::ScanToPdf() {
  RunAction(QStringLiteral("PDF File (*.pdf)"), QStringLiteral("Save As PDF File Format"),
            QStringLiteral(".pdf"), true);
}

void TMailForm::ScanToTif() {
  RunAction(QStringLiteral("TIF File (*.tif)"), QStringLiteral("Save As TIF File Format"),
            QStringLiteral(".tif"), false);
}

void TMailForm::ScanToJpeg() {
  RunAction(QStringLiteral("Jpeg File (*.jpg)"), QStringLiteral("Save As JPEG File Format"),
            QStringLiteral(".jpg"), false);
}

void TMailForm::RunAction(const QString& filter, const QString& title, const QString& extension, bool pdf) {
  const ActiveSettings& active = main_.Active();
  // A language that is not installed is said before the feeder is asked, or a sheet moves.
  const imaging::process::Steps steps =
      PageSteps(active, OutputFormat(active.saveFormat, active.imageType) == PageFormat::Pdf);
  if (!steps.ocrLanguages.empty()) {
    const std::string missing = imaging::process::CheckLanguages(steps.ocrLanguages);
    if (!missing.empty()) {
      Message(TextRecognitionProblem(missing));
      main_.close();
      return;
    }
  }
  uint8_t paper = 0;
  if (!FeederStatus(paper)) {
    main_.close();
    return;
  }
  if (paper != 1) {
    Message(QStringLiteral("No Paper on Scanner"));
    main_.close();
    return;
  }
  if (main_.FunListBox->currentIndex() == kToPrinter) {
    // Relative: the pages land in the current folder and are removed once printed.
    main_.BaseName = QStringLiteral("tmp.tif");
  } else if (active.autoName != 0) {
    // The item's folder, its name and the date, and a counter no earlier job of it used.
    if (active.scanFolder.isEmpty() || !QFileInfo(active.scanFolder).isDir()) {
      Message(QStringLiteral("The scan path %1 is not a folder, so the scan cannot be saved there.\n"
                             "Choose a scan path for this item in the settings window.")
                  .arg(active.scanFolder));
      main_.close();
      return;
    }
    main_.BaseName = AutomaticBase(active.scanFolder, active.itemName, QDate::currentDate(), pdf);
  } else {
    const QString chosen = main_.Prompts().saveFile(&main_, title, filter, active.scanFolder);
    if (chosen.isEmpty()) {
      main_.close();
      return;
    }
    const bool matches = ExtensionOf(chosen) == extension;
    // Page files follow the chosen name in the chosen folder, whether or not it carries the
    // extension; only a PDF name is completed.
    main_.BaseName = pdf && !matches ? chosen + extension : chosen;
  }
  if (active.scanMethod != 0) return;
  if (!MayReplaceEarlierPages()) {
    main_.close();
    return;
  }
  ScanJob();
}

bool TMailForm::MayReplaceEarlierPages() {
  const ActiveSettings& active = main_.Active();
  const PageFormat format = OutputFormat(active.saveFormat, active.imageType);
  // The PDF's own name was asked by the save dialog; the printer's pages are our temporary files.
  if (format == PageFormat::Pdf || format == PageFormat::Nothing ||
      main_.FunListBox->currentIndex() == kToPrinter)
    return true;
  const QStringList earlier = ExistingPageFiles(main_.BaseName, ExtensionOf(format));
  if (earlier.isEmpty()) return true;
  const QFileInfo base(main_.BaseName);
  QString text = earlier.size() == 1
                     ? QStringLiteral("1 file of an earlier scan would be replaced by this scan:\n")
                     : QStringLiteral("%1 files of an earlier scan would be replaced by this scan:\n")
                           .arg(earlier.size());
  text += QStringLiteral("%1NNNNNN%2 in %3\n\nReplace them?")
              .arg(base.fileName(), ExtensionOf(format), base.absolutePath());
  return main_.Prompts().ask && main_.Prompts().ask(&main_, text);
}

void TMailForm::ScanJob() {
  const ActiveSettings& active = main_.Active();
  LastPageFile.clear();
  FirstPageFile.clear();
  main_.AttachList->clear();
  resolution_ = ResolutionDpi(active.resolution);
  output_ = std::make_unique<PageOutput>(JobMetadataNow(active.pdfA != 0));
  pdfFailed_ = false;
  blankPagesDropped_ = 0;
  int pageNumber = 1;
  // The page steps run beside the scanning; a job without them writes each page as it comes.
  const imaging::process::Steps steps =
      PageSteps(active, OutputFormat(active.saveFormat, active.imageType) == PageFormat::Pdf);
  std::unique_ptr<ProcessedPages> pages;
  if (steps.Any()) {
    pages = std::make_unique<ProcessedPages>(steps);
    if (!pages->Ready()) {
      Message(TextRecognitionProblem(pages->Error()));
      main_.close();
      return;
    }
  }

  progress_ = std::make_unique<TStatusForm>(&main_);
  progress_->setWindowTitle(QApplication::applicationDisplayName());
  progress_->StatusText->hide();
  progress_->show();

  uint8_t paper = 0;
  do {
    uint8_t unused = 0;
    if (!FeederStatus(unused)) {
      progress_->close();
      break;
    }
    progress_->StatusLabel->setText(LoadStr(10208, 99) + QStringLiteral("...Page") +
                                    QString::number(pageNumber));
    if (progress_->isHidden()) progress_->show();
    progress_->repaint();

    imaging::PageBitmap bitmap;
    if (ScanPage(bitmap) < 1) {
      progress_->close();
      break;
    }
    if (active.imageType != 0 && main_.InvertCK->isChecked()) bitmap.Invert();
    progress_->StatusLabel->setText(LoadStr(10087, 49) + QStringLiteral("..."));
    progress_->repaint();
    if (pages) {
      if (!HandOver(*pages, std::move(bitmap))) {
        progress_->close();
        break;
      }
    } else {
      if (!WritePage(bitmap, pageNumber, resolution_)) {
        progress_->close();
        break;
      }
      if (pageNumber == 1) FirstPageFile = LastPageFile;
    }
    ++pageNumber;
    // A feeder that cannot be asked ends the job; the pages written are delivered.
    if (!FeederStatus(paper)) paper = 0;
    if (progress_->CancelPressed) {
      progress_->CancelPressed = false;
      break;
    }
  } while (paper > 0);
  if (pages) {
    // The pages read are processed and written, whatever ended the scanning.
    if (pages->Unfinished() > 0 && !pages->Stopped()) {
      progress_->StatusLabel->setText(steps.ocrLanguages.empty() ? LoadStr(10087, 49) + QStringLiteral("...")
                                                                 : QStringLiteral("Recognising the text..."));
      progress_->repaint();
    }
    WriteProcessed(*pages, true);
    blankPagesDropped_ = pages->Dropped();
    pages.reset();
  }
  progress_->close();

  // A PDF of the pages done is completed whichever way the job ends: a stopped job leaves a
  // whole file, never a torn one.
  if (output_->PdfBegun()) {
    const WriteResult pdf = output_->FinishPdf();
    if (!pdf.ok) {
      pdfFailed_ = true;
      Message(QStringLiteral("The PDF file could not be saved:\n%1\n%2").arg(pdf.file, pdf.reason));
    }
  }
  // What the blank test did, once a page was read.
  if (steps.dropBlank && pageNumber > 1) ShowSummary(BlankPagesSentence(blankPagesDropped_));
  if (main_.StopRequested() != 1) {
    progress_.reset();
    Deliver();
  } else {
    main_.Driver().Release();
  }
  main_.close();
}

bool TMailForm::HandOver(ProcessedPages& pages, imaging::PageBitmap bitmap) {
  // Waits here, the window alive, rather than inside the pipeline while every worker is busy:
  // at most one page per worker is being processed when the next one comes.
  while (pages.Unfinished() > pages.Workers()) {
    if (!WriteProcessed(pages, false)) return false;
    PumpMessages();
    platform::SleepMs(kStepsPollMs);
  }
  if (!pages.Push(std::move(bitmap))) return false;
  return WriteProcessed(pages, false);
}

bool TMailForm::WriteProcessed(ProcessedPages& pages, bool all) {
  auto writeBack = [&] {
    for (ProcessedPages::Page& page : pages.Take()) {
      if (!WritePage(page.bitmap, page.number, resolution_, std::move(page.words))) {
        // The pages after it are not written, as a job without the steps would not scan them.
        pages.Stop();
        return false;
      }
      if (page.number == 1) FirstPageFile = LastPageFile;
    }
    return !pages.Stopped();
  };
  if (!writeBack()) return false;
  if (!all) return true;
  while (pages.Unfinished() > 0) {
    PumpMessages();
    platform::SleepMs(kStepsPollMs);
    if (!writeBack()) return false;
  }
  pages.Finish();
  return writeBack();
}

void TMailForm::ShowSummary(const QString& text) {
  if (!progress_) return;
  progress_->CancelPressed = false;
  progress_->StatusLabel->setText(text);
  progress_->ProgressBar1->hide();
  progress_->CancelButton->setText(QStringLiteral("OK"));
  progress_->show();
  progress_->repaint();
  const uint64_t start = platform::MonotonicMs();
  while (platform::MonotonicMs() - start < static_cast<uint64_t>(kSummaryMs) && !progress_->CancelPressed &&
         progress_->isVisible()) {
    PumpMessages();
    platform::SleepMs(kStepsPollMs * 2);
  }
  progress_->close();
}

bool TMailForm::WritePage(imaging::PageBitmap& bitmap, int pageNumber, int resolution,
                          std::vector<imaging::RecognisedWord> words) {
  const ActiveSettings& active = main_.Active();
  const PageFormat format = OutputFormat(active.saveFormat, active.imageType);
  if (format == PageFormat::Nothing) return true;
  output_->SetRowProgress([this, counter = 1](int, int height) mutable {
    PumpMessages();
    ++counter;
    if (progress_) {
      progress_->ProgressBar1->setValue(counter * 100 / height);
    }
    return true;
  });
  WriteResult result;
  if (format == PageFormat::Pdf) {
    LastPageFile = main_.BaseName;
    result = output_->WritePdfPage(main_.BaseName, pageNumber, resolution, bitmap, std::move(words));
  } else {
    result = output_->WritePageFile(bitmap, format, main_.BaseName, pageNumber, active.size, resolution,
                                    active.cropToSheet == 0);
    if (result.ok) {
      main_.AttachList->addItem(result.file);
      LastPageFile = result.file;
    }
  }
  if (!result.ok) {
    // Nothing that was not written is listed; the pages before it are delivered.
    if (format == PageFormat::Pdf) pdfFailed_ = true;
    Message(QStringLiteral("Page %1 could not be saved:\n%2\n%3")
                .arg(pageNumber)
                .arg(result.file, result.reason));
    return false;
  }
  return true;
}

int TMailForm::ScanPage(imaging::PageBitmap& bitmap) {
  const ActiveSettings& active = main_.Active();
  const AbilityExRecord& caps = main_.Driver().Capabilities();
  SetPageArea(request_, active.size, Get16(caps, 0x50), Get16(caps, 0x52));
  if (AreaTooSmall(request_)) {
    Message(LoadStr(10203));
    return 0;
  }
  request_.Resolution = static_cast<uint16_t>(resolution_);
  request_.Invert = 0;
  request_.Unit = 0;
  request_.Contrast = Scaled(active.contrast);
  request_.Brightness = Scaled(active.brightness);
  request_.PatternFlag = 0;
  request_.Highlight = 250;
  request_.Shadow = 0;
  request_.Mode = active.imageType == 1 ? 2 : active.imageType == 2 ? 3 : 0;
  const int r = AcquirePage(bitmap, request_, caps);
  if (r <= 0) {
    bitmap = imaging::PageBitmap();
    if (r == -3) Message(LoadStr(10236));
    return 0;
  }
  return 1;
}

int TMailForm::AcquirePage(imaging::PageBitmap& bitmap, ScanRequest& request,
                           const AbilityExRecord& capabilities) {
  const DriverFunctions& fn = main_.Driver().Functions();
  const PageGeometry g = ComputeGeometry(request, PixelAlignment(capabilities, request), kBlockBytes);
  ScanParameter parameter = g.parameter;
  int blockLines = g.blockLines;
  std::vector<uint8_t> block;
  try {
    if (g.stride <= 0 || g.lines <= 0) return 0;
    bitmap = PrepareBitmap(g.stride, g.lines, g.paletteSize, request.Mode, request.Resolution);
    block.assign(static_cast<size_t>(blockLines) * g.rawBytesPerLine, 0);
  } catch (const std::bad_alloc&) {
    return -3;
  }

  // A refused start still leaves a page open in the driver's call guard, which every process
  // shares: the page is closed (after its status is read, which StopScan clears).
  auto closeRefusedStart = [&fn](int result) {
    if (result == -2 && fn.StopScan) fn.StopScan();
  };
  int r = 0;
  uint8_t status = 0;
  const CallOutcome setUp = CallDriver(
      [&] {
        parameter = g.parameter;
        r = ProgramScanner(request, parameter);
        return r == 1;
      },
      status,
      [&] {
        // A start the call guard refused (150: another program's page) opened nothing of ours,
        // and a StopScan now would close that program's page.
        if (status != kStatusCallSequence) closeRefusedStart(r);
      });
  if (setUp == CallOutcome::Held) {
    Message(HeldElsewhereMessage());
    return 0;
  }
  if (setUp == CallOutcome::Cancelled) return 0;
  if (setUp == CallOutcome::Failed) {
    if (status != kStatusWarmingUp) {
      Message(ErrorCodeMessage(status, true));
      return 0;
    }
    TStatusForm* window = TStatusForm::Current();
    if (window) {
      window->setWindowTitle(QApplication::applicationDisplayName());
      window->StatusLabel->setText(QStringLiteral("Scan Warming up..."));
      window->StatusText->setText(QStringLiteral("30"));
      window->StatusText->show();  // the countdown is what the wait shows
      window->show();
      window->adjustSize();
      if (QScreen* screen = window->screen()) {
        const QRect desk = screen->geometry();
        window->move(desk.width() / 2 - window->width() / 2, desk.height() / 2 - window->height() / 2);
      }
      window->PaintNow();
    }
    bool ready = false;
    for (int attempt = 0; attempt < kWarmUpAttempts && !ready; ++attempt) {
      WaitWithCountdown(main_.Driver().WarmUpWaitMs());
      parameter = g.parameter;
      r = ProgramScanner(request, parameter);
      ready = r == 1;
      if (ready) break;
      const uint8_t again = ScannerStatus();
      closeRefusedStart(r);
      if (again != kStatusWarmingUp) break;
    }
    if (window) window->StatusText->hide();
    if (!ready) {
      Message(LoadStr(10216) + QStringLiteral(" : ") + LoadStr(10237));
      return 0;
    }
  }

  int blockBytes = blockLines * g.rawBytesPerLine;
  if (request.Mode == 3) main_.Colour().Initial(static_cast<uint32_t>(blockBytes / 3), 8);
  const int64_t imageBytes = static_cast<int64_t>(g.stride) * g.lines;
  const int64_t k = imageBytes / blockBytes;
  const double step = k == 0 ? 100.0 : 100.0 / static_cast<double>(k);
  double done = 0;
  size_t offset = 0;
  int result = 1;
  int remaining = g.lines;
  while (remaining > 0) {
    PumpMessages();
    if (StopButtonPressed()) main_.StopRequest(3);
    if (progress_ && progress_->CancelPressed) {
      progress_->CancelPressed = false;
      if (fn.DoCancel) fn.DoCancel();
      if (fn.StopScan && fn.StopScan()) result = 0;
      break;
    }
    if (remaining < blockLines) {
      blockLines = remaining;
      blockBytes = blockLines * g.rawBytesPerLine;
    }
    uint8_t flag = 0;
    uint8_t readStatus = 0;
    const CallOutcome read = CallDriver(
        [&] { return fn.ReadScan && fn.ReadScan(&flag, block.data(), static_cast<DWORD>(blockBytes)); },
        readStatus);
    if (read == CallOutcome::Cancelled && progress_ && progress_->CancelPressed) continue;  // acted on above
    if (read != CallOutcome::Ok) {
      if (read != CallOutcome::Cancelled)
        Message(read == CallOutcome::Held ? HeldElsewhereMessage() : ErrorCodeMessage(readStatus, false));
      result = read == CallOutcome::Cancelled ? 0 : -1;
      break;
    }
    if (request.Mode == 3) main_.Colour().Convert(block.data(), static_cast<uint32_t>(blockBytes / 3));
    CopyLines(bitmap, block.data(), blockLines, g.rawBytesPerLine, offset);
    remaining -= blockLines;
    done += step;
    if (progress_) {
      progress_->ProgressBar1->setValue(static_cast<int>(done));
      progress_->repaint();
    }
  }
  if (!fn.StopScan || !fn.StopScan()) {
    ScannerStatus();
    result = -1;
  }
  return result;
}

bool TMailForm::StopButtonPressed() {
  static const int stopButton = qEnvironmentVariableIntValue("TRX9_STOP_BUTTON");
  const auto read = main_.Driver().Functions().ReadPushButton;
  if (stopButton <= 0 || read == nullptr) return false;
  BYTE record[8] = {};
  if (!read(record)) return false;
  // The driver's event record (0x81, code, ..., 1), or the scanner's own whose first byte is it.
  const int code = record[0] == 0x81 ? (record[6] == 1 ? record[1] : 0) : record[0];
  return code == stopButton;
}

void TMailForm::CopyLines(imaging::PageBitmap& bitmap, const uint8_t* block, int lines, int rawBytes,
                          size_t& offset) {
  const int stride = bitmap.BytesPerLine();
  // A row holds `stride` bytes, the raw line rounded down to whole words: the bytes past the
  // row are dropped rather than written over the next row (and past the last one).
  const int copy = std::min(rawBytes, stride);
  for (int line = 0; line < lines; ++line) {
    if (offset + static_cast<size_t>(stride) > bitmap.SizeBytes()) break;
    uint8_t* row = bitmap.Data() + offset;
    std::memcpy(row, block + static_cast<size_t>(line) * rawBytes, static_cast<size_t>(copy));
    if (stride > rawBytes) std::memset(row + rawBytes, 0xFF, static_cast<size_t>(stride - rawBytes));
    offset += static_cast<size_t>(stride);
    PumpMessages();
  }
}

int TMailForm::ProgramScanner(ScanRequest& request, ScanParameter& parameter) {
  const DriverFunctions& fn = main_.Driver().Functions();
  const ActiveSettings& active = main_.Active();
  // The feeder's front side, whatever the hidden duplex box says; both sides (front, then rear
  // as the next page) only with our own setting on a scanner that reads them.
  parameter.ScanMethod = active.bothSides != 0 && ReadsBothSides(main_.Driver().Capabilities()) ? 4 : 1;
  std::array<uint8_t, 256> table = BuildGammaTable(request);
  const bool invert =
      main_.InvertCK->isChecked() &&
      (active.imageType == 0 || (active.imageType == 1 && (active.saveFormat == SaveFormat::Pdf ||
                                                           active.saveFormat == SaveFormat::Jpeg)));
  parameter.Invert = invert ? 1 : 0;
  parameter.Brightness = 0;
  parameter.Contrast = 0;
  parameter.Highlight = 255;
  parameter.Shadow = 0;
  if (!fn.SetScanParameter || !fn.SetScanParameter(&parameter)) return -1;
  if (fn.SetGammaTable) {
    for (BYTE channel = 1; channel <= 3; ++channel) fn.SetGammaTable(table.data(), channel, 256);
  }
  return fn.StartScan && fn.StartScan() ? 1 : -2;
}

void TMailForm::Deliver() {
  const ActiveSettings& active = main_.Active();
  switch (main_.FunListBox->currentIndex()) {
    case kToEmail: {
      QStringList files;
      if (active.saveFormat == SaveFormat::Pdf) {
        // A PDF that could not be written is not sent.
        if (!pdfFailed_ && QFileInfo::exists(main_.BaseName)) files << main_.BaseName;
      } else {
        for (int i = 0; i < main_.AttachList->count(); ++i) files << main_.AttachList->item(i)->text();
      }
      main_.AttachList->clear();
      // Out of the way while the mail client is open: restored, then minimised and hidden.
      main_.showNormal();
      main_.raise();
      main_.activateWindow();
      main_.showMinimized();
      main_.hide();
      SendByMail(launcher_, files);
      break;
    }
    case kToPrinter:
      if (active.saveFormat != SaveFormat::Pdf) PrintPages();
      break;
    case kRunApplication:
      if (!FirstPageFile.isEmpty() && QFileInfo(FirstPageFile).isFile())
        OpenWithApplication(launcher_, active.applicationPath, FirstPageFile);
      break;
    default:
      break;
  }
}

void TMailForm::PrintPages() {
  QPrinter printer;
  if (!main_.Prompts().choosePrinter || !main_.Prompts().choosePrinter(&main_, printer)) return;
  QStringList files;
  for (int i = 0; i < main_.AttachList->count(); ++i) files << main_.AttachList->item(i)->text();
  PrintPageFiles(printer, files);
}

}  // namespace quillet
