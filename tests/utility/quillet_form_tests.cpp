// SPDX-License-Identifier: MIT
// The settings window and the start-up steps on the offscreen platform: every handler as the
// user reaches it (list picks, clicks, the pop-up menu), the event on the command line, the
// messages of a second instance and the dispatch of the item action.
#include <sys/stat.h>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

#include "app/main_form.h"
#include "job/scan_actions.h"
#include "job/status_form.h"
#include "test_env.h"

using quillet::TMainForm;
using quillet::test::TestHome;

// QTest::addColumn and QFETCH move test values through Qt's metatype system, so this type has to
// be known there. An optional without a value stands for a cancelled input box, which an empty
// string could not be told apart from.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The upper-case spelling matters to one test row, which passes kItem3 in lower case. kItem3 and
// kStop differ in a single digit of the first group (...570 and ...576), so a comparison of
// anything less than the whole identifier could mix up a scan and a stop.
const QString kItem1 = "{3E0F7A22-9C4B-4E58-B1D2-7A60C4E9F301}";
const QString kItem3 = "{9A41E570-2F6C-4B13-8D07-51B8E2C3A402}";
const QString kStop = "{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}";

// Records each dispatched action with what the job would read at that moment.
struct Recorder : quillet::ScanActions {
  // Holds the settings by value, so changes the form makes after the action, such as clearing the
  // scan method at the end of start-up, do not reach a recorded call. Destination and invert are
  // read from the controls, because they come from the window and not from the active settings.
  struct Call {
    QString action;
    quillet::ActiveSettings active;
    int destination;
    bool invert;
  };
  // Must be set before the first action can run, since Record() dereferences it without a check.
  // An event on the command line makes that moment FormShow().
  TMainForm* form = nullptr;
  QList<Call> calls;
  // Optional hook that runs inside the action, while the form still counts the job as running. It
  // is called after the call has been appended, so a nested request that got through would show as
  // a further entry.
  std::function<void()> during;

  void Record(const char* action) {
    calls.append({action, form->Active(), form->FunListBox->currentIndex(), form->InvertCK->isChecked()});
    if (during) during();
  }
  void ScanToPdf() override { Record("ScanToPdf"); }
  void ScanToTif() override { Record("ScanToTif"); }
  void ScanToJpeg() override { Record("ScanToJpeg"); }
};

// One started program: a private home with an image editor and a PDF viewer installed.
struct Program {
  // Declared first and so destroyed last: the form goes before the recorder it points to, the
  // answers its prompts read and the directory that holds its settings file.
  TestHome home;
  QStringList messages;
  QString folderAnswer;
  QString programAnswer;
  std::optional<QString> renameAnswer;
  Recorder recorder;
  std::unique_ptr<TMainForm> form;

  // Runs the whole start-up, so the recorder may already hold a call when the constructor returns.
  // An empty settings array means the default file; a test that needs other contents passes the
  // complete text, since nothing is merged.
  explicit Program(const QString& argument = {}, const QByteArray& settings = {}) {
    home.SetPrograms({"gimp", "evince"});
    home.InstallDriver(QUILLET_FAKE_DRIVER);
    // The first-start file as the store tests check it; writing it here saves a hundred
    // synced rewrites per test.
    QByteArray file = settings;
    if (file.isEmpty()) {
      file = TestHome::ReadAll(TRX9_FIXTURES_DIR "/utility/PRST_default_viewer.ini");
      // The fixture has placeholders because the scan folder and the two programs have different
      // paths in each private home. The programs must be the ones installed above, as tests
      // compare the application field with Paint() and Viewer().
      file.replace("@TEMP@", quillet::DefaultScanFolder().toUtf8())
          .replace("@PAINT@", Paint().toUtf8())
          .replace("@VIEWER@", Viewer().toUtf8());
    }
    TestHome::WriteAll(home.SettingsFile(), file);
    quillet::UiPrompts prompts;
    // The prompts read the members when they are called, not now, so a test can set or clear an
    // answer between two clicks. They capture this, which ties them to the address of this
    // Program.
    prompts.message = [this](QWidget*, const QString& text) { messages << text; };
    prompts.inputText = [this](QWidget*, const QString&, const QString&, const QString&) {
      return renameAnswer;
    };
    prompts.pickFolder = [this](QWidget*, const QString&) { return folderAnswer; };
    prompts.pickProgram = [this](QWidget*) { return programAnswer; };
    form = std::make_unique<TMainForm>(prompts, home.SettingsFile().toStdString());
    // These three calls have to come before FormShow(): it evaluates the event argument and may
    // dispatch an action at once, which needs the receiver and the recorder's pointer to the form.
    recorder.form = form.get();
    form->SetScanActions(&recorder);
    form->SetEventArgument(argument);
    started = form->FormShow();
  }
  // The result of FormShow(). The initialiser runs before the constructor body and therefore does
  // not overwrite the value assigned there.
  bool started = false;
  QString Paint() const { return home.Path("bin/gimp"); }
  QString Viewer() const { return home.Path("bin/evince"); }
  QByteArray File() const { return TestHome::ReadAll(home.SettingsFile()); }
};

