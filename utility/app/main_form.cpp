// SPDX-License-Identifier: MIT
#include "app/main_form.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/event_id.h"
#include "app/program_locator.h"
#include "app/strings.h"
#include "job/colour_module.h"
#include "job/driver_binding.h"
#include "job/output_names.h"
#include "job/scan_actions.h"
#include "job/status_form.h"

namespace quillet {
namespace {

// Shows and edits the settings of the scanner's function items, and runs scan jobs for a start-up
// event or at the request of a second instance. Settings are held twice: edits go to the selected
// record through Item() and reach the store with Apply, while a job works from active_, which
// start-up fills from the store. The first show event schedules FormShow, which binds the driver,
// loads the store, picks the item, runs a job if an event named one, and then fills the controls.
// FunctionRGroupClick copies the selected record to the controls; started_ and jobRunning_ decide
// whether an incoming message waits.
constexpr int kRunApplication = 3;

const QStringList kPdf = {QStringLiteral("PDF")};
// The position in these lists is what gets stored as the save format, so their order must not
// change. The same position can mean different things: 2 is JPEG here but uncompressed TIF for
// line art.
const QStringList kGreyFormats = {QStringLiteral("PDF"), QStringLiteral("TIF[No Compression]"),
                                  QStringLiteral("JPEG")};
const QStringList kLineArtFormats = {QStringLiteral("PDF"), QStringLiteral("TIF[CCITT-Group4]"),
                                     QStringLiteral("TIF[No Compression]")};

// A filled list starts at entry 0, an empty one at -1. The parent widget owns the box.
QComboBox* MakeList(QWidget* parent, const char* name, const QStringList& entries) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QLatin1String(name));
  box->addItems(entries);
  return box;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  return label;
}

// A new slider stands at 0, the middle of this range, which matches the "0" its value label starts
// with.
QSlider* MakeTrackBar(QWidget* parent, const char* name) {
  auto* bar = new QSlider(Qt::Horizontal, parent);
  bar->setObjectName(QLatin1String(name));
  bar->setRange(-100, 100);
  bar->setSingleStep(1);
  bar->setPageStep(10);
  bar->setTickPosition(QSlider::TicksBelow);
  bar->setTickInterval(25);
  return bar;
}

// The band of colour along the window's bottom edge.
class Banner : public QWidget {
 public:
  explicit Banner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Image1"));
    setFixedHeight(6);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The gradient is built from the current width at each paint, so it stretches with the window:
    // at a width of 1000 the middle colour lies at x = 600.
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0.0, QColor(0x1f, 0x4e, 0x79));
    g.setColorAt(0.6, QColor(0x2e, 0x86, 0xc1));
    g.setColorAt(1.0, QColor(0x85, 0xc1, 0xe9));
    p.fillRect(rect(), g);
  }
};

}  // namespace

TMainForm::TMainForm(UiPrompts prompts, std::string settingsFile, QWidget* parent)
    : QMainWindow(parent), prompts_(std::move(prompts)), store_(std::move(settingsFile)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("Press Station"));
  // The callback reads prompts_ when it is called, so the form must outlive the use of the
  // binding. Nothing is bound yet; FormShow does that once the window is visible.
  driver_ =
      std::make_unique<DriverBinding>(this, [this](const QString& text) { prompts_.message(this, text); });
  colour_ = std::make_unique<ColourModule>();
  colourCandidates_ = ColourModule::DefaultCandidates();
  paintPath_.clear();
  pdfPath_.clear();
  BuildControls();
  // The format list starts as line art's, so the first refresh finds the stored index in it.
  RebuildFormatList();
  // The box stays out of sight, but its value is still read from the item and kept in the record.
  DuplexCK->hide();
}

// Defaulted here, where DriverBinding and ColourModule are complete types, because the unique_ptr
// members need that to delete them.
TMainForm::~TMainForm() = default;

