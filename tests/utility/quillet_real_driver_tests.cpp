// SPDX-License-Identifier: MIT
// The binding and the first start against the real driver, with the simulator serving a
// scanner over USB/IP.
#include <signal.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "app/main_form.h"
#include "job/destinations.h"
#include "job/driver_binding.h"
#include "job/scan_job.h"
#include "job/status_form.h"
#include "test_env.h"

using quillet::test::TestHome;

namespace {

// The system's tools: the test's PATH holds only the programs a test chose.
QString Tool(const char* name) {
  return QStandardPaths::findExecutable(name, {"/usr/bin", "/bin", "/usr/local/bin"});
}

// A button press on the scanner for item 0 of a settings file that saves to `scans`: quillet's
// main form with the mail job, its messages kept, its save dialog answering `scans`/page.
// `before` and `after` are the item's keys written before and after its Path.
struct ButtonPress {
  ButtonPress(const TestHome& home, const QString& scans, const QByteArray& before, const QByteArray& after) {
    QDir().mkpath(scans);
    TestHome::WriteAll(home.SettingsFile(), "[Settings]\r\nItems=0\r\n[0]\r\n" + before +
                                                "Path=" + scans.toUtf8() + "\r\n" + after);
    prompts.message = [this](QWidget*, const QString& text) { messages << text; };
    prompts.saveFile = [scans](QWidget*, const QString&, const QString&, const QString&) {
      return scans + "/page";
    };
    form = std::make_unique<quillet::TMainForm>(prompts, home.SettingsFile().toStdString());
    form->SetColourModuleCandidates({});
    job = std::make_unique<quillet::TMailForm>(*form);
    form->SetScanActions(job.get());
    form->SetEventArgument("{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}");
  }
  QStringList messages;
  quillet::UiPrompts prompts;
  std::unique_ptr<quillet::TMainForm> form;
  std::unique_ptr<quillet::TMailForm> job;
};

}  // namespace

class RealDriverTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void bindsTheSimulatedScanner();
  void waitsForTheLamp();
  void firstStartWritesTheDefaultTable();
  void aButtonScansTheFeeder();
  void bothSidesOnADuplexScanner_data();
  void bothSidesOnADuplexScanner();
  void blankRearsDroppedAndCounted_data();
  void blankRearsDroppedAndCounted();
  void anotherProgramOnTheDriver_data();
  void anotherProgramOnTheDriver();
  void killedJobLeavesNoTemporaryFile_data();
  void killedJobLeavesNoTemporaryFile();

 private:
  std::unique_ptr<TestHome> home_;
  QProcess sim_;
};