// What a user's pick in a drop-down list does: the selection changes, then the list reports it.
void Pick(QComboBox* list, const QString& text) {
  const int index = list->findText(text);
  // On failure this macro returns from Pick() alone. The test is marked as failed but its function
  // carries on, so later failures in the same test may only be a consequence.
  QVERIFY2(index >= 0, qPrintable(text));
  list->setCurrentIndex(index);
  // setCurrentIndex() does not emit activated(), which Qt reserves for a user's choice, so it is
  // sent by hand. It also goes out when the index stays the same, and the test that picks "PDF"
  // twice in a row relies on that.
  emit list->activated(index);
}

QStringList Entries(const QComboBox* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
  return out;
}

// The order is part of the check, because an item stores its format as a number. Position 2 is an
// uncompressed TIFF in this list but JPEG in the grey one, so the number has a meaning only
// together with the image type.
const QStringList kLineArtList = {"PDF", "TIF[CCITT-Group4]", "TIF[No Compression]"};
const QStringList kGreyList = {"PDF", "TIF[No Compression]", "JPEG"};

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data fills the table of
// rows for the slot it is named after. Every test builds its own home and form, so none depends on
// what an earlier one left behind.
class FormTest : public QObject {
  Q_OBJECT
 private slots:
  void controlsCarryTheirTexts();
  void imageTypeRebuildsTheFormatList_data();
  void imageTypeRebuildsTheFormatList();
  void pdfFormatSwitchesTheApplication();
  void runApplicationWithTheViewerOffersOnlyPdf();
  void programPickerSetsTheApplication();
  void renameThenCancelOrApply_data();
  void renameThenCancelOrApply();
  void selectingAnItemRefreshesAndEnablesApply();
  void editsReachTheItemTable();
  void startByEvent_data();
  void startByEvent();
  void actionByFormatAndType_data();
  void actionByFormatAndType();
  void runRequestUsesTheActiveSettings();
  void messagesActOnlyOnTheirLParam();
  void noSecondJobWhileOneRuns();
  void outOfRangeValuesShowSafely();
  void failedBindingEndsStartUp();
  void ownSettingsLeaveTheOriginalStore();
  void settingsFileThatIsAFifo();
  void pageStepsPerItem();
};

void FormTest::controlsCarryTheirTexts() {
  Program p;
  TMainForm& f = *p.form;
  QCOMPARE(f.windowTitle(), QString("Press Station"));
  QCOMPARE(f.FunctionRGroup->title(), QString("Function Items"));
  QCOMPARE(f.GroupBox1->title(), QString("Scan Setting"));
  // The texts are compared exactly, including the trailing blanks of "Letter " and "B5 ". The
  // order matters as well, since items store the position: "Business Card" is size 4 in a later
  // test.
  QCOMPARE(Entries(f.PaperSizeComboBox),
           QStringList({"A4", "Letter ", "B5 ", "A5", "Business Card", "A5-(210X148 mm)"}));
  QCOMPARE(Entries(f.XandYResolution),
           QStringList({"100", "150", "200", "250", "300", "350", "400", "450", "500", "600"}));
  QCOMPARE(Entries(f.ScanColorResolutionCombo), QStringList({"LineArt", "Gray", "True Color"}));
  QCOMPARE(Entries(f.SaveFmtCombx), kLineArtList);
  QCOMPARE(f.SaveFmtCombx->currentText(), QString("PDF"));  // item 0 as start-up shows it
  QCOMPARE(Entries(f.FunListBox),
           QStringList({"Scan To File", "Scan To Email", "Scan To Printer", "Run Application"}));
  QCOMPARE(f.Rename1->text(), QString("Rename"));
  QCOMPARE(f.InvertCK->text(), QString("Invert"));
  QCOMPARE(f.DuplexCK->text(), QString("Duplex"));
  // isHidden() tells whether the box itself was hidden, whatever the state of its parent. The box
  // still works when set from code, which the test of the edits uses.
  QVERIFY(f.DuplexCK->isHidden());
  QCOMPARE(f.BrowDirBtn->text(), QString("Browse"));
  QCOMPARE(f.OkBtn->text() + f.CancelBtn->text() + f.ApplyBtn->text(), QString("OkCancelApply"));
  // Looks the controls up by object name and not through the members. The rename test finds its
  // buttons in the same way, so a changed object name breaks more than this loop.
  for (const char* name :
       {"FunctionRGroup", "PaperSizeComboBox", "XandYResolution",  "ScanColorResolutionCombo",
        "SaveFmtCombx",   "ScanPathCombox",    "BrowDirBtn",       "FunListBox",
        "ImgEdt",         "SpeedButton1",      "ContrastTrackBar", "BrightTrackBar",
        "ContrastLabel",  "BrightLabel",       "InvertCK",         "DuplexCK",
        "OkBtn",          "CancelBtn",         "ApplyBtn",         "AttachList"}) {
    QVERIFY2(f.findChild<QWidget*>(name) != nullptr, name);
  }
  QStringList names;
  for (auto* entry : f.FunctionEntries) names << entry->text();
  QCOMPARE(names, QStringList({"Simplex", "Simply2", "JPEG", "Copy", "Email", "Custom 6", "Custom 7",
                               "Custom 8", "Custom 9"}));
}