// Creates the controls, lays them out and connects the signals last. The initial values set on the
// way therefore run no handler, which would otherwise write to Item() before the records are
// loaded.
void TMainForm::BuildControls() {
  auto* central = new QWidget(this);
  setCentralWidget(central);

  FunctionRGroup = new QGroupBox(LoadStr(21), central);
  FunctionRGroup->setObjectName(QStringLiteral("FunctionRGroup"));
  FunctionButtons = new QButtonGroup(this);
  auto* itemsLayout = new QVBoxLayout(FunctionRGroup);
  itemsLayout->setSpacing(6);
  for (int i = 0; i < kItemCount; ++i) {
    auto* entry = new QRadioButton(FunctionRGroup);
    entry->setObjectName(QStringLiteral("FunctionEntry%1").arg(i));
    // The button id is the item index, so idClicked delivers a value that can go straight into
    // selected_.
    FunctionButtons->addButton(entry, i);
    itemsLayout->addWidget(entry);
    FunctionEntries[i] = entry;
  }
  itemsLayout->addStretch(1);
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  Rename1 = PopupMenu1->addAction(QStringLiteral("Rename"));
  Rename1->setObjectName(QStringLiteral("Rename1"));
  FunctionRGroup->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position arrives in the group box's own coordinates, while popup wants global ones. Rename
  // then acts on the selected entry, whichever entry lies under the pointer.
  connect(FunctionRGroup, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(FunctionRGroup->mapToGlobal(at)); });
  FunctionRGroup->setMinimumWidth(170);

  GroupBox1 = new QGroupBox(LoadStr(1), central);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  PaperSizeComboBox = MakeList(GroupBox1, "PaperSizeComboBox",
                               {"A4", "Letter ", "B5 ", "A5", "Business Card", "A5-(210X148 mm)"});
  // The record holds the position, not the number: 4 stands for "300". Inserting or reordering
  // entries would change the meaning of settings already saved.
  XandYResolution = MakeList(GroupBox1, "XandYResolution",
                             {"100", "150", "200", "250", "300", "350", "400", "450", "500", "600"});
  // RebuildFormatList treats positions 1 and 2 as grey or colour and any other as line art, so the
  // order of these three matters.
  ScanColorResolutionCombo =
      MakeList(GroupBox1, "ScanColorResolutionCombo", {LoadStr(5), LoadStr(6), LoadStr(7)});
  // Left empty here; RebuildFormatList fills it to suit the colour mode and the chosen program.
  SaveFmtCombx = MakeList(GroupBox1, "SaveFmtCombx", {});
  ScanPathCombox = MakeList(GroupBox1, "ScanPathCombox", {});
  ScanPathCombox->setEditable(true);
  // Typed text is not added to the list, so a folder enters it through BrowseScanFolder. The fixed
  // contents length below keeps a long path from widening the window.
  ScanPathCombox->setInsertPolicy(QComboBox::NoInsert);
  ScanPathCombox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ScanPathCombox->setMinimumContentsLength(18);
  BrowDirBtn = new QPushButton(LoadStr(20), GroupBox1);
  BrowDirBtn->setObjectName(QStringLiteral("BrowDirBtn"));
  // The last entry, position 3, is kRunApplication, the one that makes the program field usable.
  FunListBox = MakeList(GroupBox1, "FunListBox", {LoadStr(11), LoadStr(12), LoadStr(13), LoadStr(14)});
  ImgEdt = new QLineEdit(GroupBox1);
  ImgEdt->setObjectName(QStringLiteral("ImgEdt"));
  SpeedButton1 = new QToolButton(GroupBox1);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setText(QStringLiteral("…"));
  SpeedButton1->setToolTip(QStringLiteral("Choose the program"));
  ContrastTrackBar = MakeTrackBar(GroupBox1, "ContrastTrackBar");
  ContrastLabel = MakeLabel(GroupBox1, "ContrastLabel", QStringLiteral("0"));
  BrightTrackBar = MakeTrackBar(GroupBox1, "BrightTrackBar");
  BrightLabel = MakeLabel(GroupBox1, "BrightLabel", QStringLiteral("0"));
  for (QLabel* value : {ContrastLabel, BrightLabel}) {
    // "-100" is the widest text the track bars can produce. Reserving its width keeps the bars
    // from changing length as the value moves.
    value->setMinimumWidth(value->fontMetrics().horizontalAdvance(QStringLiteral("-100")) + 4);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  InvertCK = new QCheckBox(LoadStr(18), GroupBox1);
  InvertCK->setObjectName(QStringLiteral("InvertCK"));
  DuplexCK = new QCheckBox(LoadStr(19), GroupBox1);
  DuplexCK->setObjectName(QStringLiteral("DuplexCK"));
  BothSidesCK = new QCheckBox(QStringLiteral("Both sides"), GroupBox1);
  BothSidesCK->setObjectName(QStringLiteral("BothSidesCK"));
  BothSidesCK->setToolTip(QStringLiteral("Scan the front and the rear of every sheet"));
  BothSidesCK->hide();  // until the scanner says it reads both sides
  AutoNameCK = new QCheckBox(QStringLiteral("Name files automatically"), GroupBox1);
  AutoNameCK->setObjectName(QStringLiteral("AutoNameCK"));
  AutoNameCK->setToolTip(
      QStringLiteral("Save in the scan path as <item name>_<date>_<number>, without asking for a name"));
  PdfACK = new QCheckBox(QStringLiteral("PDF/A"), GroupBox1);
  PdfACK->setObjectName(QStringLiteral("PdfACK"));
  PdfACK->setToolTip(QStringLiteral("Write PDF/A-2b files, for archives"));
  PdfACK->hide();  // shown while the item saves PDF
  CropCK = new QCheckBox(QStringLiteral("Crop to the sheet"), GroupBox1);
  CropCK->setObjectName(QStringLiteral("CropCK"));
  CropCK->setToolTip(
      QStringLiteral("Cut away the background that shows around a sheet shorter than the page"));
  DeskewCK = new QCheckBox(QStringLiteral("Straighten"), GroupBox1);
  DeskewCK->setObjectName(QStringLiteral("DeskewCK"));
  DeskewCK->setToolTip(QStringLiteral("Turn a page that was fed in at a slant back to straight"));
  DropBlankCK = new QCheckBox(QStringLiteral("Drop blank pages"), GroupBox1);
  DropBlankCK->setObjectName(QStringLiteral("DropBlankCK"));
  DropBlankCK->setToolTip(
      QStringLiteral("Leave out pages without ink, such as the empty rears of a two-sided scan"));
  BlankSensitivitySpin = new QSpinBox(GroupBox1);
  BlankSensitivitySpin->setObjectName(QStringLiteral("BlankSensitivitySpin"));
  BlankSensitivitySpin->setRange(1, 100);
  BlankSensitivitySpin->setValue(imaging::process::kDefaultBlankSensitivity);
  BlankSensitivitySpin->setPrefix(QStringLiteral("sensitivity "));
  BlankSensitivitySpin->setToolTip(QStringLiteral(
      "Sensitivity of the blank test: 1 drops only empty pages, 100 also pages with a few marks"));
  AutoColourCK = new QCheckBox(QStringLiteral("Grey when no colour"), GroupBox1);
  AutoColourCK->setObjectName(QStringLiteral("AutoColourCK"));
  AutoColourCK->setToolTip(QStringLiteral("In a colour scan, write a page that holds no colour in grey"));
  OcrLanguagesLabel = MakeLabel(GroupBox1, "OcrLanguagesLabel", QStringLiteral("Text languages"));
  // The validator below limits typing to letters, digits, '_' and '+', at most 200 characters. An
  // empty text is accepted too and means no recognition.
  OcrLanguagesEdt = new QLineEdit(GroupBox1);
  OcrLanguagesEdt->setObjectName(QStringLiteral("OcrLanguagesEdt"));
  OcrLanguagesEdt->setPlaceholderText(QStringLiteral("none (e.g. eng or eng+deu)"));
  OcrLanguagesEdt->setToolTip(
      QStringLiteral("Recognise the text in these languages and make the PDF searchable; empty for none"));
  // Language names joined by '+': the text reaches the settings file and the recogniser.
  OcrLanguagesEdt->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[A-Za-z0-9_+]{0,200}")), OcrLanguagesEdt));
  OcrLanguagesLabel->hide();  // shown while the item saves PDF
  OcrLanguagesEdt->hide();

  auto* form = new QFormLayout(GroupBox1);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setHorizontalSpacing(10);
  form->setVerticalSpacing(8);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(MakeLabel(GroupBox1, "Label2", LoadStr(2)), PaperSizeComboBox);
  form->addRow(MakeLabel(GroupBox1, "Label3", LoadStr(3)), XandYResolution);
  form->addRow(MakeLabel(GroupBox1, "Label4", LoadStr(4)), ScanColorResolutionCombo);
  form->addRow(MakeLabel(GroupBox1, "Label8", LoadStr(8)), SaveFmtCombx);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(ScanPathCombox, 1);
  pathRow->addWidget(BrowDirBtn);
  form->addRow(MakeLabel(GroupBox1, "Label9", LoadStr(9)), pathRow);
  form->addRow(MakeLabel(GroupBox1, "Label10", LoadStr(10)), FunListBox);
  auto* appRow = new QHBoxLayout;
  appRow->addWidget(ImgEdt, 1);
  appRow->addWidget(SpeedButton1);
  form->addRow(MakeLabel(GroupBox1, "ImageEditorLabel", QStringLiteral("Image Editor")), appRow);
  auto* contrastRow = new QHBoxLayout;
  contrastRow->addWidget(ContrastTrackBar, 1);
  contrastRow->addWidget(ContrastLabel);
  form->addRow(MakeLabel(GroupBox1, "Label15", LoadStr(15)), contrastRow);
  auto* brightRow = new QHBoxLayout;
  brightRow->addWidget(BrightTrackBar, 1);
  brightRow->addWidget(BrightLabel);
  form->addRow(MakeLabel(GroupBox1, "Label16", LoadStr(16)), brightRow);
  auto* checks = new QHBoxLayout;
  checks->addWidget(InvertCK);
  checks->addWidget(DuplexCK);
  checks->addWidget(BothSidesCK);
  checks->addWidget(AutoNameCK);
  checks->addWidget(PdfACK);
  checks->addStretch(1);
  form->addRow(QString(), checks);
  auto* steps = new QHBoxLayout;
  steps->addWidget(CropCK);
  steps->addWidget(DeskewCK);
  steps->addWidget(DropBlankCK);
  steps->addWidget(BlankSensitivitySpin);
  steps->addSpacing(8);
  steps->addWidget(AutoColourCK);
  steps->addStretch(1);
  form->addRow(QString(), steps);
  form->addRow(OcrLanguagesLabel, OcrLanguagesEdt);

  OkBtn = new QPushButton(LoadStr(24), central);
  OkBtn->setObjectName(QStringLiteral("OkBtn"));
  OkBtn->setDefault(true);
  CancelBtn = new QPushButton(LoadStr(25), central);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  ApplyBtn = new QPushButton(LoadStr(26), central);
  ApplyBtn->setObjectName(QStringLiteral("ApplyBtn"));
  ApplyBtn->setEnabled(false);
  AttachList = new QListWidget(central);
  AttachList->setObjectName(QStringLiteral("AttachList"));
  AttachList->hide();

  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(FunctionRGroup);
  top->addWidget(GroupBox1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  buttons->addWidget(ApplyBtn);
  auto* outer = new QVBoxLayout(central);
  // The outer layout has no margins, so the banner reaches both window edges; the inner layout
  // carries the margins for everything else.
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(14, 14, 14, 12);
  body->setSpacing(12);
  body->addLayout(top, 1);
  body->addLayout(buttons);
  outer->addLayout(body, 1);
  outer->addWidget(new Banner(central));

  // User actions only: a selection set by the program runs no list handler, while a track
  // bar, the edit field and the check boxes report every change.
  connect(FunctionButtons, &QButtonGroup::idClicked, this, [this](int id) {
    // selected_ has to change first. FunctionRGroupClick reads the new record through Item(), and
    // the handlers it sets off write back through Item() as well; with the old index they would
    // overwrite the item just left.
    selected_ = id;
    FunctionRGroupClick();
  });
  connect(Rename1, &QAction::triggered, this, &TMainForm::Rename1Click);
  connect(ScanColorResolutionCombo, &QComboBox::activated, this, &TMainForm::ScanColorResolutionComboChange);
  connect(SaveFmtCombx, &QComboBox::activated, this, &TMainForm::SaveFmtCombxChange);
  connect(FunListBox, &QComboBox::activated, this, &TMainForm::FunListBoxChange);
  connect(PaperSizeComboBox, &QComboBox::activated, this, &TMainForm::PaperSizeComboBoxChange);
  connect(XandYResolution, &QComboBox::activated, this, &TMainForm::XandYResolutionChange);
  connect(ScanPathCombox, &QComboBox::activated, this, &TMainForm::ScanPathComboxChange);
  // textEdited reports typing only, so setEditText from the program does not come back as an edit.
  // The activated signal above covers picks from the list.
  connect(ScanPathCombox->lineEdit(), &QLineEdit::textEdited, this, &TMainForm::ScanPathComboxChange);
  connect(SpeedButton1, &QToolButton::clicked, this, &TMainForm::SpeedButton1Click);
  connect(ImgEdt, &QLineEdit::textChanged, this, &TMainForm::ImgEdtChange);
  connect(InvertCK, &QCheckBox::toggled, this, &TMainForm::InvertCKClick);
  connect(DuplexCK, &QCheckBox::toggled, this, &TMainForm::DuplexCKClick);
  connect(BothSidesCK, &QCheckBox::toggled, this, &TMainForm::BothSidesCKClick);
  connect(AutoNameCK, &QCheckBox::toggled, this, &TMainForm::AutoNameCKClick);
  connect(PdfACK, &QCheckBox::toggled, this, &TMainForm::PdfACKClick);
  connect(CropCK, &QCheckBox::toggled, this, &TMainForm::CropCKClick);
  connect(DeskewCK, &QCheckBox::toggled, this, &TMainForm::DeskewCKClick);
  connect(DropBlankCK, &QCheckBox::toggled, this, &TMainForm::DropBlankCKClick);
  connect(BlankSensitivitySpin, &QSpinBox::valueChanged, this, &TMainForm::BlankSensitivitySpinChange);
  connect(AutoColourCK, &QCheckBox::toggled, this, &TMainForm::AutoColourCKClick);
  connect(OcrLanguagesEdt, &QLineEdit::textChanged, this, &TMainForm::OcrLanguagesEdtChange);
  connect(BrightTrackBar, &QSlider::valueChanged, this, &TMainForm::BrightTrackBarChange);
  connect(ContrastTrackBar, &QSlider::valueChanged, this, &TMainForm::ContrastTrackBarChange);
  connect(BrowDirBtn, &QPushButton::clicked, this, &TMainForm::BrowDirBtnClick);
  connect(ApplyBtn, &QPushButton::clicked, this, &TMainForm::ApplyBtnClick);
  connect(OkBtn, &QPushButton::clicked, this, &TMainForm::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TMainForm::CancelBtnClick);
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window gets further show events, for instance when it is hidden and shown again. Without
  // this flag each one would move the window and run start-up once more.
  if (shown_) return;
  shown_ = true;
  // Puts the window's centre on the centre of the usable screen area. For an area of 1920x1080 at
  // the origin and a window of 800x600 that is (959, 539) - (399, 299), so the window moves to
  // (560, 240).
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  // After the window is on screen, so that binding's progress window shows over it.
  QTimer::singleShot(0, this, [this] { FormShow(); });
}

void TMainForm::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // Closing the main window in any way ends the program.
  QCoreApplication::quit();
}