void RealDriverTest::init() {
  home_ = std::make_unique<TestHome>();
  home_->SetPrograms({"gimp"});
  qputenv("TRX9_WINDIR", QUILLET_BUILD_WINDIR);
  sim_.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args = {"--listen", "127.0.0.1:0", "--paper", "1"};
  if (QByteArray(QTest::currentTestFunction()) == "aButtonScansTheFeeder") args[3] = "3";
  if (QByteArray(QTest::currentTestFunction()) == "anotherProgramOnTheDriver") args[3] = "4";
  if (QByteArray(QTest::currentTestFunction()) == "killedJobLeavesNoTemporaryFile") args[3] = "20";
  if (QByteArray(QTest::currentTestFunction()) == "bothSidesOnADuplexScanner") {
    // Black fronts and white rears, so the order of the pages shows.
    const QByteArray black = "P5\n8 8\n255\n" + QByteArray(64, char(0));
    const QByteArray white = "P5\n8 8\n255\n" + QByteArray(64, char(255));
    TestHome::WriteAll(home_->Path("front.pgm"), black);
    TestHome::WriteAll(home_->Path("rear.pgm"), white);
    args = QStringList{"--listen",
                       "127.0.0.1:0",
                       "--model",
                       "duplex",
                       "--paper",
                       "2",
                       "--paper-size",
                       "a5",
                       "--paper-image",
                       home_->Path("front.pgm"),
                       "--paper-image-rear",
                       home_->Path("rear.pgm")};
  }
  if (QByteArray(QTest::currentTestFunction()) == "blankRearsDroppedAndCounted") {
    // Fronts with a line of text at 300 dpi in a Debian font, rears without ink.
    const QString png = home_->Path("front.png"), front = home_->Path("front.pgm"),
                  rear = home_->Path("rear.pgm");
    QCOMPARE(QProcess::execute(Tool("pango-view"),
                               {"-q", "--font=DejaVu Sans 14", "--dpi=300", "--margin=240", "--text",
                                "Minutes of the meeting held on Tuesday", "-o", png}),
             0);
    QCOMPARE(
        QProcess::execute(Tool("sh"), {"-c", "PATH=/usr/bin:/bin; pngtopnm -mix -background white '" + png +
                                                 "' | ppmtopgm | pnmpad -white -width 2480 -height 3508 > '" +
                                                 front + "'"}),
        0);
    TestHome::WriteAll(rear, "P5\n8 8\n255\n" + QByteArray(64, char(255)));
    args = QStringList{"--listen",
                       "127.0.0.1:0",
                       "--model",
                       "duplex",
                       "--paper",
                       "2",
                       "--paper-size",
                       "a4",
                       "--paper-image",
                       front,
                       "--paper-image-rear",
                       rear};
  }
  if (QByteArray(QTest::currentTestFunction()) == "waitsForTheLamp")
    args << "--lamp-warmup"
         << "2500";
  sim_.start(QUILLET_SIMULATOR, args);
  QVERIFY(sim_.waitForStarted());
  const QRegularExpression listening("on (127\\.0\\.0\\.1:\\d+)");
  QString output;
  QTRY_VERIFY_WITH_TIMEOUT((output += sim_.readAll(), listening.match(output).hasMatch()), 10000);
  TestHome::WriteAll(home_->Path("registry.reg"),
                     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"USBIP\"=\"" +
                         listening.match(output).captured(1).toUtf8() + "\"\r\n");
}

void RealDriverTest::cleanup() {
  sim_.terminate();
  if (!sim_.waitForFinished(5000)) sim_.kill();
  home_.reset();
}

void RealDriverTest::bindsTheSimulatedScanner() {
  QStringList messages;
  quillet::DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  const int bound = binding.BindDriver();
  QCOMPARE(messages.join('|'), QString());
  QCOMPARE(bound, 1);
  const auto& ex = binding.Capabilities();
  QVERIFY(ex[0x50] | ex[0x51]);  // a maximum scan width for the jobs
  QVERIFY(binding.Functions().ReadScan && binding.Functions().GetADFStatus);
  uint8_t paper = 0;
  binding.Functions().GetADFStatus(&paper);
  QCOMPARE(int(paper), 1);
}

// A scanner whose lamp is still warming: the binding waits and tries again.
void RealDriverTest::waitsForTheLamp() {
  QStringList messages;
  quillet::DriverBinding binding(nullptr, [&](const QString& text) { messages << text; });
  binding.SetWarmUpWaitMs(1000);
  QCOMPARE(binding.BindDriver(), 1);
  QCOMPARE(messages.join('|'), QString());
}

void RealDriverTest::firstStartWritesTheDefaultTable() {
  QStringList messages;
  quillet::UiPrompts prompts;
  prompts.message = [&](QWidget*, const QString& text) { messages << text; };
  quillet::TMainForm form(prompts, home_->SettingsFile().toStdString());
  QVERIFY(form.FormShow());
  QCOMPARE(messages.join('|'), QString());
  QByteArray expected = TestHome::ReadAll(TRX9_FIXTURES_DIR "/utility/PRST_default.ini");
  expected.replace("@TEMP@", quillet::DefaultScanFolder().toUtf8())
      .replace("@PAINT@", home_->Path("bin/gimp").toUtf8());
  QCOMPARE(TestHome::ReadAll(home_->SettingsFile()), expected);
}