void FormTest::imageTypeRebuildsTheFormatList_data() {
  QTest::addColumn<int>("startItem");
  QTest::addColumn<QString>("type");
  QTest::addColumn<QStringList>("formats");
  QTest::addColumn<bool>("contrast");
  // Each row starts from an item of another image type, so the list really has to change: item 2
  // is colour and item 0 is line art.
  QTest::newRow("colour item to LineArt") << 2 << "LineArt" << kLineArtList << false;
  QTest::newRow("line-art item to Gray") << 0 << "Gray" << kGreyList << true;
  QTest::newRow("line-art item to True Color") << 0 << "True Color" << kGreyList << true;
}

void FormTest::imageTypeRebuildsTheFormatList() {
  QFETCH(int, startItem);
  QFETCH(QString, type);
  QFETCH(QStringList, formats);
  QFETCH(bool, contrast);
  Program p;
  TMainForm& f = *p.form;
  f.FunctionEntries[startItem]->click();
  // Clicking an item enables "Apply" by itself. Switching it off here makes the last check of this
  // test prove that the pick enabled it.
  f.ApplyBtn->setEnabled(false);
  Pick(f.ScanColorResolutionCombo, type);
  QCOMPARE(Entries(f.SaveFmtCombx), formats);
  QCOMPARE(f.SaveFmtCombx->currentIndex(), 0);
  QCOMPARE(f.ContrastTrackBar->isEnabled(), contrast);
  // The item keeps the position in the list: 0 for LineArt, 1 for Gray, 2 for True Color.
  QCOMPARE(f.Items()[startItem].imageType, f.ScanColorResolutionCombo->currentIndex());
  QVERIFY(f.ApplyBtn->isEnabled());
}

// "PDF" while the field shows the image editor switches to the viewer; "PDF" again switches
// back; any other format sets the image editor.
void FormTest::pdfFormatSwitchesTheApplication() {
  Program p;
  TMainForm& f = *p.form;
  QCOMPARE(f.ImgEdt->text(), p.Paint());
  // The steps build on each other within one form. From the image editor, "PDF" gives the viewer,
  // the TIFF format returns to the editor, "PDF" gives the viewer again, and the second "PDF" in a
  // row goes back to the editor.
  const struct {
    const char* format;
    bool viewer;
  } steps[] = {{"PDF", true}, {"TIF[CCITT-Group4]", false}, {"PDF", true}, {"PDF", false}};
  for (const auto& step : steps) {
    Pick(f.SaveFmtCombx, step.format);
    const QString expected = step.viewer ? p.Viewer() : p.Paint();
    QCOMPARE(f.Items()[0].apPath, expected);
    QCOMPARE(f.ImgEdt->text(), expected);  // the handler refreshes the window
    QCOMPARE(f.SaveFmtCombx->currentText(), QString(step.format));
    QCOMPARE(f.Active().applicationPath, expected);
  }
}

void FormTest::runApplicationWithTheViewerOffersOnlyPdf() {
  Program p;
  TMainForm& f = *p.form;
  QVERIFY(!f.ImgEdt->isEnabled());
  // This pick has to come first: it puts the viewer into the application field, and that is the
  // condition under which "Run Application" cuts the list down to PDF.
  Pick(f.SaveFmtCombx, "PDF");
  Pick(f.FunListBox, "Run Application");
  QVERIFY(f.ImgEdt->isEnabled() && f.SpeedButton1->isEnabled());
  QCOMPARE(Entries(f.SaveFmtCombx), QStringList{"PDF"});
  QCOMPARE(f.Items()[0].func, 3);
  f.FunctionEntries[0]->click();  // the refresh applies the same rule, line art keeps contrast off
  QCOMPARE(Entries(f.SaveFmtCombx), QStringList{"PDF"});
  QVERIFY(!f.ContrastTrackBar->isEnabled());
  Pick(f.FunListBox, "Scan To File");
  QVERIFY(!f.ImgEdt->isEnabled() && !f.SpeedButton1->isEnabled());
}