// Runs start-up in a fixed order: driver, store, event, active settings, job, controls. Returns
// false when the driver cannot be bound, in which case the window closes before any settings are
// read.
bool TMainForm::FormShow() {
  stopRequested_ = 0;
  if (!driver_->IsBound()) {
    if (!colour_->IsLoaded()) colour_->Load(colourCandidates_);
    // Any result other than 1 counts as failure, and closing the window ends the program.
    if (driver_->BindDriver() != 1) {
      close();
      return false;
    }
  }

  // Can only be decided after binding, since the answer comes from the driver's capabilities.
  BothSidesCK->setVisible(ReadsBothSides(driver_->Capabilities()));
  LoadStore();

  // Comes after LoadStore, which selects the stored item. The event's item then replaces that
  // choice; the other way round the event would be lost.
  const ButtonEvent event = IdentifyEvent(ComparisonText(eventArgument_));
  if (event.kind == ButtonEvent::Kind::Item) {
    SelectItem(event.item);
    startedByEvent_ = true;
  } else if (event.kind == ButtonEvent::Kind::Stop) {
    // close() asks the event loop to end but returns here, so the rest of start-up still runs.
    close();
    stopRequested_ = 1;
  }

  // Reads the item that selected_ names, so the selection must be final by now.
  FillActiveSettings();
  // The job takes its settings from active_, so it can run before the controls are filled.
  // Meanwhile started_ is still false, and jobRunning_ is what lets a stop message through.
  if (startedByEvent_) RunItemAction();
  // The stored scan method applies to the job started by the event; requests handled after
  // start-up find 0.
  active_.scanMethod = 0;
  FunctionRGroupClick();
  // Set before the waiting messages are scheduled, or HandleInstanceMessage would put them back in
  // the list.
  started_ = true;
  // Messages that came while start-up ran are handled after it, as a posted message would be.
  for (const InstanceMessage& m : std::exchange(pendingMessages_, {})) {
    // The list was emptied by the exchange, so each call keeps its own copy of the message.
    QTimer::singleShot(0, this, [this, m] { HandleInstanceMessage(m); });
  }
  return true;
}

