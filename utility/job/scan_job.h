// SPDX-License-Identifier: MIT
// TMailForm: carries the scan job. An item action checks the feeder, asks for the output
// file, scans every page while the feeder has paper (set-up, tone tables, reading in blocks
// into a page bitmap, with progress, Cancel and the stop event acted on between blocks),
// runs the item's page steps on them, writes the pages and delivers them; then it closes the
// main window, which ends the program. Never shown. Thread-bound (GUI thread).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "imaging/page_bitmap.h"
#include "job/destinations.h"
#include "job/image_output.h"
#include "job/processed_pages.h"
#include "job/scan_actions.h"
#include "job/scan_request.h"

namespace quillet {

class TMainForm;
class TStatusForm;

class TMailForm : public QWidget, public ScanActions {
  Q_OBJECT
 public:
  TMailForm(TMainForm& main, ProcessLauncher& launcher = ProcessLauncher::System());
  ~TMailForm() override;

  void ScanToPdf() override;
  void ScanToTif() override;
  void ScanToJpeg() override;

  void ScanJob();
  // 1 with a page in `bitmap`, else 0.
  int ScanPage(imaging::PageBitmap& bitmap);
  // 1 page complete, 0 cancelled or set-up refused, -1 read or stop failure, -3 no memory.
  int AcquirePage(imaging::PageBitmap& bitmap, ScanRequest& request, const AbilityExRecord& capabilities);
  // 1 scan started, -1 parameters refused, -2 start refused.
  int ProgramScanner(ScanRequest& request, ScanParameter& parameter);

  // The read budget of one block: 1 MiB, as on the systems the job was made for.
  static constexpr int kBlockBytes = 1048576;
  // How long the window shows what the page steps did ("3 blank pages dropped") at the end.
  static constexpr int kSummaryMs = 2000;

  QString LastPageFile;
  QString FirstPageFile;
  TStatusForm* Progress() const { return progress_.get(); }
  const ScanRequest& Request() const { return request_; }
  int BlankPagesDropped() const { return blankPagesDropped_; }

 private:
  void RunAction(const QString& filter, const QString& title, const QString& extension, bool pdf);
  // The scanner's stop button pressed since the last look: the service that started this job
  // names it (TRX9_STOP_BUTTON), and while quillet holds the scanner only quillet can see it.
  bool StopButtonPressed();
  bool WritePage(imaging::PageBitmap& bitmap, int pageNumber, int resolution,
                 std::vector<imaging::RecognisedWord> words = {});
  // Hands a scanned page to the page steps and writes the pages that are back; false when a
  // page could not be written.
  bool HandOver(ProcessedPages& pages, imaging::PageBitmap bitmap);
  // Writes the pages that are back, with `all` after waiting for every page handed in.
  bool WriteProcessed(ProcessedPages& pages, bool all);
  void ShowSummary(const QString& text);
  void CopyLines(imaging::PageBitmap& bitmap, const uint8_t* block, int lines, int rawBytes, size_t& offset);
  void Deliver();
  void PrintPages();
  void Message(const QString& text);
  // Yes when no page file of this job would replace an earlier one, or the user allows it.
  bool MayReplaceEarlierPages();

  // A driver call whose FALSE may mean that another program holds the driver's call sequence
  // or the scanner (150, 162): such a refusal is tried again every kHeldPollMs for up to
  // kHeldWaitMs while the progress window says so. `afterRefusal` runs after each FALSE, once
  // its status is read.
  enum class CallOutcome { Ok, Failed, Held, Cancelled };
  CallOutcome CallDriver(const std::function<bool()>& call, uint8_t& status,
                         const std::function<void()>& afterRefusal = {});
  // GetADFStatus through CallDriver; a FALSE is reported (never read as "no paper") and gives
  // false.
  bool FeederStatus(uint8_t& paper);
  // Driver calls through the bound entries; a missing entry answers as a refused call.
  uint8_t ScannerStatus();

  TMainForm& main_;
  ProcessLauncher& launcher_;
  ScanRequest request_;
  std::unique_ptr<TStatusForm> progress_;
  std::unique_ptr<PageOutput> output_;
  int resolution_ = 200;
  bool pdfFailed_ = false;
  int blankPagesDropped_ = 0;
};

}  // namespace quillet