void FormTest::programPickerSetsTheApplication() {
  Program p;
  TMainForm& f = *p.form;
  // The picker button is enabled for this destination, and click() does nothing on a disabled
  // button. With the image editor still in the field the full line-art list stays; it shrinks once
  // the viewer has been picked below.
  Pick(f.FunListBox, "Run Application");
  QCOMPARE(Entries(f.SaveFmtCombx), kLineArtList);
  f.SpeedButton1->click();  // cancelled
  QCOMPARE(f.ImgEdt->text(), p.Paint());
  p.programAnswer = p.Viewer();
  f.SpeedButton1->click();
  QCOMPARE(f.ImgEdt->text(), p.Viewer());
  QCOMPARE(f.Items()[0].apPath, p.Viewer());
  QCOMPARE(f.Active().applicationPath, p.Viewer());
  QCOMPARE(Entries(f.SaveFmtCombx), QStringList{"PDF"});
}

void FormTest::renameThenCancelOrApply_data() {
  QTest::addColumn<std::optional<QString>>("answer");
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QByteArray>("stored");
  // Caption and stored text differ in this row: Cancel leaves the new name in the window and the
  // item table, while the file keeps the old one.
  QTest::newRow("rename, Cancel") << std::optional<QString>("Receipts") << "CancelBtn"
                                  << "Receipts" << QByteArray("Name=Simplex\r\n");
  QTest::newRow("rename, Apply") << std::optional<QString>("Receipts") << "ApplyBtn"
                                 << "Receipts" << QByteArray("Name=Receipts\r\n");
  // An ampersand marks a shortcut in a button's text, so the button has to carry "&&" to show one.
  // The item table and the file keep the single character.
  QTest::newRow("rename, Ok") << std::optional<QString>("Tom & Jerry") << "OkBtn"
                              << "Tom & Jerry" << QByteArray("Name=Tom & Jerry\r\n");
  QTest::newRow("input cancelled keeps the name") << std::optional<QString>() << "ApplyBtn"
                                                  << "Simplex" << QByteArray("Name=Simplex\r\n");
}

void FormTest::renameThenCancelOrApply() {
  QFETCH(std::optional<QString>, answer);
  QFETCH(QString, button);
  QFETCH(QString, caption);
  QFETCH(QByteArray, stored);
  Program p;
  TMainForm& f = *p.form;
  p.renameAnswer = answer;
  f.ApplyBtn->setEnabled(false);
  f.Rename1->trigger();
  // Holds for every row, including the one where the input is cancelled: the rename action enables
  // "Apply" even when the name stays as it was.
  QVERIFY(f.ApplyBtn->isEnabled());
  QCOMPARE(f.Items()[0].name, caption);
  QCOMPARE(f.FunctionEntries[0]->text().replace("&&", "&"), caption);
  f.findChild<QPushButton*>(button)->click();
  const QByteArray file = p.File();
  // Each item has a section of its own, so the name is searched from the start of [0] and must lie
  // before [1]. The line end in the expected text keeps a longer name from matching.
  const qsizetype section = file.indexOf("[0]\r\n");
  QVERIFY(file.indexOf(stored, section) > section);
  QVERIFY(file.indexOf(stored, section) < file.indexOf("[1]\r\n"));
}

void FormTest::selectingAnItemRefreshesAndEnablesApply() {
  Program p;
  TMainForm& f = *p.form;
  // Turns "Apply" off through its own handler, so that the next check shows the effect of the item
  // click.
  f.ApplyBtn->click();
  QVERIFY(!f.ApplyBtn->isEnabled());
  f.FunctionEntries[3]->click();  // "Copy": line art, G4 TIFF, to the printer
  QVERIFY(f.ApplyBtn->isEnabled());
  QCOMPARE(f.SelectedItem(), 3);
  QCOMPARE(f.FunListBox->currentText(), QString("Scan To Printer"));
  QCOMPARE(f.SaveFmtCombx->currentText(), QString("TIF[CCITT-Group4]"));
  QCOMPARE(f.ScanColorResolutionCombo->currentText(), QString("LineArt"));
  QCOMPARE(f.XandYResolution->currentText(), QString("200"));
  f.FunctionEntries[2]->click();  // "JPEG": colour
  QCOMPARE(f.SaveFmtCombx->currentText(), QString("JPEG"));
  QVERIFY(f.ContrastTrackBar->isEnabled());
}