// Brings the store into memory. A path that is no regular file is reported and nothing is written
// to it. A missing file is first created with defaults, using the image editor and PDF viewer
// found on PATH, so the reads that follow find those values.
void TMainForm::LoadStore() {
  if (store_.NotAFile()) {
    prompts_.message(this, QStringLiteral("The settings file %1 is not a regular file, so it cannot be read "
                                          "or saved.\nquillet goes on with default settings; rename or "
                                          "remove that file to keep your settings.")
                               .arg(QString::fromStdString(store_.File())));
  } else if (!store_.Exists()) {
    const QString path = qEnvironmentVariable("PATH");
    store_.WriteDefaults(FindImageEditor(path), FindPdfViewer(path));
  }
  paintPath_ = store_.PaintPath();
  pdfPath_ = store_.PdfPath();
  for (int i = 0; i < kItemCount; ++i) SetEntryCaption(i, store_.ItemCaption(i));
  // A selection outside the list falls to the nearest entry; the window always has one.
  SelectItem(std::clamp(store_.Selection(), 0, kItemCount - 1));
  // No handler has written through Item() up to here: SelectItem checks a button by program, which
  // does not emit idClicked.
  items_ = store_.ReadItems();
}

// The index must be within the list; LoadStore clamps the stored one before the call. Only the
// choice changes here, and the controls keep their old values until FunctionRGroupClick runs.
void TMainForm::SelectItem(int index) {
  selected_ = index;
  FunctionEntries[index]->setChecked(true);
}

