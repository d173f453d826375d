// SPDX-License-Identifier: MIT
// PRST.ini: the first-start file byte for byte, reading back with per-key defaults, and files
// that were damaged or written by hand.
#include <QtTest>

#include "app/main_form.h"
#include "app/settings_store.h"
#include "test_env.h"

using quillet::FunctionItem;
using quillet::KeyDefaults;
using quillet::SettingsStore;
using quillet::test::TestHome;

// Drives the settings file in both directions, through SettingsStore alone and through a whole
// TMainForm start-up. Each test that touches the file makes its own TestHome, puts content there
// or lets the code write it, then compares raw bytes for the written form and item fields for the
// read form. A TestHome must therefore exist before the store or form that uses its paths. The
// type is registered here because one data table carries a FunctionItem as a column, which QFETCH
// can only fetch as a known metatype.
Q_DECLARE_METATYPE(FunctionItem)

namespace {

// The bytes come back as stored, so line endings take part in the comparison.
QByteArray Fixture(const QString& name) {
  return TestHome::ReadAll(QStringLiteral(TRX9_FIXTURES_DIR "/utility/") + name);
}

// Stands in for the dialogs so that no test waits for a user: messages are collected, and the
// input, folder and program prompts answer with nothing. The lambda keeps the bare pointer, so the
// list must outlive the form that holds these prompts.
quillet::UiPrompts SilentPrompts(QStringList* messages) {
  quillet::UiPrompts p;
  p.message = [messages](QWidget*, const QString& text) { messages->append(text); };
  p.inputText = [](QWidget*, const QString&, const QString&, const QString&) { return std::nullopt; };
  p.pickFolder = [](QWidget*, const QString&) { return QString(); };
  p.pickProgram = [](QWidget*) { return QString(); };
  return p;
}

// What the item table holds for a section that has no keys at all.
FunctionItem AbsentItem() {
  FunctionItem it;
  // Only the fields whose absent value differs from a fresh FunctionItem are set here; the rest
  // rely on that type's own initial values.
  it.path = quillet::DefaultScanFolder();
  it.apPath = "0";
  it.name = "0";
  return it;
}

}  // namespace

// Qt Test runs the private slots one by one and feeds a slot from the function of the same name
// ending in _data, once per row. Renaming one of such a pair without the other leaves the test
// without its rows.
class StoreTest : public QObject {
  Q_OBJECT
 private slots:
  void firstStartWritesTheDefaultTable_data();
  void firstStartWritesTheDefaultTable();
  void integerTexts_data();
  void integerTexts();
  void damagedFilesLoadWithDefaults_data();
  void damagedFilesLoadWithDefaults();
  void activeSettingsDefaultsDiffer();
  void windowsFoldersTakeLinuxCounterparts();
  void saveWritesEveryItemInRecordOrder();
  void pageStepKeysRoundTrip();
};

void StoreTest::firstStartWritesTheDefaultTable_data() {
  QTest::addColumn<QStringList>("programs");
  QTest::addColumn<QString>("fixture");
  QTest::addColumn<int>("customFormat");  // what loading yields for items 5 to 8
  // The order of the programs matters: the test takes the first as the picture editor and the
  // second as the PDF viewer. With a viewer items 5 to 8 load as format 0, without one as 2.
  QTest::newRow("editor and PDF viewer") << QStringList{"gimp", "evince"} << "PRST_default_viewer.ini" << 0;
  QTest::newRow("editor, no PDF viewer") << QStringList{"kolourpaint"} << "PRST_default.ini" << 2;
  QTest::newRow("nothing installed") << QStringList{} << "PRST_default.ini" << 2;
}