// Each control writes the selected item at once; the duplex box alone leaves "Apply" as it is;
// Apply stores the whole table and the selection.
void FormTest::editsReachTheItemTable() {
  Program p;
  TMainForm& f = *p.form;
  // An item other than the first one shows that edits go to the selected entry and not to a fixed
  // one.
  f.FunctionEntries[4]->click();
  p.folderAnswer = p.home.Path("scans");
  f.BrowDirBtn->click();
  Pick(f.PaperSizeComboBox, "Business Card");
  Pick(f.XandYResolution, "600");
  f.BrightTrackBar->setValue(-40);
  f.ContrastTrackBar->setValue(25);
  f.InvertCK->click();
  f.ApplyBtn->click();
  // Set after "Apply" on purpose. The item table takes the 1 at once, the button stays off, and
  // the store still holds 0 when it is read below.
  f.DuplexCK->setChecked(true);
  QVERIFY(!f.ApplyBtn->isEnabled());

  const quillet::FunctionItem& it = f.Items()[4];
  QCOMPARE(it.path, p.home.Path("scans"));
  QCOMPARE(f.ScanPathCombox->currentText(), p.home.Path("scans"));
  QCOMPARE(f.Active().scanFolder, p.home.Path("scans"));
  // Size and resolution are list positions, not measures: "Business Card" is the fifth entry, so
  // 4, and "600" is the tenth, so 9.
  QCOMPARE(it.size, 4);
  QCOMPARE(it.resolution, 9);
  QCOMPARE(it.brightness, -40);
  QCOMPARE(f.BrightLabel->text(), QString("-40"));
  QCOMPARE(it.contrast, 25);
  QCOMPARE(f.ContrastLabel->text(), QString("25"));
  QCOMPARE(it.invert, 1);
  QCOMPARE(it.duplex, 1);
  QCOMPARE(f.Store().Selection(), 4);
  const quillet::FunctionItem saved = f.Store().ReadItem(4);
  QCOMPARE(saved.path, it.path);
  QCOMPARE(saved.resolution, 9);
  QCOMPARE(saved.brightness, -40);
  QCOMPARE(saved.duplex, 0);  // checked after Apply

  p.folderAnswer.clear();  // a cancelled picker changes nothing
  f.BrowDirBtn->click();
  QCOMPARE(f.Items()[4].path, p.home.Path("scans"));

  f.ScanPathCombox->lineEdit()->clear();
  // Sends single key presses, so this covers typing into the field, a different path from the
  // folder picker above.
  QTest::keyClicks(f.ScanPathCombox->lineEdit(), "/srv/in");
  QCOMPARE(f.Items()[4].path, QString("/srv/in"));
  QVERIFY(f.ApplyBtn->isEnabled());
  QCOMPARE(f.Active().scanFolder, p.home.Path("scans"));  // only the picker feeds the job
}

void FormTest::startByEvent_data() {
  QTest::addColumn<QString>("argument");
  QTest::addColumn<int>("selected");
  QTest::addColumn<QStringList>("actions");
  QTest::addColumn<int>("stopRequested");
  QTest::newRow("item 3, lower case") << kItem3.toLower() << 3 << QStringList{"ScanToTif"} << 0;
  // This row and the next two fix where the identifier may stand: text in front of it is skipped,
  // but it has to end the argument. A single blank after it already means an ordinary start.
  QTest::newRow("braced text, then item 1") << "/Opt{01-junk}" + kItem1 << 1 << QStringList{"ScanToPdf"} << 0;
  QTest::newRow("item 1, then braced text") << kItem1 + "{01-junk}" << 0 << QStringList{} << 0;
  QTest::newRow("text after the brace") << kItem1 + " " << 0 << QStringList{} << 0;
  QTest::newRow("stop event") << kStop << 0 << QStringList{} << 1;
  QTest::newRow("no event") << QString() << 0 << QStringList{} << 0;
  QTest::newRow("overlong after the identifier") << kItem3 + QString(100000, u'x') << 0 << QStringList{} << 0;
  QTest::newRow("a megabyte of braces") << QString(1 << 20, u'{') << 0 << QStringList{} << 0;
}

void FormTest::startByEvent() {
  QFETCH(QString, argument);
  QFETCH(int, selected);
  QFETCH(QStringList, actions);
  QFETCH(int, stopRequested);
  // The action, if there is one, has been recorded by the time this line is done, because start-up
  // dispatches it synchronously.
  Program p(argument);
  QVERIFY(p.started);
  QCOMPARE(p.form->SelectedItem(), selected);
  QStringList got;
  for (const auto& call : p.recorder.calls) got << call.action;
  QCOMPARE(got, actions);
  // A stop event does not count as a start by event: its row expects no action and a stop count of
  // 1.
  QCOMPARE(p.form->StartedByEvent(), !actions.isEmpty());
  QCOMPARE(p.form->StopRequested(), stopRequested);
  if (!actions.isEmpty()) QCOMPARE(p.recorder.calls[0].active.imageType, p.form->Items()[selected].imageType);
}