// Qt reads a single '&' in a button text as a shortcut mark, so the shown copy doubles it: "R&D"
// is set as "R&&D". captions_ keeps the plain name, which Rename offers as its preset.
void TMainForm::SetEntryCaption(int index, const QString& caption) {
  captions_[index] = caption;
  QString shown = caption;
  FunctionEntries[index]->setText(shown.replace(u'&', QStringLiteral("&&")));
}

// Fills active_ with a fresh read of the selected item from the store, using the Active defaults
// for its keys, not from items_. The controls set at the end can run their change handlers, which
// write the same item's values through Item(); items_ must therefore be loaded already.
void TMainForm::FillActiveSettings() {
  const FunctionItem it = store_.ReadItem(selected_, KeyDefaults::Active);
  active_.imageType = it.imageType;
  active_.size = it.size;
  active_.resolution = it.resolution;
  active_.brightness = it.brightness;
  active_.contrast = it.contrast;
  active_.saveFormat = it.saveFormat;
  active_.scanMethod = it.scanMethod;
  active_.bothSides = it.bothSides;
  active_.autoName = it.autoName;
  active_.pdfA = it.pdfA;
  active_.cropToSheet = it.cropToSheet;
  active_.deskew = it.deskew;
  active_.dropBlank = it.dropBlank;
  active_.blankSensitivity = it.blankSensitivity;
  active_.autoColour = it.autoColour;
  active_.ocrLanguages = it.ocrLanguages;
  active_.itemName = it.name;
  active_.scanFolder = it.path;
  InvertCK->setChecked(it.invert != 0);
  DuplexCK->setChecked(it.duplex != 0);
  FunListBox->setCurrentIndex(it.func);
  ImgEdt->setText(it.apPath);
  active_.applicationPath = ImgEdt->text();
  // mkdir creates one level only: for a/b it makes b if a exists and nothing otherwise. An empty
  // path is left alone.
  if (!active_.scanFolder.isEmpty() && !QDir(active_.scanFolder).exists()) QDir().mkdir(active_.scanFolder);
}