// Deleting PRST.ini and starting again reproduces the table, "Duplex" 0 in section 1 included.
void StoreTest::firstStartWritesTheDefaultTable() {
  QFETCH(QStringList, programs);
  QFETCH(QString, fixture);
  QFETCH(int, customFormat);
  TestHome home;
  home.SetPrograms(programs);
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  // Declared before the form so that it is destroyed after it; the form's message prompt points at
  // this list.
  QStringList messages;
  quillet::TMainForm form(SilentPrompts(&messages), SettingsStore::DefaultFile());
  // The default path has to resolve inside the test home, or the byte comparison below would read
  // another file than the form wrote.
  QCOMPARE(QString::fromStdString(form.Store().File()), home.SettingsFile());
  QVERIFY(form.FormShow());
  QCOMPARE(messages, QStringList());

  const QString bin = home.Path("bin/");
  // With no editor installed the expected command is the bare xdg-open, without a folder in front.
  const QString paint = programs.isEmpty() ? "xdg-open" : bin + programs.front();
  const QString viewer = programs.size() > 1 ? bin + programs.at(1) : QString();
  QByteArray expected = Fixture(fixture);
  // The fixture holds marks where the text depends on the machine, the scan folder and program
  // paths; they are filled in before comparing, so everything else must match byte for byte.
  expected.replace("@TEMP@", quillet::DefaultScanFolder().toUtf8())
      .replace("@PAINT@", paint.toUtf8())
      .replace("@VIEWER@", viewer.toUtf8());
  QCOMPARE(TestHome::ReadAll(home.SettingsFile()), expected);

  QCOMPARE(form.PaintPath(), paint);
  QCOMPARE(form.PdfPath(), viewer);
  // Indexes count from 0 and captions from 1, so item 5 is "Custom 6". These items open in the PDF
  // viewer, or in the editor when there is none.
  for (int i = 5; i < 9; ++i) {
    QCOMPARE(static_cast<int>(form.Items()[i].saveFormat), customFormat);
    QCOMPARE(form.Items()[i].apPath, viewer.isEmpty() ? paint : viewer);
    QCOMPARE(form.Items()[i].name, QString("Custom %1").arg(i + 1));
  }
  QCOMPARE(form.Items()[1].duplex, 0);
}

void StoreTest::integerTexts_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("value");
  QTest::newRow("decimal") << "42" << 42;
  QTest::newRow("negative with blanks") << "  -100 " << -100;
  QTest::newRow("0x hex") << "0x1F" << 31;
  QTest::newRow("dollar hex") << "$10" << 16;
  // The whole text must be a number; the leading 12 is not taken.
  QTest::newRow("digits then text") << "12abc" << -7;
  QTest::newRow("text") << "high" << -7;
  QTest::newRow("empty") << "" << -7;
  QTest::newRow("sign only") << "-" << -7;
  QTest::newRow("0x only") << "0x" << -7;
  // This is 2 to the power 32, which would wrap to 0 in 32 bits; the default shows that the range
  // is checked.
  QTest::newRow("beyond 32 bits") << "4294967296" << -7;
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int literal.
  QTest::newRow("most negative") << "-2147483648" << int(-2147483647 - 1);
}

// A value that is not a whole number reads as the key's default (-7 here).
void StoreTest::integerTexts() {
  QFETCH(QString, text);
  QFETCH(int, value);
  QCOMPARE(quillet::ParseIntOr(text, -7), value);
}

void StoreTest::damagedFilesLoadWithDefaults_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<int>("item");
  QTest::addColumn<FunctionItem>("expected");

  FunctionItem absent = AbsentItem();
  QTest::newRow("empty file") << QByteArray() << 4 << absent;
  // Items=3 promises a section [3] that does not exist, so item 3 must read like one from an empty
  // file.
  QTest::newRow("missing sections") << QByteArray("[Settings]\r\nItems=3\r\n[2]\r\nSize=1\r\n") << 3
                                    << absent;

  FunctionItem garbage = absent;
  garbage.imageType = 1;
  garbage.name = "Kept";
  static const char kGarbage[] =
      "\x01\x02\xff\xfe junk\r\n=====\r\n[[[\r\n]]]\r\nno section=5\n\0\0\0\r\n[0]\r\n"
      "Image Type=1\r\n   \r\nnot a key line\r\n=orphan value\r\nName=Kept\r\n";
  // The length is passed because the text contains zero bytes, at which a plain C string would
  // end; the - 1 drops only the closing terminator. The two good keys of [0] must survive the junk
  // around them.
  QTest::newRow("garbage lines") << QByteArray(kGarbage, sizeof kGarbage - 1) << 0 << garbage;

  FunctionItem numbers = absent;
  numbers.brightness = 16;
  numbers.contrast = -5;
  numbers.resolution = 10;
  // Each key falls back on its own: 10, 0x10 (16) and -5 are kept, while "colour", an empty value,
  // "1.5", "two", "yes" and a number beyond 32 bits give the defaults. The lines end in a bare
  // newline, which must be read too.
  QTest::newRow("values that are not numbers")
      << QByteArray(
             "[6]\nImage Type=colour\nSize=\nResolution=10\nBrightness=0x10\nContrast=-5\n"
             "Scan Method=1.5\nSave Format=two\nInvert=yes\nFunc=99999999999\n")
      << 6 << numbers;

  // Megabytes of junk around a section: not a file this program wrote.
  QByteArray huge("[8]\r\nImage Type=2\r\n");
  huge.reserve(6 << 20);
  for (int i = 0; huge.size() < (6 << 20); ++i) huge += "junk line " + QByteArray::number(i) + "=[x]\r\n";
  // The expected item is the one for an empty file, so even the well-formed [8] at the start is
  // not used.
  QTest::newRow("huge file") << huge << 8 << absent;
}