void FormTest::actionByFormatAndType_data() {
  QTest::addColumn<QByteArray>("keys");
  QTest::addColumn<QString>("action");
  QTest::newRow("0: PDF") << QByteArray("Save Format=0\r\nImage Type=2") << "ScanToPdf";
  QTest::newRow("1: TIFF") << QByteArray("Save Format=1\r\nImage Type=2") << "ScanToTif";
  QTest::newRow("2, line art: TIFF") << QByteArray("Save Format=2\r\nImage Type=0") << "ScanToTif";
  QTest::newRow("2, grey: JPEG") << QByteArray("Save Format=2\r\nImage Type=1") << "ScanToJpeg";
  QTest::newRow("2, colour: JPEG") << QByteArray("Save Format=2\r\nImage Type=2") << "ScanToJpeg";
  // Values outside 0 to 2 lead to JPEG whatever the image type is. With value 2, line art makes
  // the difference, as the rows above show.
  QTest::newRow("3, line art: JPEG dialog") << QByteArray("Save Format=3\r\nImage Type=0") << "ScanToJpeg";
  QTest::newRow("-1: JPEG") << QByteArray("Save Format=-1\r\nImage Type=0") << "ScanToJpeg";
  QTest::newRow("missing: 1, TIFF") << QByteArray("Image Type=2") << "ScanToTif";
}

void FormTest::actionByFormatAndType() {
  QFETCH(QByteArray, keys);
  QFETCH(QString, action);
  // The file selects item 0 but the event names item 3, so the keys under test belong in section
  // [3].
  Program p(kItem3, "[Settings]\r\nItems=0\r\n[3]\r\nScan Method=1\r\n" + keys + "\r\n");
  // Also guards the lines below: QCOMPARE returns from the test on a mismatch, so calls[0] is not
  // read from an empty list.
  QCOMPARE(p.recorder.calls.size(), 1);
  QCOMPARE(p.recorder.calls[0].action, action);
  QCOMPARE(p.recorder.calls[0].active.scanMethod, 1);  // the action sees it; start-up then clears it
  QCOMPARE(p.form->Active().scanMethod, 0);
}

// Started without an event on stored item 2; the user clicks item 4 and picks a folder; a
// button then runs item 2's scan values with the destination and folder the window shows.
void FormTest::runRequestUsesTheActiveSettings() {
  Program p({}, "[Settings]\r\nItems=2\r\n[2]\r\nImage Type=2\r\nSave Format=2\r\n[4]\r\nFunc=1\r\n");
  TMainForm& f = *p.form;
  QCOMPARE(f.SelectedItem(), 2);
  f.FunctionEntries[4]->click();
  p.folderAnswer = p.home.Path("picked");
  f.BrowDirBtn->click();
  f.InvertCK->setChecked(true);
  // The last value, 2, is what makes a run message count. The values come from two places here:
  // type and format from item 2, loaded at start-up, but destination, folder and invert from what
  // the user did after clicking item 4.
  f.HandleInstanceMessage({quillet::kRunMessage, 0, 2});
  QCOMPARE(p.recorder.calls.size(), 1);
  const Recorder::Call& call = p.recorder.calls[0];
  QCOMPARE(call.action, QString("ScanToJpeg"));  // item 2: colour, JPEG
  QCOMPARE(call.active.imageType, 2);
  QCOMPARE(call.destination, 1);  // item 4: e-mail
  QVERIFY(call.invert);
  QCOMPARE(call.active.scanFolder, p.home.Path("picked"));
}

void FormTest::messagesActOnlyOnTheirLParam() {
  Program p;
  TMainForm& f = *p.form;
  // One form receives all the messages, so the expected counts are running totals. The first three
  // rows carry the wrong number or an unknown message and change nothing; the fourth adds a run,
  // and the fifth adds a stop while the run count stays at 1.
  const struct {
    quillet::InstanceMessage message;
    int runs;
    int stop;
  } cases[] = {
      {{quillet::kRunMessage, 0, 3}, 0, 0}, {{quillet::kStopMessage, 0, 2}, 0, 0}, {{3000, 0, 2}, 0, 0},
      {{quillet::kRunMessage, 0, 2}, 1, 0}, {{quillet::kStopMessage, 0, 3}, 1, 1},
  };
  // Never handed to the form, yet its cancel flag has to follow the stop message. It must exist
  // before the messages are sent.
  quillet::TStatusForm progress;
  for (const auto& c : cases) {
    f.HandleInstanceMessage(c.message);
    QCOMPARE(p.recorder.calls.size(), c.runs);
    QCOMPARE(f.StopRequested(), c.stop);
    QCOMPARE(progress.CancelPressed, c.stop == 1);
  }
}

void FormTest::noSecondJobWhileOneRuns() {
  Program p;
  TMainForm& f = *p.form;
  // Asks for a second job from inside the first. The inner request has to be dropped: if it were
  // dispatched, it would call this hook again and recurse without end.
  p.recorder.during = [&] {
    QVERIFY(f.JobRunning());
    f.RunRequest(2);
  };
  f.RunRequest(2);
  QCOMPARE(p.recorder.calls.size(), 1);
  QVERIFY(!f.JobRunning());
  f.RunRequest(2);
  QCOMPARE(p.recorder.calls.size(), 2);
}