void TMainForm::HandleInstanceMessage(InstanceMessage m) {
  // While start-up runs, a message waits for it to finish, as a posted one would; once a job
  // pumps messages (a started-by-event job inside start-up included) it is handled at once.
  if (!started_ && !jobRunning_) {
    pendingMessages_.append(m);
    return;
  }
  // The window comes forward for any message that gets this far, even one that matches neither
  // request below.
  if (isMinimized()) {
    showNormal();
  } else {
    raise();
    activateWindow();
  }
  if (m.message == kStopMessage) StopRequest(m.lParam);
  if (m.message == kRunMessage) RunRequest(m.lParam);
}

// A stop is recorded in two places: stopRequested_ for the form, and CancelPressed on the progress
// window if one is open. With no progress window the flag alone is set, and FormShow clears it
// when it starts.
void TMainForm::StopRequest(uint32_t lParam) {
  if (lParam != 3) return;
  stopRequested_ = 1;
  if (TStatusForm* progress = TStatusForm::Current()) progress->CancelPressed = true;
}

void TMainForm::RunRequest(uint32_t lParam) {
  if (lParam != 2) return;
  RunItemAction();
}

// Chooses the job from active_, not from the controls, and returns when the job has ended. Without
// scan actions it does nothing.
void TMainForm::RunItemAction() {
  // A request that arrives while a job pumps messages is dropped: one job on the driver.
  if (jobRunning_ || !actions_) return;
  jobRunning_ = true;
  // Clears the flag however the function is left. A job may throw, and Application::notify catches
  // the exception and keeps the program going; if the flag stayed set, every later request would
  // be dropped.
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{jobRunning_};
  // Needs the image type as well, because the format position alone does not tell JPEG from
  // uncompressed TIF.
  switch (ChooseItemAction(active_.saveFormat, active_.imageType)) {
    case ItemAction::ScanToPdf:
      actions_->ScanToPdf();
      break;
    case ItemAction::ScanToTif:
      actions_->ScanToTif();
      break;
    case ItemAction::ScanToJpeg:
      actions_->ScanToJpeg();
      break;
  }
}

// Shows the selected record in the controls. Setting a combo box runs no handler here, but check
// boxes, track bars, the spin box and the edit fields report the change, and their handlers store
// the value just read from the same record.
void TMainForm::FunctionRGroupClick() {
  ScanColorResolutionCombo->setCurrentIndex(Item().imageType);
  PaperSizeComboBox->setCurrentIndex(Item().size);
  XandYResolution->setCurrentIndex(Item().resolution);
  BrightTrackBar->setValue(Item().brightness);
  ContrastTrackBar->setValue(Item().contrast);
  ScanPathCombox->setEditText(Item().path);
  SaveFmtCombx->setCurrentIndex(static_cast<int>(Item().saveFormat));
  InvertCK->setChecked(Item().invert != 0);
  DuplexCK->setChecked(Item().duplex != 0);
  BothSidesCK->setChecked(Item().bothSides != 0);
  AutoNameCK->setChecked(Item().autoName != 0);
  PdfACK->setChecked(Item().pdfA != 0);
  PdfACK->setVisible(Item().saveFormat == SaveFormat::Pdf);
  CropCK->setChecked(Item().cropToSheet != 0);
  DeskewCK->setChecked(Item().deskew != 0);
  DropBlankCK->setChecked(Item().dropBlank != 0);
  BlankSensitivitySpin->setValue(Item().blankSensitivity);
  // Also set in DropBlankCKClick, which does not run when the box already had the right state;
  // this line covers that case.
  BlankSensitivitySpin->setEnabled(Item().dropBlank != 0);
  AutoColourCK->setChecked(Item().autoColour != 0);
  OcrLanguagesEdt->setText(Item().ocrLanguages);
  OcrLanguagesLabel->setVisible(Item().saveFormat == SaveFormat::Pdf);
  OcrLanguagesEdt->setVisible(Item().saveFormat == SaveFormat::Pdf);
  FunListBox->setCurrentIndex(Item().func);

  const bool runApplication = FunListBox->currentIndex() == kRunApplication;
  ImgEdt->setEnabled(runApplication);
  SpeedButton1->setEnabled(runApplication);

  // Must precede the rebuild of the format list below, which compares this text with the PDF
  // viewer's path.
  ImgEdt->setText(Item().apPath);
  SetEntryCaption(selected_, Item().name);
  active_.applicationPath = ImgEdt->text();

  // The call below rebuilds the format list and leaves it at entry 0, so the position is kept and
  // put back. For a grey item saved as JPEG it is 2, drops to 0 in the rebuild and returns to 2.
  const int format = SaveFmtCombx->currentIndex();
  ScanColorResolutionComboChange();
  SaveFmtCombx->setCurrentIndex(format);
  // Apply is enabled even if only another entry was picked, since Save also stores the selection.
  ApplyBtn->setEnabled(true);
}