void StoreTest::damagedFilesLoadWithDefaults() {
  QFETCH(QByteArray, content);
  QFETCH(int, item);
  QFETCH(FunctionItem, expected);
  TestHome home;
  TestHome::WriteAll(home.SettingsFile(), content);
  const SettingsStore store(home.SettingsFile().toStdString());
  const FunctionItem got = store.ReadItem(item);
  // Comparing field by field makes a failure point at the key concerned.
  QCOMPARE(got.imageType, expected.imageType);
  QCOMPARE(got.size, expected.size);
  QCOMPARE(got.resolution, expected.resolution);
  QCOMPARE(got.scanMethod, expected.scanMethod);
  QCOMPARE(got.brightness, expected.brightness);
  QCOMPARE(got.contrast, expected.contrast);
  QCOMPARE(got.path, expected.path);
  QCOMPARE(got.saveFormat, expected.saveFormat);
  QCOMPARE(got.invert, expected.invert);
  QCOMPARE(got.func, expected.func);
  QCOMPARE(got.apPath, expected.apPath);
  QCOMPARE(got.name, expected.name);

  // The whole start-up on that file: the window fills without a crash and keeps a selection.
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  QStringList messages;
  quillet::TMainForm form(SilentPrompts(&messages), home.SettingsFile().toStdString());
  QVERIFY(form.FormShow());
  // Only the range is checked, since these files name no selection to expect.
  QVERIFY(form.SelectedItem() >= 0 && form.SelectedItem() < 9);
  QCOMPARE(form.Items()[item].name, expected.name);
}

// A missing "Save Format" is 2 in the item table but 1 for the job; a missing "Ap Path" "0"
// against empty.
void StoreTest::activeSettingsDefaultsDiffer() {
  TestHome home;
  TestHome::WriteAll(home.SettingsFile(), "[0]\r\nName=Bare\r\n");
  const SettingsStore store(home.SettingsFile().toStdString());
  // The same file is read twice, so any difference comes from the KeyDefaults argument alone.
  QCOMPARE(store.ReadItem(0, KeyDefaults::ItemTable).saveFormat, quillet::SaveFormat::Jpeg);
  QCOMPARE(store.ReadItem(0, KeyDefaults::Active).saveFormat, quillet::SaveFormat::Tiff);
  QCOMPARE(store.ReadItem(0, KeyDefaults::ItemTable).apPath, QString("0"));
  QCOMPARE(store.ReadItem(0, KeyDefaults::Active).apPath, QString());
  QCOMPARE(store.ItemCaption(1), QString());  // the list shows an empty caption
  QCOMPARE(store.ReadItem(1).name, QString("0"));
}

// A file carried over from Windows names its folders the Windows way.
void StoreTest::windowsFoldersTakeLinuxCounterparts() {
  TestHome home;
  TestHome::WriteAll(home.SettingsFile(),
                     "[0]\r\nPath=C:\\TEMP\r\n[1]\r\nPath=c:\\\r\n[2]\r\nPath=c:\\temp\\x\r\n");
  const SettingsStore store(home.SettingsFile().toStdString());
  QCOMPARE(store.ReadItem(0).path, quillet::DefaultScanFolder());
  QCOMPARE(store.ReadItem(1).path, home.Path("home"));
  QCOMPARE(store.ReadItem(2).path, QString("c:\\temp\\x"));  // only the two literals are known
}