// Values no control offers: the window shows what it can and keeps the item's value.
void FormTest::outOfRangeValuesShowSafely() {
  // Traced through the checks: selection 42 becomes 8, the last item. Resolution 10 lies one past
  // the ten entries, so the list shows nothing, but the item keeps its 10. Brightness 500 stops at
  // the slider's 100, and size -3 selects no entry.
  Program p({},
            "[Settings]\r\nItems=42\r\n[8]\r\nResolution=10\r\nBrightness=500\r\nSize=-3\r\nFunc=9\r\n"
            "Save Format=7\r\nName=\r\n");
  TMainForm& f = *p.form;
  QVERIFY(p.started);
  QCOMPARE(f.SelectedItem(), 8);
  QCOMPARE(f.XandYResolution->currentIndex(), -1);
  QCOMPARE(f.Items()[8].resolution, 10);
  QCOMPARE(f.BrightTrackBar->value(), 100);
  QCOMPARE(f.PaperSizeComboBox->currentIndex(), -1);
  QVERIFY(!f.ImgEdt->isEnabled());
  QCOMPARE(f.FunctionEntries[8]->text(), QString());
  QCOMPARE(f.FunctionEntries[7]->text(), QString());  // no Name key: an empty caption
  f.FunctionEntries[7]->click();
  QCOMPARE(f.FunctionEntries[7]->text(), QString("0"));  // the item table's default
}

void FormTest::failedBindingEndsStartUp() {
  TestHome home;
  QStringList messages;
  quillet::UiPrompts prompts;
  prompts.message = [&](QWidget*, const QString& text) { messages << text; };
  Recorder recorder;
  // Built by hand because Program installs a driver, and here there is none. Start-up then has to
  // end with one message, without running the action of the event and without creating a settings
  // file.
  TMainForm form(prompts, home.SettingsFile().toStdString());
  recorder.form = &form;
  form.SetScanActions(&recorder);
  form.SetEventArgument(kItem3);
  QVERIFY(!form.FormShow());
  QCOMPARE(messages.size(), 1);
  QVERIFY(messages[0].startsWith("Scanner not ready"));
  QVERIFY(recorder.calls.isEmpty());
  QVERIFY(!QFile::exists(home.SettingsFile()));
}

// "Both Sides" shows only for a scanner that reads both sides; our keys reach the store only
// once used, so a store of the original program keeps its keys.
void FormTest::ownSettingsLeaveTheOriginalStore() {
  {
    Program p;  // the stand-in's short record: no rear side
    QVERIFY(p.form->BothSidesCK->isHidden());
    QVERIFY(!p.form->AutoNameCK->isHidden());
    p.form->ApplyBtn->click();
    QVERIFY(!p.File().contains("Both Sides") && !p.File().contains("Auto Name"));
    // Item 2 gets the setting, then item 0 is selected and item 2 again, which shows that the box
    // follows the item and does not keep its last state.
    p.form->FunctionEntries[2]->click();
    p.form->AutoNameCK->click();
    p.form->ApplyBtn->click();
    QCOMPARE(p.form->Store().ReadItem(2).autoName, 1);
    p.form->FunctionEntries[0]->click();
    QVERIFY(!p.form->AutoNameCK->isChecked());
    p.form->FunctionEntries[2]->click();
    QVERIFY(p.form->AutoNameCK->isChecked());
    p.form->AutoNameCK->click();
    p.form->ApplyBtn->click();
    QCOMPARE(p.form->Store().ReadItem(2).autoName, 0);
    // Once used, the key stays: unticking writes 0 instead of removing the line. The count of 1
    // shows that the other items did not receive the key.
    QVERIFY(p.File().contains("Auto Name=0"));
    QCOMPARE(p.File().count("Auto Name"), 1);
    QVERIFY(!p.File().contains("Both Sides"));
    QVERIFY(!p.File().contains("PDF/A"));
  }
  {
    // "PDF/A" shows while the item saves PDF (item 1 of the defaults does, item 3 JPEG).
    Program p;
    p.form->FunctionEntries[2]->click();
    QVERIFY(p.form->PdfACK->isHidden());
    p.form->FunctionEntries[0]->click();
    QVERIFY(!p.form->PdfACK->isHidden());
    QVERIFY(!p.form->PdfACK->isChecked());
    p.form->PdfACK->click();
    p.form->ApplyBtn->click();
    QCOMPARE(p.form->Store().ReadItem(0).pdfA, 1);
    QCOMPARE(p.File().count("PDF/A=1"), 1);
    p.form->FunctionEntries[2]->click();
    QVERIFY(p.form->PdfACK->isHidden() && !p.form->PdfACK->isChecked());
  }
  // The environment belongs to the whole process, so the variable is set for the construction of
  // this one Program and removed straight after. Otherwise later tests would also see a scanner
  // with a rear side.
  qputenv("FAKE_TRX9_ABILITY_EX", "1");  // a long record with the duplex bit among its flags
  Program p;
  qunsetenv("FAKE_TRX9_ABILITY_EX");
  QVERIFY(!p.form->BothSidesCK->isHidden());
  p.form->BothSidesCK->click();
  p.form->ApplyBtn->click();
  QCOMPARE(p.form->Store().ReadItem(p.form->SelectedItem()).bothSides, 1);
}