// Item 1's job on the simulator: every sheet scanned and written as a grey TIFF page.
void RealDriverTest::aButtonScansTheFeeder() {
  const QString scans = home_->Path("scans");
  ButtonPress press(*home_, scans, "Image Type=1\r\nSize=0\r\nResolution=1\r\nSave Format=1\r\nFunc=0\r\n",
                    "");
  QStringList& messages = press.messages;
  quillet::TMainForm& form = *press.form;
  QVERIFY(form.FormShow());
  QCOMPARE(messages, QStringList());
  QVERIFY(form.BothSidesCK->isHidden());  // a simplex scanner
  const QStringList pages = QDir(scans).entryList(QDir::Files);
  QCOMPARE(pages, QStringList({"page000001.tif", "page000002.tif", "page000003.tif"}));
  const auto page = quillet::LoadPageFile(scans + "/" + pages[0]);
  QVERIFY(page);
  QCOMPARE(page->xRes, 150);
  QVERIFY(page->Height() > 100);
}

void RealDriverTest::bothSidesOnADuplexScanner_data() {
  QTest::addColumn<QByteArray>("keys");
  QTest::addColumn<QString>("sides");  // of the pages in order: f front, r rear
  QTest::newRow("Both Sides: fronts and rears") << QByteArray("Both Sides=1\r\n") << "frfr";
  QTest::newRow("only the original's Duplex: single-sided") << QByteArray("Duplex=1\r\n") << "ff";
}

// Two sheets on the simulated duplex scanner.
void RealDriverTest::bothSidesOnADuplexScanner() {
  QFETCH(QByteArray, keys);
  QFETCH(QString, sides);
  const QString scans = home_->Path("scans");
  ButtonPress press(*home_, scans, "Image Type=1\r\nSize=3\r\nResolution=0\r\nSave Format=1\r\nFunc=0\r\n",
                    keys);
  QStringList& messages = press.messages;
  quillet::TMainForm& form = *press.form;
  QVERIFY(form.FormShow());
  QCOMPARE(messages, QStringList());
  QVERIFY(!form.BothSidesCK->isHidden());
  const QStringList pages = QDir(scans).entryList(QDir::Files);
  QCOMPARE(pages.size(), sides.size());
  QString seen;
  for (int n = 0; n < pages.size(); ++n) {
    QCOMPARE(pages[n], QStringLiteral("page%1.tif").arg(n + 1, 6, 10, QLatin1Char('0')));
    const auto page = quillet::LoadPageFile(scans + "/" + pages[n]);
    QVERIFY(page);
    // The middle of the page, away from any margin the scanner adds.
    long sum = 0, count = 0;
    for (int y = page->Height() / 4; y < page->Height() * 3 / 4; ++y)
      for (int x = page->Width() / 4; x < page->Width() * 3 / 4; ++x, ++count) sum += page->Row(y)[x];
    seen += sum / count < 128 ? u'f' : u'r';
  }
  QCOMPARE(seen, sides);
}

void RealDriverTest::blankRearsDroppedAndCounted_data() {
  QTest::addColumn<QByteArray>("keys");
  QTest::addColumn<QStringList>("files");
  QTest::newRow("TIFF pages numbered without gaps")
      << QByteArray("Save Format=1\r\nResolution=1\r\n") << QStringList{"page000001.tif", "page000002.tif"};
  QTest::newRow("searchable PDF") << QByteArray("Save Format=0\r\nResolution=4\r\nOCR Languages=eng\r\n")
                                  << QStringList{"page.pdf"};
}