// Offers the formats that fit the current controls. Running the PDF viewer leaves PDF alone,
// whatever the colour mode; otherwise colour mode 1 or 2 gives the grey list and anything else, -1
// included, the line art list. Contrast is usable for modes 1 and 2 only.
void TMainForm::RebuildFormatList() {
  const int type = ScanColorResolutionCombo->currentIndex();
  const bool lineArt = type != 1 && type != 2;
  const QStringList* list = &kLineArtFormats;
  if (FunListBox->currentIndex() == kRunApplication && ImgEdt->text() == pdfPath_) {
    ContrastTrackBar->setEnabled(!lineArt);
    list = &kPdf;
  } else if (!lineArt) {
    ContrastTrackBar->setEnabled(true);
    list = &kGreyFormats;
  } else {
    ContrastTrackBar->setEnabled(false);
  }
  // Refilling the box does not emit activated, so Item().saveFormat stays as it is. A caller that
  // wants another entry than the first shown must set it afterwards.
  SaveFmtCombx->clear();
  SaveFmtCombx->addItems(*list);
  SaveFmtCombx->setCurrentIndex(0);
}

// Serves both as the user's handler and as a step of FunctionRGroupClick. There the combo box
// already shows the record's own image type, so the write at the end changes nothing.
void TMainForm::ScanColorResolutionComboChange() {
  RebuildFormatList();
  ApplyBtn->setEnabled(true);
  Item().imageType = ScanColorResolutionCombo->currentIndex();
}

void TMainForm::SaveFmtCombxChange() {
  ApplyBtn->setEnabled(true);
  // Stored before FunctionRGroupClick runs, as that call reads the format back from the record and
  // shows or hides the PDF options by it.
  Item().saveFormat = static_cast<SaveFormat>(SaveFmtCombx->currentIndex());
  const bool toPdfViewer = SaveFmtCombx->currentText() == QLatin1String("PDF") && ImgEdt->text() != pdfPath_;
  // Choosing PDF while the field names another program sets the PDF viewer; every other case sets
  // the image editor. FunctionRGroupClick then puts the new path in the field.
  Item().apPath = toPdfViewer ? pdfPath_ : paintPath_;
  FunctionRGroupClick();
}

void TMainForm::FunListBoxChange() {
  ApplyBtn->setEnabled(true);
  const int index = FunListBox->currentIndex();
  Item().func = index;
  ImgEdt->setEnabled(index == kRunApplication);
  SpeedButton1->setEnabled(index == kRunApplication);
  // The program decides between the PDF-only list and the others, so the list is rebuilt once
  // running a program is chosen and one is named.
  if (!ImgEdt->text().isEmpty() && index == kRunApplication) RebuildFormatList();
}

void TMainForm::SpeedButton1Click() {
  const QString program = prompts_.pickProgram(this);
  // An empty answer changes nothing, neither the record nor active_.
  if (program.isEmpty()) return;
  // Goes into active_ as well, so the next job sees the new program without Apply. The record gets
  // it through setText, which sets off ImgEdtChange.
  active_.applicationPath = program;
  ImgEdt->setText(program);
  if (FunListBox->currentIndex() == kRunApplication) RebuildFormatList();
}

void TMainForm::ImgEdtChange() {
  ApplyBtn->setEnabled(true);
  Item().apPath = ImgEdt->text();
}

void TMainForm::InvertCKClick() {
  ApplyBtn->setEnabled(true);
  Item().invert = InvertCK->isChecked() ? 1 : 0;
}

// The constructor hides this box, so its toggles come from the program filling the controls; Apply
// is left as it was.
void TMainForm::DuplexCKClick() {
  Item().duplex = DuplexCK->isChecked() ? 1 : 0;
}