// A FIFO in the settings file's place: start-up goes on at once with a message and the
// defaults, and "Apply" says it cannot save instead of blocking.
void FormTest::settingsFileThatIsAFifo() {
  TestHome home;
  home.SetPrograms({"gimp"});
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  // Opening a FIFO for reading normally waits until a writer opens it, and there is none here. The
  // timer below covers both the constructor and FormShow(), so a wait in either one counts.
  QCOMPARE(mkfifo(home.SettingsFile().toLocal8Bit().constData(), 0600), 0);
  QStringList messages;
  quillet::UiPrompts prompts;
  prompts.message = [&](QWidget*, const QString& text) { messages << text; };
  QElapsedTimer timer;
  timer.start();
  TMainForm form(prompts, home.SettingsFile().toStdString());
  QVERIFY(form.FormShow());
  QVERIFY(timer.elapsed() < 2000);
  QCOMPARE(messages.size(), 1);
  QVERIFY2(messages[0].startsWith("The settings file " + home.SettingsFile() + " is not a regular file"),
           qPrintable(messages[0]));
  QCOMPARE(form.Items()[0].saveFormat, quillet::SaveFormat::Jpeg);  // the defaults of absent keys
  form.ApplyBtn->click();
  QCOMPARE(messages.size(), 2);
  QVERIFY(messages[1].startsWith("The settings could not be saved"));
  // The FIFO must still be there after the failed save. Writing a new file and renaming it over
  // the path would break this check.
  QVERIFY(QFileInfo(home.SettingsFile()).exists() && !QFileInfo(home.SettingsFile()).isFile());
}

// The page steps are the item's: set on one item, seen again on it alone; the sensitivity
// only with the blank test, the text languages while the item saves PDF.
void FormTest::pageStepsPerItem() {
  Program p;
  TMainForm& f = *p.form;
  f.FunctionEntries[0]->click();  // PDF
  QVERIFY(!f.OcrLanguagesEdt->isHidden());
  QVERIFY(!f.BlankSensitivitySpin->isEnabled());
  f.DropBlankCK->click();
  QVERIFY(f.BlankSensitivitySpin->isEnabled());
  f.BlankSensitivitySpin->setValue(70);
  f.CropCK->click();
  f.DeskewCK->click();
  f.AutoColourCK->click();
  QTest::keyClicks(f.OcrLanguagesEdt, "eng+deu /..");  // no spaces, dots or slashes
  QCOMPARE(f.OcrLanguagesEdt->text(), QString("eng+deu"));
  f.ApplyBtn->click();
  quillet::FunctionItem want = f.Items()[0];
  const quillet::FunctionItem saved = f.Store().ReadItem(0);
  // Compares whole items, so a field lost between the table and the file shows up without a check
  // of its own. The sum in the next check is needed as well: equality would also hold if none of
  // the four clicks had reached the item.
  QCOMPARE(saved, want);
  QCOMPARE(saved.dropBlank + saved.cropToSheet + saved.deskew + saved.autoColour, 4);
  QCOMPARE(saved.blankSensitivity, 70);
  QCOMPARE(saved.ocrLanguages, QString("eng+deu"));

  // Selecting another item must reset every page step control, even the sensitivity that is
  // disabled there. Going back to item 0 then has to bring its 70 and its languages back.
  f.FunctionEntries[2]->click();  // JPEG, nothing set
  QVERIFY(f.OcrLanguagesEdt->isHidden());
  QVERIFY(!f.DropBlankCK->isChecked() && !f.CropCK->isChecked() && !f.AutoColourCK->isChecked());
  QCOMPARE(f.BlankSensitivitySpin->value(), imaging::process::kDefaultBlankSensitivity);
  QVERIFY(!f.BlankSensitivitySpin->isEnabled());
  f.FunctionEntries[0]->click();
  QVERIFY(f.DropBlankCK->isChecked() && f.DeskewCK->isChecked());
  QCOMPARE(f.BlankSensitivitySpin->value(), 70);
  QCOMPARE(f.OcrLanguagesEdt->text(), QString("eng+deu"));
}

// Supplies main() with the application object that widgets need. The include after it brings in
// moc's output, which is required here because the Q_OBJECT class is declared in a source file and
// not in a header.
QTEST_MAIN(FormTest)
#include "quillet_form_tests.moc"