void StoreTest::saveWritesEveryItemInRecordOrder() {
  TestHome home;
  const SettingsStore store(home.SettingsFile().toStdString());
  // Removing the folder makes the first Save fail, which shows that it reports the failure and
  // does not create the folder; the second Save works once the folder is back.
  QDir(home.Path("home/Pictures")).removeRecursively();
  QVERIFY(!store.Save({}, 0));  // nowhere to write
  QDir().mkpath(home.Path("home/Pictures"));
  quillet::ItemTable items;
  for (int i = 0; i < 9; ++i) {
    // The values differ from item to item, so a section written or read under the wrong number
    // shows up.
    items[i].imageType = i % 3;
    items[i].brightness = -10 * i;
    items[i].path = QString("/scans/%1").arg(i);
    items[i].filter = 7;
    items[i].pdf = 1;
    items[i].apPath = "/usr/bin/gimp";
    items[i].name = QString("Item %1").arg(i);
  }
  QVERIFY(store.Save(items, 5));
  QCOMPARE(store.Selection(), 5);
  for (int i = 0; i < 9; ++i) QCOMPARE(store.ReadItem(i), items[i]);
  const QByteArray text = TestHome::ReadAll(home.SettingsFile());
  // Pins the order of the keys as well as their values; for item 3 the loop gives type 3 % 3 = 0
  // and brightness -30.
  QVERIFY(
      text.contains("[3]\r\nImage Type=0\r\nSize=0\r\nResolution=2\r\nScan Method=0\r\nBrightness=-30\r\n"
                    "Contrast=0\r\nPath=/scans/3\r\nSave Format=2\r\nFilter=7\r\npdf=1\r\nInvert=0\r\n"
                    "Duplex=0\r\nFunc=0\r\nAp Path=/usr/bin/gimp\r\nName=Item 3\r\n"));
}

// The page steps' keys: a store without them has every step off; they are written only once
// used and read back as saved; the job takes text recognition for PDF only.
void StoreTest::pageStepKeysRoundTrip() {
  TestHome home;
  const SettingsStore store(home.SettingsFile().toStdString());
  quillet::ItemTable items;
  for (int i = 0; i < 9; ++i) {
    items[i].path = QString("/scans/%1").arg(i);
    items[i].name = QString("Item %1").arg(i);
  }
  QVERIFY(store.Save(items, 0));
  const QByteArray plain = TestHome::ReadAll(home.SettingsFile());
  // Checked on the raw text, because reading back would give the same defaults whether the keys
  // were left out or written as off.
  for (const char* key :
       {"Crop To Sheet", "Deskew", "Drop Blank", "Blank Sensitivity", "Auto Colour", "OCR Languages"})
    QVERIFY2(!plain.contains(key), key);
  for (KeyDefaults defaults : {KeyDefaults::ItemTable, KeyDefaults::Active}) {
    const FunctionItem off = store.ReadItem(4, defaults);
    QCOMPARE(off.cropToSheet + off.deskew + off.dropBlank + off.autoColour, 0);
    QCOMPARE(off.blankSensitivity, imaging::process::kDefaultBlankSensitivity);
    QCOMPARE(off.ocrLanguages, QString());
  }

  items[3].cropToSheet = 1;
  items[3].deskew = 1;
  items[3].dropBlank = 1;
  items[3].blankSensitivity = 80;
  items[3].autoColour = 1;
  items[3].ocrLanguages = "eng+deu";
  items[5].blankSensitivity = 5;  // kept while the blank test is off
  QVERIFY(store.Save(items, 0));
  for (int i = 0; i < 9; ++i) QCOMPARE(store.ReadItem(i), items[i]);
  const QByteArray text = TestHome::ReadAll(home.SettingsFile());
  // The step keys follow Name, in this order.
  QVERIFY2(text.contains("Name=Item 3\r\nCrop To Sheet=1\r\nDeskew=1\r\nDrop Blank=1\r\n"
                         "Blank Sensitivity=80\r\nAuto Colour=1\r\nOCR Languages=eng+deu\r\n"),
           text.constData());
  // Item 5 changed only its sensitivity, so that is the first step key after its name.
  QVERIFY(text.contains("Name=Item 5\r\nBlank Sensitivity=5\r\n"));
  // Section 3 already holds the step keys from the save above. If Save merely left unused keys
  // alone, the old values of 1 would be read back here.
  items[3] = items[4];
  QVERIFY(store.Save(items, 0));
  QCOMPARE(store.ReadItem(3), items[4]);  // switched off again, the keys say so

  quillet::ActiveSettings active;
  active.dropBlank = 1;
  active.blankSensitivity = 500;
  active.ocrLanguages = " eng ";
  // The second argument says whether the output is PDF. The blanks around "eng" are trimmed, and
  // with false the languages come back empty.
  QCOMPARE(quillet::PageSteps(active, true).ocrLanguages, std::string("eng"));
  QCOMPARE(quillet::PageSteps(active, false).ocrLanguages, std::string());
  // A sensitivity of 500 is held at 100.
  QCOMPARE(quillet::PageSteps(active, true).blankSensitivity, 100);
  QVERIFY(!quillet::PageSteps(quillet::ActiveSettings{}, true).Any());
}

// The form is a widget and needs a QApplication, which this macro creates when Qt Widgets is in
// use. The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(StoreTest)
#include "quillet_store_tests.moc"