void TMainForm::BothSidesCKClick() {
  ApplyBtn->setEnabled(true);
  Item().bothSides = BothSidesCK->isChecked() ? 1 : 0;
}

void TMainForm::AutoNameCKClick() {
  ApplyBtn->setEnabled(true);
  Item().autoName = AutoNameCK->isChecked() ? 1 : 0;
}

void TMainForm::PdfACKClick() {
  ApplyBtn->setEnabled(true);
  Item().pdfA = PdfACK->isChecked() ? 1 : 0;
}

void TMainForm::CropCKClick() {
  ApplyBtn->setEnabled(true);
  Item().cropToSheet = CropCK->isChecked() ? 1 : 0;
}

void TMainForm::DeskewCKClick() {
  ApplyBtn->setEnabled(true);
  Item().deskew = DeskewCK->isChecked() ? 1 : 0;
}

void TMainForm::DropBlankCKClick() {
  ApplyBtn->setEnabled(true);
  Item().dropBlank = DropBlankCK->isChecked() ? 1 : 0;
  BlankSensitivitySpin->setEnabled(DropBlankCK->isChecked());
}

void TMainForm::BlankSensitivitySpinChange() {
  ApplyBtn->setEnabled(true);
  Item().blankSensitivity = BlankSensitivitySpin->value();
}

void TMainForm::AutoColourCKClick() {
  ApplyBtn->setEnabled(true);
  Item().autoColour = AutoColourCK->isChecked() ? 1 : 0;
}

void TMainForm::OcrLanguagesEdtChange() {
  ApplyBtn->setEnabled(true);
  Item().ocrLanguages = OcrLanguagesEdt->text();
}

// The label is updated here for moves by the user and by the program alike. If the value does not
// change no signal comes, and the label is already right.
void TMainForm::BrightTrackBarChange() {
  BrightLabel->setText(QString::number(BrightTrackBar->value()));
  ApplyBtn->setEnabled(true);
  Item().brightness = BrightTrackBar->value();
}

void TMainForm::ContrastTrackBarChange() {
  ContrastLabel->setText(QString::number(ContrastTrackBar->value()));
  ApplyBtn->setEnabled(true);
  Item().contrast = ContrastTrackBar->value();
}

void TMainForm::PaperSizeComboBoxChange() {
  ApplyBtn->setEnabled(true);
  Item().size = PaperSizeComboBox->currentIndex();
}

void TMainForm::XandYResolutionChange() {
  ApplyBtn->setEnabled(true);
  Item().resolution = XandYResolution->currentIndex();
}

// Runs for list picks and for typing; in an editable box currentText is the text in the edit line.
// Only the record changes, not active_.scanFolder.
void TMainForm::ScanPathComboxChange() {
  ApplyBtn->setEnabled(true);
  Item().path = ScanPathCombox->currentText();
}

void TMainForm::BrowDirBtnClick() {
  BrowseScanFolder();
}

void TMainForm::BrowseScanFolder() {
  const QString folder = prompts_.pickFolder(this, LoadStr(27));
  if (folder.isEmpty()) return;
  ScanPathCombox->addItem(folder);
  ScanPathCombox->setEditText(folder);
  // Neither this call nor setEditText reaches ScanPathComboxChange, so the record is written by
  // hand below. active_ takes the folder too, for the next job.
  ScanPathCombox->setCurrentIndex(ScanPathCombox->count() - 1);
  active_.scanFolder = folder;
  Item().path = folder;
  ApplyBtn->setEnabled(true);
}

// An answer without a value keeps the present name. The name goes both to the caption and to the
// record, because FunctionRGroupClick sets the caption from the record again.
void TMainForm::Rename1Click() {
  const QString preset = captions_[selected_];
  const QString name =
      prompts_.inputText(this, QStringLiteral("Rename"), QStringLiteral("Please input a new name"), preset)
          .value_or(preset);
  SetEntryCaption(selected_, name);
  Item().name = name;
  ApplyBtn->setEnabled(true);
}

// Saves the records of all items together with the selection, not just the item on show. On
// failure Apply stays enabled, so the user can try again.
void TMainForm::ApplyBtnClick() {
  if (!store_.Save(items_, selected_)) {
    prompts_.message(this,
                     QStringLiteral("The settings could not be saved to %1.\nCheck that the folder exists "
                                    "and that you may write there, then press Apply again.")
                         .arg(QString::fromStdString(store_.File())));
    return;
  }
  ApplyBtn->setEnabled(false);
}

// Saves whether or not Apply is enabled, as ApplyBtnClick does not look at the button's state.
void TMainForm::OkBtnClick() {
  ApplyBtnClick();
  close();
}

// Edits made since the last Apply exist only in items_ and are lost here. What was saved before,
// including the defaults written on a first start, remains.
void TMainForm::CancelBtnClick() {
  close();
}

}  // namespace quillet
