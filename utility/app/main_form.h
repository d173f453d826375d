// SPDX-License-Identifier: MIT
// TMainForm ("Press Station"): the settings window and the owner of the program state: the
// item table, ActiveSettings, the driver binding. Runs the start-up steps, the two messages a
// second instance sends, and the item action. Thread-bound (GUI thread).
#pragma once

#include <QList>
#include <QMainWindow>
#include <array>
#include <memory>
#include <string>

#include "app/function_item.h"
#include "app/instance_channel.h"
#include "app/settings_store.h"
#include "app/ui_prompts.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QToolButton;

namespace quillet {

class ColourModule;
class DriverBinding;
class ScanActions;

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // FormCreate: captions and lists, the settings file fixed, DuplexCK hidden.
  explicit TMainForm(UiPrompts prompts, std::string settingsFile = SettingsStore::DefaultFile(),
                     QWidget* parent = nullptr);
  ~TMainForm() override;

  // The second command-line argument, which may name a button event.
  void SetEventArgument(const QString& argument) { eventArgument_ = argument; }
  // Borrowed; the scan job provides it.
  void SetScanActions(ScanActions* actions) { actions_ = actions; }
  DriverBinding& Driver() { return *driver_; }
  ColourModule& Colour() { return *colour_; }
  const UiPrompts& Prompts() const { return prompts_; }
  // Where start-up looks for the colour module (tintex.so), in order.
  void SetColourModuleCandidates(QStringList files) { colourCandidates_ = std::move(files); }

  // Start-up, once, when the window is first shown. False when the program ends at binding.
  bool FormShow();

  // A record from a second instance: bring the window forward, then handle it.
  void HandleInstanceMessage(quillet::InstanceMessage m);
  void StopRequest(uint32_t lParam);  // 3024
  void RunRequest(uint32_t lParam);   // 3046
  // Starts the active item's action by its save format; never while a job runs.
  void RunItemAction();

  bool StartedByEvent() const { return startedByEvent_; }
  int StopRequested() const { return stopRequested_; }
  bool JobRunning() const { return jobRunning_; }
  const ActiveSettings& Active() const { return active_; }
  const ItemTable& Items() const { return items_; }
  int SelectedItem() const { return selected_; }
  const QString& PaintPath() const { return paintPath_; }
  const QString& PdfPath() const { return pdfPath_; }
  const SettingsStore& Store() const { return store_; }

  // Controls, by their form names.
  QGroupBox* FunctionRGroup;
  QButtonGroup* FunctionButtons;
  std::array<QRadioButton*, 9> FunctionEntries{};
  QMenu* PopupMenu1;
  QAction* Rename1;
  QGroupBox* GroupBox1;
  QComboBox* PaperSizeComboBox;
  QComboBox* XandYResolution;
  QComboBox* ScanColorResolutionCombo;
  QComboBox* SaveFmtCombx;
  QComboBox* ScanPathCombox;
  QPushButton* BrowDirBtn;
  QComboBox* FunListBox;
  QLineEdit* ImgEdt;
  QToolButton* SpeedButton1;
  QSlider* ContrastTrackBar;
  QLabel* ContrastLabel;
  QSlider* BrightTrackBar;
  QLabel* BrightLabel;
  QCheckBox* InvertCK;
  QCheckBox* DuplexCK;
  // Our own settings: both sides (shown only for a scanner that reads both), automatic names,
  // PDF/A (shown while the item saves PDF).
  QCheckBox* BothSidesCK;
  QCheckBox* AutoNameCK;
  QCheckBox* PdfACK;
  // The page steps of our own: crop, deskew, blank pages (with their sensitivity), grey for
  // pages without colour, and the text layer's languages (shown while the item saves PDF).
  QCheckBox* CropCK;
  QCheckBox* DeskewCK;
  QCheckBox* DropBlankCK;
  QSpinBox* BlankSensitivitySpin;
  QCheckBox* AutoColourCK;
  QLabel* OcrLanguagesLabel;
  QLineEdit* OcrLanguagesEdt;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;
  QPushButton* ApplyBtn;
  QListWidget* AttachList;
  // Base path of a job's output: the PDF file, the name the page numbers follow, or "tmp.tif".
  QString BaseName;

  // Handlers.
  void FunctionRGroupClick();
  void ScanColorResolutionComboChange();
  void SaveFmtCombxChange();
  void FunListBoxChange();
  void SpeedButton1Click();
  void ImgEdtChange();
  void InvertCKClick();
  void DuplexCKClick();
  void BothSidesCKClick();
  void AutoNameCKClick();
  void PdfACKClick();
  void CropCKClick();
  void DeskewCKClick();
  void DropBlankCKClick();
  void BlankSensitivitySpinChange();
  void AutoColourCKClick();
  void OcrLanguagesEdtChange();
  void BrightTrackBarChange();
  void ContrastTrackBarChange();
  void PaperSizeComboBoxChange();
  void XandYResolutionChange();
  void ScanPathComboxChange();
  void BrowDirBtnClick();
  void Rename1Click();
  void ApplyBtnClick();
  void OkBtnClick();
  void CancelBtnClick();
  void BrowseScanFolder();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void LoadStore();
  void SelectItem(int index);
  void SetEntryCaption(int index, const QString& caption);
  void RebuildFormatList();
  void FillActiveSettings();
  FunctionItem& Item() { return items_[selected_]; }

  UiPrompts prompts_;
  SettingsStore store_;
  std::unique_ptr<DriverBinding> driver_;
  std::unique_ptr<ColourModule> colour_;
  QStringList colourCandidates_;
  ScanActions* actions_ = nullptr;
  QString eventArgument_;

  ItemTable items_;
  std::array<QString, 9> captions_;
  int selected_ = 0;
  QString paintPath_;
  QString pdfPath_;
  ActiveSettings active_;
  int stopRequested_ = 0;
  bool startedByEvent_ = false;
  bool jobRunning_ = false;
  bool shown_ = false;
  bool started_ = false;                    // FormShow has finished
  QList<InstanceMessage> pendingMessages_;  // arrived while FormShow ran
};

}  // namespace quillet
