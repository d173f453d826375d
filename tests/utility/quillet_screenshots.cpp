// SPDX-License-Identifier: MIT
// quillet on a real X server (Xvfb): a job's progress window while page 2 is read and as the
// last page is saved, and the first page the finished job wrote, kept as pictures under
// <build>/screenshots for people to look at. The test checks that they show something.
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPrinter>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QSet>
#include <QtTest>

#include "app/main_form.h"
#include "command.h"
#include "fake_driver_handle.h"
#include "job/destinations.h"
#include "job/scan_job.h"
#include "job/status_form.h"
#include "test_env.h"

using quillet::test::FakeDriver;
using quillet::test::FakeEnvironment;
using quillet::test::TestHome;

namespace {

// Distinct colours in a sample of the picture: a blank picture has one.
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
  return int(seen.size());
}

struct NoLauncher : quillet::ProcessLauncher {
  bool StartDetached(const QString&, const QStringList&) override { return true; }
};

}  // namespace

class Screenshots : public QObject {
  Q_OBJECT
 private slots:
  void progressAndResult();
  void settingsWindow();
};

void Screenshots::progressAndResult() {
  QVERIFY2(QGuiApplication::platformName() == "xcb", "run under Xvfb with QT_QPA_PLATFORM=xcb");
  const QString out = QStringLiteral(QUILLET_SCREENSHOT_DIR);
  QDir(out).removeRecursively();
  QDir().mkpath(out);

  TestHome home;
  home.SetPrograms({"gimp"});
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  FakeEnvironment({{"FAKE_TRX9_ABILITY_EX", "2"}});
  FakeDriver fake(QUILLET_FAKE_DRIVER);
  fake.LoadPaper(3);
  const QString scans = home.Path("scans");
  QDir().mkpath(scans);
  TestHome::WriteAll(home.SettingsFile(),
                     "[Settings]\r\nItems=2\r\n[2]\r\nName=Colour to TIFF\r\nImage Type=2\r\n"
                     "Size=0\r\nResolution=2\r\nSave Format=1\r\nPath=" +
                         scans.toUtf8() + "\r\n");
  quillet::UiPrompts prompts;
  QStringList messages;
  prompts.message = [&](QWidget*, const QString& text) { messages << text; };
  prompts.saveFile = [&](QWidget*, const QString&, const QString&, const QString&) {
    return scans + "/report";
  };
  quillet::TMainForm form(prompts, home.SettingsFile().toStdString());
  form.SetColourModuleCandidates({});
  NoLauncher launcher;
  quillet::TMailForm job(form, launcher);
  form.SetScanActions(&job);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QVERIFY(form.FormShow());  // no event: the settings window waits

  // Pictures taken from inside the job: the progress window as it draws itself, and the
  // screen with the settings window behind it.
  auto shoot = [&](const QString& name) {
    quillet::TStatusForm* progress = job.Progress();
    progress->repaint();
    QCoreApplication::processEvents();
    const QImage window = progress->grab().toImage();
    window.save(out + "/" + name + "-window.png");
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(out + "/" + name + "-screen.png");
    return window;
  };
  QImage reading, saving;
  QString readingLabel, savingLabel;
  bool watching = false;
  // The last page's save: the bar follows the rows written.
  auto watchSave = [&] {
    quillet::TStatusForm* progress = job.Progress();
    if (!progress || watching) return;
    watching = true;
    QObject::connect(progress->ProgressBar1, &QProgressBar::valueChanged, progress, [&, progress](int value) {
      if (value >= 90 && fake.Calls("StartScan") == 3 && saving.isNull() &&
          progress->StatusLabel->text().startsWith("Saving")) {
        savingLabel = progress->StatusLabel->text();
        saving = shoot("progress-saving");
      }
    });
  };
  int page2Reads = 0;
  fake.OnRead([&](int) {
    watchSave();
    // Half way through page 2 (11 blocks of 211 lines of 1653 colour pixels).
    if (fake.Calls("StartScan") == 2 && ++page2Reads == 6 && reading.isNull()) {
      readingLabel = job.Progress()->StatusLabel->text();
      reading = shoot("progress-reading");
    }
  });
  form.HandleInstanceMessage({quillet::kRunMessage, 0, 2});  // a button while the window is open
  QCOMPARE(messages, QStringList());
  QCOMPARE(readingLabel, QString("Scanning Image...Page2"));
  QVERIFY(!reading.isNull());
  QVERIFY2(Colours(reading) > 4, "the progress window shows its label, bar and button");
  QCOMPARE(savingLabel, QString("Saving File..."));
  QVERIFY(!saving.isNull());

  // The finished job's first page, as a viewer shows it.
  const auto page = quillet::LoadPageFile(scans + "/report000001.tif");
  QVERIFY(page);
  const QImage result = quillet::ImageOf(*page).scaledToWidth(400, Qt::SmoothTransformation);
  result.save(out + "/result-page1.png");
  QVERIFY(Colours(result) > 50);
}

// The settings window of a scanner that reads both sides, with every check box showing: each
// sits inside the scan settings, at its full width, clear of the others.
void Screenshots::settingsWindow() {
  const QString out = QStringLiteral(QUILLET_SCREENSHOT_DIR);
  QDir().mkpath(out);
  TestHome home;
  home.SetPrograms({"gimp"});
  home.InstallDriver(QUILLET_FAKE_DRIVER);
  FakeEnvironment({{"FAKE_TRX9_ABILITY_EX", "1"}});  // a long record with the duplex bit set
  FakeDriver fake(QUILLET_FAKE_DRIVER);
  quillet::UiPrompts prompts;
  QStringList messages;
  prompts.message = [&](QWidget*, const QString& text) { messages << text; };
  quillet::TMainForm form(prompts, home.SettingsFile().toStdString());
  form.SetColourModuleCandidates({});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QVERIFY(form.FormShow());
  QCOMPARE(messages, QStringList());
  form.FunctionEntries[2]->click();
  form.AutoNameCK->click();
  QCoreApplication::processEvents();
  const QImage window = form.grab().toImage();
  window.save(out + "/settings-window.png");
  QVERIFY(Colours(window) > 4);
  QList<QWidget*> checks = {form.InvertCK, form.BothSidesCK, form.AutoNameCK};
  const QRect inside = form.GroupBox1->contentsRect();
  for (int i = 0; i < checks.size(); ++i) {
    QWidget* c = checks[i];
    QVERIFY2(c->isVisible(), qPrintable(c->objectName()));
    const QRect r(c->mapTo(form.GroupBox1, QPoint(0, 0)), c->size());
    QVERIFY2(inside.contains(r), qPrintable(c->objectName()));
    QVERIFY2(c->width() >= c->sizeHint().width(), qPrintable(c->objectName()));
    for (int j = i + 1; j < checks.size(); ++j)
      QVERIFY(!r.intersects(QRect(checks[j]->mapTo(form.GroupBox1, QPoint(0, 0)), checks[j]->size())));
  }
  form.hide();
}

QTEST_MAIN(Screenshots)
#include "quillet_screenshots.moc"