// Two sheets, both sides, on the simulated duplex scanner: the empty rears are dropped and
// counted in the window at the end; the fronts are written as pages 1 and 2, in a PDF with
// their text.
void RealDriverTest::blankRearsDroppedAndCounted() {
  QFETCH(QByteArray, keys);
  QFETCH(QStringList, files);
  const QString scans = home_->Path("scans");
  ButtonPress press(*home_, scans, "Image Type=1\r\nSize=0\r\nFunc=0\r\n",
                    "Both Sides=1\r\nDrop Blank=1\r\n" + keys);
  QStringList& messages = press.messages;
  quillet::TMainForm& form = *press.form;
  quillet::TMailForm& job = *press.job;
  // What the job's window says while it is on screen.
  QStringList shown;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    const quillet::TStatusForm* window = quillet::TStatusForm::Current();
    if (window && window->isVisible() && !shown.contains(window->StatusLabel->text()))
      shown << window->StatusLabel->text();
  });
  look.start(10);
  QVERIFY(form.FormShow());
  QCOMPARE(messages, QStringList());
  QCOMPARE(job.BlankPagesDropped(), 2);
  QVERIFY2(shown.contains("2 blank pages dropped"), qPrintable(shown.join('|')));
  QCOMPARE(QDir(scans).entryList(QDir::Files), files);
  if (files[0].endsWith(".pdf")) {
    QProcess info;
    info.start(Tool("pdfinfo"), {scans + "/page.pdf"});
    QVERIFY(info.waitForFinished(20000));
    QVERIFY(QString::fromUtf8(info.readAll()).contains(QRegularExpression("Pages:\\s+2\n")));
    QProcess text;
    text.start(Tool("pdftotext"), {scans + "/page.pdf", "-"});
    QVERIFY(text.waitForFinished(20000));
    const QString words = QString::fromUtf8(text.readAll());
    QCOMPARE(words.count("meeting"), 2);
    return;
  }
  for (const QString& name : files) {
    const auto page = quillet::LoadPageFile(scans + "/" + name);
    QVERIFY(page);
    int dark = 0;
    for (int y = 0; y < page->Height(); ++y)
      for (int x = 0; x < page->Width(); ++x) dark += page->Row(y)[x] < 100;
    QVERIFY2(dark > 100, qPrintable(name));  // a front, with its text
  }
}

void RealDriverTest::anotherProgramOnTheDriver_data() {
  QTest::addColumn<int>("startAfterMs");  // quillet's button, after trx9-scan began
  for (int ms : {0, 150, 400, 900}) QTest::newRow(qPrintable(QString::number(ms) + " ms")) << ms;
}

// trx9-scan scans a second scanner through the same user's driver call sequence while a button
// starts quillet on the first: its refused calls are waited for, so the job has every sheet
// of its feeder, or it says that another program is using the scanner. Never fewer pages
// without a word.
void RealDriverTest::anotherProgramOnTheDriver() {
  QFETCH(int, startAfterMs);
  QProcess other;
  other.setProcessChannelMode(QProcess::MergedChannels);
  other.start(QUILLET_SIMULATOR, {"--listen", "127.0.0.1:0", "--paper", "30"});
  QVERIFY(other.waitForStarted());
  const QRegularExpression listening("on (127\\.0\\.0\\.1:\\d+)");
  QString output;
  QTRY_VERIFY_WITH_TIMEOUT((output += other.readAll(), listening.match(output).hasMatch()), 10000);
  const QString otherDevice = listening.match(output).captured(1);

  QProcess scan;
  scan.setProcessChannelMode(QProcess::MergedChannels);
  scan.start(QUILLET_TRX9_SCAN, {"--device", otherDevice, "--resolution", "200", "--size", "a5", "--format",
                                 "tiff", "--output", home_->Path("other.tif"), "--driver",
                                 QString(QUILLET_BUILD_WINDIR) + "/twain_32/Velmora/Tarnquill/Tarnquill.so"});
  QVERIFY(scan.waitForStarted());
  QTest::qWait(startAfterMs);

  const QString scans = home_->Path("scans");
  ButtonPress press(*home_, scans, "Image Type=1\r\nSize=3\r\nResolution=1\r\nSave Format=1\r\nFunc=0\r\n",
                    "");
  QStringList& messages = press.messages;
  quillet::TMainForm& form = *press.form;
  const bool bound = form.FormShow();
  const int pages = int(QDir(scans).entryList(QDir::Files).size());
  QVERIFY(scan.state() == QProcess::NotRunning || scan.waitForFinished(120000));
  other.terminate();
  other.waitForFinished(5000);
  qInfo() << "quillet:" << pages << "pages" << messages << "; trx9-scan exit" << scan.exitCode()
          << scan.readAll().right(300);
  if (!bound || pages != 4) {
    QVERIFY2(!messages.isEmpty(), "pages missing without a message");
    if (bound && pages > 0)
      QVERIFY2(messages.join('\n').contains("Another program is using the scanner"),
               qPrintable(messages.join('\n')));
  } else {
    QCOMPARE(messages, QStringList());
  }
}

void RealDriverTest::killedJobLeavesNoTemporaryFile_data() {
  QTest::addColumn<int>("imageType");
  QTest::addColumn<int>("saveFormat");
  QTest::newRow("line-art PDF") << 0 << 0;
  QTest::newRow("grey PDF") << 1 << 0;
  QTest::newRow("Group 4 TIFF pages") << 0 << 1;
}

namespace {

// The descriptors of process `pid`, as links to what they hold ("/x/scans/#123 (deleted)"
// for an unnamed file).
QStringList OpenFiles(qint64 pid) {
  QStringList links;
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
    links << fds.filePath(fd);
  return links;
}

}  // namespace

// A quillet process whose job is killed while it writes: nothing stays in the temporary
// folder, and the scan folder holds only whole page files (no PDF at all, as the job did not
// finish it).
void RealDriverTest::killedJobLeavesNoTemporaryFile() {
  QFETCH(int, imageType);
  QFETCH(int, saveFormat);
  const QString scans = home_->Path("scans");
  const QString temp = home_->Path("tmp");
  QDir().mkpath(scans);
  QDir().mkpath(temp);
  TestHome::WriteAll(home_->SettingsFile(),
                     "[Settings]\r\nItems=0\r\n[0]\r\nImage Type=" + QByteArray::number(imageType) +
                         "\r\nSize=0\r\nResolution=2\r\nSave Format=" + QByteArray::number(saveFormat) +
                         "\r\nFunc=0\r\nPath=" + scans.toUtf8() + "\r\nName=Kill\r\nAuto Name=1\r\n");
  QProcess quillet;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", temp);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  quillet.setProcessEnvironment(env);
  quillet.setProcessChannelMode(QProcess::MergedChannels);
  quillet.start(QUILLET_PROGRAM, {"/StiEvent", "{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}"});
  QVERIFY(quillet.waitForStarted());
  // Killed at once when the job has a file open in the temporary folder, else in the middle
  // of its third page: after the PDF has grown twice, or once two page files are there.
  const qint64 pid = quillet.processId();
  bool due = false;
  int grown = 0;
  qint64 lastSize = -1;
  QElapsedTimer waited;
  waited.start();
  while (!due && quillet.state() == QProcess::Running && waited.elapsed() < 60000) {
    for (const QString& fd : OpenFiles(pid)) {
      const QString target = QFile::symLinkTarget(fd);
      if (target.startsWith(temp + "/")) due = true;
      if (saveFormat == 0 && target.startsWith(scans + "/")) {
        const qint64 size = QFileInfo(fd).size();
        if (size != lastSize && lastSize >= 0) ++grown;
        lastSize = size;
      }
    }
    if (saveFormat == 0 ? grown >= 2 : QDir(scans).entryList(QDir::Files).size() >= 2) due = true;
    if (!due) QThread::usleep(500);
  }
  QVERIFY2(due, quillet.readAll().constData());
  ::kill(pid_t(pid), SIGKILL);
  QVERIFY(quillet.waitForFinished(10000));
  QCOMPARE(quillet.exitStatus(), QProcess::CrashExit);

  QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
           QStringList());
  const QStringList left = QDir(scans).entryList(QDir::Files | QDir::Hidden | QDir::System);
  if (saveFormat == 0) {
    QCOMPARE(left, QStringList());
  } else {
    for (const QString& name : left) {
      QVERIFY2(QRegularExpression(R"(^Kill_.*\d{6}\.tif$)").match(name).hasMatch(), qPrintable(name));
      const auto page = quillet::LoadPageFile(scans + "/" + name);
      QVERIFY2(page && page->Height() > 100, qPrintable(name));
    }
  }
}

QTEST_MAIN(RealDriverTest)
#include "quillet_real_driver_tests.moc"
