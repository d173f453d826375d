// SPDX-License-Identifier: MIT
// Scan jobs end to end inside quillet against the stand-in driver: the page loop and its
// driver calls, the page files checked by independent readers (tiffinfo, pdfimages, qpdf) and
// their pixels against what the driver delivered, the messages, Cancel and the stop event,
// the destinations with their exact argument lists, and the colour module's calls.
#include <sys/resource.h>
#include <unistd.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include "app/main_form.h"
#include "command.h"
#include "fake_driver_handle.h"
#include "fake_page.h"
#include "imaging/jpeg_file.h"
#include "imaging/tiff_file.h"
#include "job/image_output.h"
#include "job/scan_job.h"
#include "job/status_form.h"
#include "platform/clock.h"
#include "test_env.h"

using quillet::TMailForm;
using quillet::TMainForm;
using quillet::test::FakeDriver;
using quillet::test::FakeEnvironment;
using quillet::test::TestHome;
using trx9::test::RunCommand;

namespace {

const char* const kItemIds[] = {
    "{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}", "{3E0F7A22-9C4B-4E58-B1D2-7A60C4E9F301}",
    "{3E0F7A23-9C4B-4E58-B1D2-7A60C4E9F301}", "{9A41E570-2F6C-4B13-8D07-51B8E2C3A402}"};

// The system's tools: the test's PATH holds only the programs a test chose.
std::string Tool(const char* name) {
  return QStandardPaths::findExecutable(name, {"/usr/bin", "/bin", "/usr/local/bin"}).toStdString();
}

struct Launch {
  QString program;
  QStringList arguments;
};

struct RecordingLauncher : quillet::ProcessLauncher {
  QList<Launch> launches;
  bool StartDetached(const QString& program, const QStringList& arguments) override {
    launches.append({program, arguments});
    return true;
  }
};

// The item a job runs, as PRST.ini section 0 holds it.
struct Item {
  int imageType = 0;
  int size = 4;        // Business Card: small pages
  int resolution = 1;  // 150 dpi
  int saveFormat = 1;
  int func = 0;
  int invert = 0;
  int contrast = 0;
  int brightness = 0;
  QString apPath;
  int autoName = 0;
  QString name = "Test";
  int pdfA = 0;  // written only when set, as our own keys are
  QByteArray keys;  // more of our own keys, as the file holds them
};

// One quillet with the stand-in driver, its window, its job and a folder for the pages.
struct Quillet {
  TestHome home;
  std::unique_ptr<FakeDriver> fake;
  QStringList messages;
  QString saveAnswer;
  int saveDialogs = 0;
  QStringList questions;
  bool askAnswer = false;
  bool printAnswer = true;
  int printDialogs = 0;
  RecordingLauncher launcher;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TMailForm> job;

  Quillet(int sheets, const Item& item, std::initializer_list<std::pair<const char*, QByteArray>> env = {}) {
    home.SetPrograms({"gimp"});
    home.InstallDriver(QUILLET_FAKE_DRIVER);
    FakeEnvironment({{"FAKE_TRX9_ABILITY_EX", "2"}});
    for (const auto& [name, value] : env) qputenv(name, value);
    fake = std::make_unique<FakeDriver>(QUILLET_FAKE_DRIVER);
    fake->LoadPaper(sheets);
    QDir().mkpath(Scans());
    saveAnswer = Scans() + "/scan";
    QByteArray ini = "[Settings]\r\nItems=0\r\n[0]\r\n";
    ini += "Image Type=" + QByteArray::number(item.imageType) + "\r\nSize=" + QByteArray::number(item.size) +
           "\r\nResolution=" + QByteArray::number(item.resolution) +
           "\r\nSave Format=" + QByteArray::number(item.saveFormat) +
           "\r\nFunc=" + QByteArray::number(item.func) + "\r\nInvert=" + QByteArray::number(item.invert) +
           "\r\nContrast=" + QByteArray::number(item.contrast) +
           "\r\nBrightness=" + QByteArray::number(item.brightness) + "\r\nPath=" + Scans().toUtf8() +
           "\r\nAp Path=" + item.apPath.toUtf8() + "\r\nName=" + item.name.toUtf8() +
           "\r\nAuto Name=" + QByteArray::number(item.autoName) + "\r\n";
    if (item.pdfA != 0) ini += "PDF/A=" + QByteArray::number(item.pdfA) + "\r\n";
    ini += item.keys;
    TestHome::WriteAll(home.SettingsFile(), ini);
    Start();
  }

  // A quillet process: window, job and prompts (again for a second job on the same home).
  void Start() {
    job.reset();
    form.reset();
    quillet::UiPrompts prompts;
    prompts.message = [this](QWidget*, const QString& text) { messages << text; };
    prompts.ask = [this](QWidget*, const QString& text) {
      questions << text;
      return askAnswer;
    };
    prompts.saveFile = [this](QWidget*, const QString&, const QString&, const QString&) {
      ++saveDialogs;
      return saveAnswer;
    };
    prompts.choosePrinter = [this](QWidget*, QPrinter& printer) {
      ++printDialogs;
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(home.Path("printed.pdf"));
      return printAnswer;
    };
    form = std::make_unique<TMainForm>(prompts, home.SettingsFile().toStdString());
    form->SetColourModuleCandidates({});  // no colour module unless a test brings one
    job = std::make_unique<TMailForm>(*form, launcher);
    form->SetScanActions(job.get());
  }

  // Start-up with the item's button event: binding, then the job.
  void Press() {
    form->SetEventArgument(kItemIds[0]);
    QVERIFY(form->FormShow());
  }

  QString Scans() const { return home.Path("scans"); }
  QStringList Attached() const {
    QStringList out;
    for (int i = 0; i < form->AttachList->count(); ++i) out << form->AttachList->item(i)->text();
    return out;
  }
  QStringList ScanFolder() const { return QDir(Scans()).entryList(QDir::Files | QDir::Hidden); }
};

// The page the job should have made of page `n`: the raw lines cut to the row's whole words.
imaging::PageBitmap ExpectedPage(int n, const ScanParameter& p) {
  const int bpp = p.BitPerPixel;
  const int raw = p.PixelNum * bpp / 8;
  const int stride = raw / 4 * 4;
  const int mode = bpp == 1 ? 0 : bpp == 8 ? 2 : 3;
  imaging::PageBitmap page = quillet::PrepareBitmap(stride, p.LineNum, mode == 2 ? 256 : 2, mode, p.XRes);
  for (int y = 0; y < p.LineNum; ++y)
    for (int i = 0; i < stride; ++i) {
      const uint8_t b = FakePageByte(n, bpp, y, i);
      page.Row(y)[i] = p.Invert == 1 ? uint8_t(~b) : b;
    }
  return page;
}

bool SameRows(const imaging::PageBitmap& a, const imaging::PageBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitsPerPixel() != b.BitsPerPixel())
    return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), size_t(a.PixelBytesPerLine())) != 0) return false;
  return true;
}

// Mean absolute difference of two pages' samples.
double MeanDifference(const imaging::PageBitmap& a, const imaging::PageBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitsPerPixel() != b.BitsPerPixel()) return 1e9;
  double total = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int i = 0; i < a.PixelBytesPerLine(); ++i) total += std::abs(int(a.Row(y)[i]) - int(b.Row(y)[i]));
  return total / (double(a.Height()) * a.PixelBytesPerLine());
}

// Rows of `pdfimages -list`: "page encoding width x height ppi".
QStringList PdfImages(const QString& pdf) {
  const auto list = RunCommand({Tool("pdfimages"), "-list", pdf.toStdString()});
  QStringList rows;
  const QRegularExpression row(
      R"(^\s*(\d+)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+(\w+)\s+\d\s+(\d+)\s+(\w+)\s+\w+\s+\d+\s+\d+\s+(\d+)\s+(\d+))");
  for (const QString& line : QString::fromStdString(list.out).split('\n')) {
    const auto m = row.match(line);
    if (m.hasMatch())
      rows << QStringLiteral("%1 %2 %3x%4 %5bpc %6/%7")
                  .arg(m.captured(1), m.captured(6), m.captured(2), m.captured(3), m.captured(5),
                       m.captured(7), m.captured(8));
  }
  return rows;
}

// Page n of a PDF decoded back: the Group 4 bits or the embedded JPEG.
std::optional<imaging::PageBitmap> PdfPage(const QString& pdf, int n, const QString& scratch) {
  const std::string prefix = (scratch + "/img").toStdString();
  const auto r = RunCommand(
      {Tool("pdfimages"), "-j", "-f", std::to_string(n), "-l", std::to_string(n), pdf.toStdString(), prefix});
  if (r.status != 0) return std::nullopt;
  QFile jpg(scratch + "/img-000.jpg");
  if (jpg.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = jpg.readAll();
    jpg.remove();
    return imaging::DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(bytes.size()));
  }
  QFile pbm(scratch + "/img-000.pbm");
  if (!pbm.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = pbm.readAll();
  pbm.remove();
  const QList<QByteArray> head = bytes.left(64).split('\n');
  const QList<QByteArray> size = head.value(1).split(' ');
  imaging::PageBitmap page(size.value(0).toInt(), size.value(1).toInt(), 1);
  const qsizetype bodyAt = head.value(0).size() + head.value(1).size() + 2;
  const int rowBytes = (page.Width() + 7) / 8;
  for (int y = 0; y < page.Height(); ++y)
    std::memcpy(page.Row(y), bytes.constData() + bodyAt + qsizetype(y) * rowBytes, size_t(rowBytes));
  return page;
}

QString TiffInfo(const QString& file) {
  return QString::fromStdString(RunCommand({Tool("tiffinfo"), file.toStdString()}).out);
}

// pdfinfo's "Key: value" lines (with ISO dates), or with "-meta" the XMP packet.
QMap<QString, QString> PdfInfo(const QString& pdf) {
  QMap<QString, QString> fields;
  const auto r = RunCommand({Tool("pdfinfo"), "-isodates", pdf.toStdString()});
  for (const QString& line : QString::fromStdString(r.out).split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) fields[line.left(colon)] = line.mid(colon + 1).trimmed();
  }
  return fields;
}
QString PdfXmp(const QString& pdf) {
  return QString::fromStdString(RunCommand({Tool("pdfinfo"), "-meta", pdf.toStdString()}).out);
}

// The date a file says it was made, against the time of the job around it.
bool DatedWithin(const QDateTime& date, const QDateTime& before, const QDateTime& after) {
  return date.isValid() && date.toSecsSinceEpoch() >= before.toSecsSinceEpoch() - 1 &&
         date.toSecsSinceEpoch() <= after.toSecsSinceEpoch() + 1;
}

}  // namespace

class JobTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { QDir::setCurrent(QDir::tempPath()); }
  void formatsByImageType_data();
  void formatsByImageType();
  void pdfCarriesItsMetadata_data();
  void pdfCarriesItsMetadata();
  void threeSheetsInTheirOrder();
  void pageNumbersInTheFileNames();
  void lineArtToThePaperSize_data();
  void lineArtToThePaperSize();
  void invertBoxByTypeAndFormat_data();
  void invertBoxByTypeAndFormat();
  void cancelDuringTheSecondPage();
  void stopEventAbandonsThePage();
  void failuresEndTheJob_data();
  void failuresEndTheJob();
  void lampWarmingUp();
  void heldByAnotherProgram_data();
  void heldByAnotherProgram();
  void earlierPagesNeedConsent_data();
  void earlierPagesNeedConsent();
  void automaticNamesNeverCollide_data();
  void automaticNamesNeverCollide();
  void noMemoryForThePage();
  void missingLanguageScansNothing();
  void pagesThatCannotBeWritten();
  void mailTakesThePagesOrThePdf_data();
  void mailTakesThePagesOrThePdf();
  void printerPrintsPageFilesOnly();
  void runApplicationOpensTheFirstFile_data();
  void runApplicationOpensTheFirstFile();
  void colourModuleGetsEveryColourBlock();
};

void JobTest::formatsByImageType_data() {
  QTest::addColumn<int>("saveFormat");
  QTest::addColumn<int>("imageType");
  QTest::addColumn<QString>("expect");  // pdf encoding, or the TIFF scheme, or "jpeg file"
  QTest::addColumn<QByteArray>("keys");
  QTest::newRow("PDF, line art") << 0 << 0 << "ccitt" << QByteArray();
  QTest::newRow("PDF, grey") << 0 << 1 << "jpeg" << QByteArray();
  QTest::newRow("PDF, colour") << 0 << 2 << "jpeg" << QByteArray();
  QTest::newRow("G4 TIFF, line art") << 1 << 0 << "CCITT Group 4" << QByteArray();
  QTest::newRow("TIFF, grey") << 1 << 1 << "None" << QByteArray();
  QTest::newRow("TIFF, colour") << 1 << 2 << "None" << QByteArray();
  QTest::newRow("TIFF, line art (format 2)") << 2 << 0 << "None" << QByteArray();
  QTest::newRow("JPEG, grey") << 2 << 1 << "jpeg file" << QByteArray();
  QTest::newRow("JPEG, colour (format 3)") << 3 << 2 << "jpeg file" << QByteArray();
  // Page steps that leave these pages as they are: the pages go through the steps' threads
  // and come back whole, in their order, under the same names.
  QTest::newRow("TIFF, grey, page steps") << 1 << 1 << "None" << QByteArray("Auto Colour=1\r\n");
  QTest::newRow("PDF, colour, page steps") << 0 << 2 << "jpeg" << QByteArray("Auto Colour=1\r\n");
}

void JobTest::formatsByImageType() {
  QFETCH(int, saveFormat);
  QFETCH(int, imageType);
  QFETCH(QString, expect);
  QFETCH(QByteArray, keys);
  Quillet q(2, {.imageType = imageType, .saveFormat = saveFormat, .keys = keys});
  // Nothing of a job goes to the temporary folder, line art for a PDF included.
  const QString temp = q.home.Path("tmp");
  QDir().mkpath(temp);
  qputenv("TMPDIR", temp.toUtf8());
  q.Press();
  qunsetenv("TMPDIR");
  QCOMPARE(QDir(temp).entryList(QDir::Files | QDir::Hidden), QStringList());  // and it is gone
  QCOMPARE(q.messages, QStringList());
  const ScanParameter p = q.fake->LastParameter();
  QCOMPARE(int(p.XRes), 150);
  QCOMPARE(q.fake->Calls("StartScan"), 2);

  if (saveFormat == 0) {
    const QString pdf = q.Scans() + "/scan.pdf";
    QCOMPARE(q.job->FirstPageFile, pdf);
    QVERIFY(q.Attached().isEmpty());
    QCOMPARE(RunCommand({Tool("qpdf"), "--check", pdf.toStdString()}).status, 0);
    const int width = imageType == 0   ? (p.PixelNum / 8 / 4 * 4) * 8
                      : imageType == 1 ? p.PixelNum / 4 * 4
                                       : p.PixelNum * 3 / 4 * 4 / 3;
    const QString row = QStringLiteral("%1 %2x%3 %4bpc 150/150")
                            .arg(expect)
                            .arg(width)
                            .arg(p.LineNum)
                            .arg(imageType == 0 ? 1 : 8);
    QCOMPARE(PdfImages(pdf), QStringList({"1 " + row, "2 " + row}));
    for (int n = 1; n <= 2; ++n) {
      const auto page = PdfPage(pdf, n, q.home.Path(""));
      QVERIFY(page);
      if (imageType == 0) {
        QVERIFY(SameRows(*page, ExpectedPage(n, p)));
      } else {
        QVERIFY2(MeanDifference(*page, ExpectedPage(n, p)) < 2.0, qPrintable(QString::number(n)));
      }
    }
    return;
  }
  const QString extension = expect == "jpeg file" ? ".jpg" : ".tif";
  const QStringList files = {q.Scans() + "/scan000001" + extension, q.Scans() + "/scan000002" + extension};
  QCOMPARE(q.Attached(), files);
  QCOMPARE(q.job->FirstPageFile, files[0]);
  QCOMPARE(q.ScanFolder(), QStringList({"scan000001" + extension, "scan000002" + extension}));
  for (int n = 1; n <= 2; ++n) {
    const std::string file = files[n - 1].toStdString();
    if (extension == ".jpg") {
      const auto page = imaging::ReadJpeg(file);
      QVERIFY(page);
      QCOMPARE(page->xRes, 150);
      QVERIFY(MeanDifference(*page, ExpectedPage(n, p)) < 2.0);
    } else {
      const QString info = TiffInfo(files[n - 1]);
      QVERIFY2(info.contains("Compression Scheme: " + expect), qPrintable(info));
      QVERIFY2(info.contains("Resolution: 150, 150 pixels/inch"), qPrintable(info));
      QVERIFY2(info.contains("Software: quillet "), qPrintable(info));
      QVERIFY2(info.contains("DateTime: "), qPrintable(info));
      QVERIFY2(info.contains("DocumentName: scan00000" + QString::number(n) + ".tif"), qPrintable(info));
      const auto page = imaging::ReadTiff(file);
      QVERIFY(page);
      QVERIFY(SameRows(*page, ExpectedPage(n, p)));
    }
  }
}

void JobTest::pdfCarriesItsMetadata_data() {
  QTest::addColumn<int>("imageType");
  QTest::addColumn<int>("pdfA");
  QTest::newRow("line art") << 0 << 0;
  QTest::newRow("grey") << 1 << 0;
  QTest::newRow("line art, PDF/A") << 0 << 1;
  QTest::newRow("colour, PDF/A") << 2 << 1;
}

// The job's PDF names the program, its date and its file; the item's "PDF/A" makes it PDF/A-2b.
void JobTest::pdfCarriesItsMetadata() {
  QFETCH(int, imageType);
  QFETCH(int, pdfA);
  Quillet q(2, {.imageType = imageType, .saveFormat = 0, .pdfA = pdfA});
  const QDateTime before = QDateTime::currentDateTimeUtc();
  q.Press();
  const QDateTime after = QDateTime::currentDateTimeUtc();
  QCOMPARE(q.messages, QStringList());
  const QString pdf = q.Scans() + "/scan.pdf";
  QCOMPARE(RunCommand({Tool("qpdf"), "--check", pdf.toStdString()}).status, 0);
  const auto info = PdfInfo(pdf);
  QVERIFY2(info.value("Creator").startsWith("quillet "), qPrintable(info.value("Creator")));
  QVERIFY(!info.value("Producer").isEmpty());
  QCOMPARE(info.value("Title"), QString("scan.pdf"));
  QCOMPARE(info.value("Pages"), QString("2"));
  const QDateTime created = QDateTime::fromString(info.value("CreationDate"), Qt::ISODate);
  QVERIFY2(DatedWithin(created, before, after), qPrintable(info.value("CreationDate")));
  const QString xmp = PdfXmp(pdf);
  QCOMPARE(xmp.contains("pdfaid:part"), pdfA != 0);
  if (pdfA != 0) {
    QVERIFY2(QRegularExpression(R"(pdfaid:part\W+2)").match(xmp).hasMatch(), qPrintable(xmp));
    QVERIFY2(QRegularExpression(R"(pdfaid:conformance\W+B)").match(xmp).hasMatch(), qPrintable(xmp));
    const auto json = RunCommand({Tool("qpdf"), "--json", "--json-key=qpdf", pdf.toStdString()});
    QVERIFY(QString::fromStdString(json.out).contains("/OutputIntents"));
  }
}

// Three sheets: pages 1 to 3 with their labels, the driver calls in their order, the page
// request of an A4 page at 200 dpi on a feeder 8.5 inches wide with line-art alignment 8.
void JobTest::threeSheetsInTheirOrder() {
  Quillet q(
      3, {.imageType = 0, .size = 0, .resolution = 2, .saveFormat = 1, .contrast = 100, .brightness = -100});
  QStringList labels;
  q.fake->OnRead([&](int) {
    const QString label = q.job->Progress()->StatusLabel->text();
    if (labels.isEmpty() || labels.last() != label) labels << label;
    // A plain second start while pages are read changes nothing.
    q.form->HandleInstanceMessage({quillet::kRunMessage, 0, 2});
  });
  q.Press();
  QCOMPARE(q.messages, QStringList());
  QCOMPARE(labels,
           QStringList({"Scanning Image...Page1", "Scanning Image...Page2", "Scanning Image...Page3"}));
  QCOMPARE(q.Attached().size(), 3);

  // 2337 lines of 206 bytes in blocks of 1048576 / 206 = 5090 lines: one read per page.
  const QStringList page = {
      "GetADFStatus",        "SetScanParameter", "SetGammaTable 1 256", "SetGammaTable 2 256",
      "SetGammaTable 3 256", "StartScan",        "ReadScan 2337",       "StopScan",
      "GetADFStatus"};
  QStringList expected = {"InitializeDriver", "GetADFStatus"};
  for (int i = 0; i < 3; ++i) expected += page;
  QCOMPARE(q.fake->Log(), expected);

  const ScanParameter p = q.fake->LastParameter();
  QCOMPARE(int(p.Width), 2480);                                        // 827 hundredths
  QCOMPARE(int(p.Length), 3506);                                       // 1169 hundredths
  QCOMPARE(int(p.Left), quillet::HundredthsTo300ths(11) / 4 * 4 - 8);  // centred, aligned to 4, less 8
  QCOMPARE(int(p.Top), 0);
  QCOMPARE(int(p.PixelNum), 1648);  // 2480 x 200 / 300 = 1653, aligned down to 8
  QCOMPARE(int(p.LineNum), 2337);
  QCOMPARE(int(p.ScanMode), 0);
  QCOMPARE(int(p.ScanMethod), 1);
  QCOMPARE(int(p.BitPerPixel), 1);
  QCOMPARE(int(p.ColorFilter), 2);
  QCOMPARE(int(p.ExtScanParam), 0x9000);
  QCOMPARE(int(p.Highlight), 255);
  QCOMPARE(int(p.Contrast) | int(p.Brightness) | int(p.Shadow) | int(p.EnableBatchScan), 0);
  QCOMPARE(int(q.job->Request().Contrast), 127);
  QCOMPARE(int(q.job->Request().Brightness), -127);
  QCOMPARE(int(q.job->Request().Gamma), 200);
  // The tone table carries contrast and brightness: the same table on all three channels.
  QCOMPARE(q.fake->Gamma(1), q.fake->Gamma(3));
  QCOMPARE(int(uint8_t(q.fake->Gamma(1)[0])), 0);
  QCOMPARE(int(uint8_t(q.fake->Gamma(1)[255])), 181);  // 255 - 127, then the square-root curve
}

void JobTest::pageNumbersInTheFileNames() {
  Quillet q(12, {.imageType = 1, .resolution = 0, .saveFormat = 2});
  q.Press();
  QCOMPARE(q.Attached().size(), 12);
  QCOMPARE(q.Attached().last(), q.Scans() + "/scan000012.jpg");
  QCOMPARE(quillet::PageFileName("tmp.tif", 1, ".tif"), QString("tmp.tif000001.tif"));
  QCOMPARE(quillet::PageFileName("/out/scan", 1234567, ".jpg"), QString("/out/scan1234567.jpg"));
}

void JobTest::lineArtToThePaperSize_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("height");
  QTest::newRow("A4") << 0 << 2481 << 3507;
  QTest::newRow("Letter") << 1 << 2550 << 3300;
  QTest::newRow("B5 keeps its scan") << 2 << 2048 << 3033;
}

void JobTest::lineArtToThePaperSize() {
  QFETCH(int, size);
  QFETCH(int, width);
  QFETCH(int, height);
  Quillet q(1, {.imageType = 0, .size = size, .resolution = 4, .saveFormat = 1});
  q.Press();
  QCOMPARE(q.Attached().size(), 1);
  const QString info = TiffInfo(q.Attached()[0]);
  QVERIFY2(info.contains(QStringLiteral("Image Width: %1 Image Length: %2").arg(width).arg(height)),
           qPrintable(info));
  QVERIFY(info.contains("Compression Scheme: CCITT Group 4"));
}

void JobTest::invertBoxByTypeAndFormat_data() {
  QTest::addColumn<int>("imageType");
  QTest::addColumn<int>("saveFormat");
  QTest::addColumn<int>("scannerInverts");
  QTest::addColumn<bool>("pageInverted");
  QTest::newRow("grey, TIFF: inverted") << 1 << 1 << 0 << true;
  QTest::newRow("grey, JPEG: twice, so not") << 1 << 2 << 1 << false;
  QTest::newRow("grey, PDF: twice, so not") << 1 << 0 << 1 << false;
  QTest::newRow("colour, JPEG: inverted") << 2 << 2 << 0 << true;
  QTest::newRow("line art, G4: by the scanner") << 0 << 1 << 1 << true;
}

void JobTest::invertBoxByTypeAndFormat() {
  QFETCH(int, imageType);
  QFETCH(int, saveFormat);
  QFETCH(int, scannerInverts);
  QFETCH(bool, pageInverted);
  Quillet q(1, {.imageType = imageType, .saveFormat = saveFormat, .invert = 1});
  q.Press();
  ScanParameter p = q.fake->LastParameter();
  QCOMPARE(int(p.Invert), scannerInverts);
  p.Invert = pageInverted ? 1 : 0;  // what the page should hold, against the plain data
  const imaging::PageBitmap expected = ExpectedPage(1, p);
  std::optional<imaging::PageBitmap> page;
  if (saveFormat == 0)
    page = PdfPage(q.job->FirstPageFile, 1, q.home.Path(""));
  else if (saveFormat == 2 && imageType != 0)
    page = imaging::ReadJpeg(q.job->FirstPageFile.toStdString());
  else
    page = imaging::ReadTiff(q.job->FirstPageFile.toStdString());
  QVERIFY(page);
  QVERIFY2(MeanDifference(*page, expected) < 2.0,
           qPrintable(QString::number(MeanDifference(*page, expected))));
}

// Cancel while page 2 is read: page 1 is written and delivered, page 2 is not.
void JobTest::cancelDuringTheSecondPage() {
  Quillet q(3, {.imageType = 1, .size = 0, .resolution = 4, .saveFormat = 1, .func = 1});
  q.fake->OnRead([&](int) {
    if (q.fake->Calls("StartScan") == 2 && q.fake->Calls("DoCancel") == 0)
      q.job->Progress()->CancelButton->click();  // page 2's first block
  });
  q.Press();
  QCOMPARE(q.messages, QStringList());
  QCOMPARE(q.fake->Calls("DoCancel"), 1);
  QCOMPARE(q.fake->Calls("StartScan"), 2);
  QStringList tail = q.fake->Log().mid(q.fake->Log().lastIndexOf("StartScan"));
  QCOMPARE(tail, QStringList({"StartScan", "ReadScan 422", "DoCancel", "StopScan", "StopScan"}));
  const QString page1 = q.Scans() + "/scan000001.tif";
  QCOMPARE(q.ScanFolder(), QStringList({"scan000001.tif"}));
  QCOMPARE(q.launcher.launches.size(), 1);
  QCOMPARE(q.launcher.launches[0].arguments, QStringList({"--attach", page1}));
}

// The stop event while page 2 is read: the page is abandoned, nothing is delivered, the driver
// is let go; the PDF holds the page done and is whole.
void JobTest::stopEventAbandonsThePage() {
  Quillet q(3, {.imageType = 1, .size = 0, .resolution = 4, .saveFormat = 0, .func = 1});
  q.fake->OnRead([&](int) {
    if (q.fake->Calls("StartScan") == 2 && !q.form->StopRequested())
      QMetaObject::invokeMethod(
          q.form.get(),
          [&] {
            q.form->HandleInstanceMessage({quillet::kStopMessage, 0, 3});
          },
          Qt::QueuedConnection);
  });
  q.Press();
  QCOMPARE(q.form->StopRequested(), 1);
  QCOMPARE(q.fake->Calls("DoCancel"), 1);
  QVERIFY(q.launcher.launches.isEmpty());
  QCOMPARE(q.fake->Calls("TerminateDriver"), 1);
  QVERIFY(!q.form->Driver().IsBound());
  const QString pdf = q.Scans() + "/scan.pdf";
  QCOMPARE(RunCommand({Tool("qpdf"), "--check", pdf.toStdString()}).status, 0);
  QCOMPARE(PdfImages(pdf).size(), 1);
  QCOMPARE(q.ScanFolder(), QStringList({"scan.pdf"}));
}

void JobTest::failuresEndTheJob_data() {
  QTest::addColumn<int>("sheets");
  QTest::addColumn<QByteArray>("fail");
  QTest::addColumn<QByteArray>("area");
  QTest::addColumn<QString>("save");
  QTest::addColumn<QStringList>("messages");
  QTest::addColumn<int>("pages");  // page files written and delivered
  QTest::newRow("no paper") << 0 << QByteArray() << QByteArray() << "x" << QStringList{"No Paper on Scanner"}
                            << 0;
  QTest::newRow("save dialog cancelled") << 2 << QByteArray() << QByteArray() << "" << QStringList{} << 0;
  QTest::newRow("read fails on page 2") << 3 << QByteArray("ReadScan#2=157") << QByteArray() << "x"
                                        << QStringList{"Error Code157 : Read Image Error!!"} << 1;
  QTest::newRow("parameters refused") << 2 << QByteArray("SetScanParameter#1=151") << QByteArray() << "x"
                                      << QStringList{"Error Code 151 : Parameter Check Error."} << 0;
  const QString jam =
      "The paper jammed in the feeder. Open the feeder, take the sheet out, and scan again the sheets that "
      "were not scanned.";
  QTest::newRow("start refused: a jam") << 2 << QByteArray("StartScan#2=10") << QByteArray() << "x"
                                        << QStringList{"Error Code 10 : " + jam} << 1;
  QTest::newRow("read fails: a jam") << 3 << QByteArray("ReadScan#2=10") << QByteArray() << "x"
                                     << QStringList{"Error Code10 : " + jam} << 1;
  QTest::newRow("feeder cannot be asked after page 1: an error, not an empty feeder")
      << 3 << QByteArray("GetADFStatus#3=155") << QByteArray() << "x"
      << QStringList{"Error Code155 : Scanner Connect Failed!!"} << 1;
  QTest::newRow("stop refused: the page fails quietly")
      << 2 << QByteArray("StopScan#1=250") << QByteArray() << "x" << QStringList{} << 0;
  QTest::newRow("area below half an inch")
      << 2 << QByteArray() << QByteArray("120,4200") << "x"
      << QStringList{"Scan size is less than 64 pixel or 0.5 inches"} << 0;
}

void JobTest::failuresEndTheJob() {
  QFETCH(int, sheets);
  QFETCH(QByteArray, fail);
  QFETCH(QByteArray, area);
  QFETCH(QString, save);
  QFETCH(QStringList, messages);
  QFETCH(int, pages);
  Quillet q(sheets, {.imageType = 1, .saveFormat = 1, .func = 1},
            {{"FAKE_TRX9_FAIL", fail}, {"FAKE_TRX9_MAX_AREA", area}});
  q.saveAnswer = save.isEmpty() ? QString() : q.Scans() + "/scan";
  q.Press();
  QCOMPARE(q.messages, messages);
  QCOMPARE(q.ScanFolder().size(), pages);
  const bool jobRan = sheets > 0 && !save.isEmpty();
  QCOMPARE(q.launcher.launches.size(), jobRan ? 1 : 0);
  if (jobRan) QCOMPARE(q.launcher.launches[0].arguments.size(), 2 * pages);
  if (!jobRan) QCOMPARE(q.fake->Calls("StartScan"), 0);
}

// The lamp still warms at set-up: the job waits (on the platform clock) and sets up again.
void JobTest::lampWarmingUp() {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  {
    Quillet q(1, {.imageType = 1, .saveFormat = 1},
              {{"FAKE_TRX9_FAIL", "SetScanParameter#1=164,SetScanParameter#2=164"}});
    q.Press();
    QCOMPARE(q.messages, QStringList());
    QCOMPARE(q.fake->Calls("SetScanParameter"), 3);
    QCOMPARE(q.ScanFolder().size(), 1);
  }
  QVERIFY(clock.TotalSlept() >= std::chrono::seconds(60));
  QStringList fails;
  for (int i = 1; i <= 6; ++i) fails << QStringLiteral("SetScanParameter#%1=164").arg(i);
  Quillet q(1, {.imageType = 1, .saveFormat = 1}, {{"FAKE_TRX9_FAIL", fails.join(',').toUtf8()}});
  q.Press();
  QCOMPARE(q.messages, QStringList({"Error Code : Warn up failed!!"}));
  QCOMPARE(q.fake->Calls("SetScanParameter"), 6);
  QVERIFY(q.ScanFolder().isEmpty());
}

void JobTest::heldByAnotherProgram_data() {
  QTest::addColumn<QByteArray>("fail");
  QTest::addColumn<QStringList>("messages");
  QTest::addColumn<int>("pages");  // of 3 sheets, written and delivered
  QTest::addColumn<bool>("waited");
  const QString held =
      "Another program is using the scanner, and it did not finish within 30 seconds.\n"
      "Close that program or wait until it has finished, then scan again.";
  QTest::newRow("feeder check before the dialog, then free")
      << QByteArray("GetADFStatus#1=150,GetADFStatus#2=150") << QStringList{} << 3 << true;
  QTest::newRow("scanner busy at the start of page 2, then free")
      << QByteArray("StartScan#2=162,StartScan#3=162,StartScan#4=162") << QStringList{} << 3 << true;
  QTest::newRow("start refused by the call guard, then free")
      << QByteArray("StartScan#2=150") << QStringList{} << 3 << true;
  QTest::newRow("a read refused, then free") << QByteArray("ReadScan#2=150") << QStringList{} << 3 << true;
  QStringList always;
  for (int i = 3; i < 300; ++i) always << QStringLiteral("GetADFStatus#%1=150").arg(i);
  QTest::newRow("held after page 1 for longer than the bound")
      << always.join(',').toUtf8() << QStringList{held} << 1 << true;
  QTest::newRow("feeder check before the dialog fails")
      << QByteArray("GetADFStatus#1=155") << QStringList{"Error Code155 : Scanner Connect Failed!!"} << 0
      << false;
}

// Another program holds the driver's call sequence or the scanner: the job waits on the
// platform clock, polling, with the progress window saying why, and goes on when it is free;
// past the bound it ends with a message and delivers the pages it has.
void JobTest::heldByAnotherProgram() {
  QFETCH(QByteArray, fail);
  QFETCH(QStringList, messages);
  QFETCH(int, pages);
  QFETCH(bool, waited);
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  Quillet q(3, {.imageType = 1, .saveFormat = 1, .func = 1}, {{"FAKE_TRX9_FAIL", fail}});
  QStringList labels;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (quillet::TStatusForm* w = quillet::TStatusForm::Current()) {
      const QString label = w->StatusLabel->text();
      if (!label.isEmpty() && (labels.isEmpty() || labels.last() != label)) labels << label;
    }
  });
  watch.start(0);
  q.Press();
  watch.stop();
  QCOMPARE(q.messages, messages);
  QCOMPARE(q.ScanFolder().size(), pages);
  QCOMPARE(q.launcher.launches.size(), pages > 0 ? 1 : 0);
  if (pages > 0) QCOMPARE(q.launcher.launches[0].arguments.size(), 2 * pages);
  if (fail.startsWith("StartScan#2")) {
    // A start the scanner refused is closed; one the call guard refused opened nothing of ours,
    // and our StopScan would close the other program's page.
    QStringList log = q.fake->Log();
    log.removeAll("GetScannerStatus");
    const qsizetype refused = log.indexOf("StartScan", log.indexOf("StartScan") + 1);
    QCOMPARE(log.value(refused + 1), QString(fail.contains("=150") ? "SetScanParameter" : "StopScan"));
  }
  const bool sawWaiting =
      labels.contains("Another program is using the scanner.\nWaiting for it to finish...");
  QCOMPARE(sawWaiting, waited);
  // Every wait is one poll interval; a held call is given up after the bound, not before.
  for (const auto& sleep : clock.Sleeps())
    QCOMPARE(sleep, std::chrono::nanoseconds(std::chrono::milliseconds(200)));
  if (!messages.isEmpty() && waited) {
    QVERIFY(clock.TotalSlept() >= std::chrono::seconds(30));
    QVERIFY(clock.TotalSlept() < std::chrono::milliseconds(30400));
  }
}

void JobTest::earlierPagesNeedConsent_data() {
  QTest::addColumn<bool>("answer");
  QTest::newRow("yes: replaced") << true;
  QTest::newRow("no: nothing scanned") << false;
}

// Page files of an earlier job of the same base: one question before the job, counting them.
void JobTest::earlierPagesNeedConsent() {
  QFETCH(bool, answer);
  Quillet q(2, {.imageType = 1, .saveFormat = 1, .func = 1});
  q.askAnswer = answer;
  const QStringList earlier = {"scan000001.tif", "scan000003.tif"};
  const QStringList others = {"scan.tif", "scan000000.tif", "scan12.tif", "xscan000001.tif",
                              "scan000001.jpg"};
  for (const QString& name : earlier + others) TestHome::WriteAll(q.Scans() + "/" + name, "earlier");
  q.Press();
  QCOMPARE(q.questions.size(), 1);
  QVERIFY2(q.questions[0].startsWith(
               "2 files of an earlier scan would be replaced by this scan:\nscanNNNNNN.tif in " + q.Scans()),
           qPrintable(q.questions[0]));
  QCOMPARE(q.messages, QStringList());
  for (const QString& name : others)
    QCOMPARE(TestHome::ReadAll(q.Scans() + "/" + name), QByteArray("earlier"));
  QCOMPARE(TestHome::ReadAll(q.Scans() + "/scan000003.tif"), QByteArray("earlier"));
  if (answer) {
    QCOMPARE(q.fake->Calls("StartScan"), 2);
    QVERIFY(imaging::ReadTiff((q.Scans() + "/scan000001.tif").toStdString()));
    QVERIFY(imaging::ReadTiff((q.Scans() + "/scan000002.tif").toStdString()));
    QCOMPARE(q.launcher.launches.size(), 1);
  } else {
    QCOMPARE(q.fake->Calls("StartScan"), 0);
    QCOMPARE(TestHome::ReadAll(q.Scans() + "/scan000001.tif"), QByteArray("earlier"));
    QVERIFY(!QFile::exists(q.Scans() + "/scan000002.tif"));
    QVERIFY(q.launcher.launches.isEmpty());
  }

  // The unattended answers: "replace=yes" says Yes; without it the question is a No.
  const QString answers = q.home.Path("answers");
  for (const QByteArray& line : {QByteArray("replace=yes\n"), QByteArray()}) {
    TestHome::WriteAll(answers, line + "messages=" + q.home.Path("log").toUtf8() + "\n");
    const quillet::UiPrompts p = quillet::UiPrompts::FromAnswers(answers, {});
    QCOMPARE(p.ask(nullptr, "Replace them?"), !line.isEmpty());
  }
  QCOMPARE(TestHome::ReadAll(q.home.Path("log")), QByteArray("Replace them?\nReplace them?\n"));
}

void JobTest::automaticNamesNeverCollide_data() {
  QTest::addColumn<int>("saveFormat");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("stem");
  QTest::addColumn<QStringList>("suffixes");  // of one job
  QTest::newRow("TIFF pages") << 1 << "Invoices"
                              << "Invoices" << QStringList{"-000001.tif", "-000002.tif"};
  QTest::newRow("PDF, a name that is a path") << 0 << "../Receipts/2026"
                                              << "_Receipts_2026" << QStringList{".pdf"};
}

// "Auto Name": no save dialog; the item's folder, its name, the date and a counter, so a
// second job of the item writes beside the first one's files.
void JobTest::automaticNamesNeverCollide() {
  QFETCH(int, saveFormat);
  QFETCH(QString, name);
  QFETCH(QString, stem);
  QFETCH(QStringList, suffixes);
  Quillet q(2, {.imageType = 1, .saveFormat = saveFormat, .autoName = 1, .name = name});
  q.saveAnswer.clear();  // a dialog would cancel the job
  const QString date = QDate::currentDate().toString("yyyy-MM-dd");
  QStringList expected;
  for (const QString counter : {"001", "002"}) {
    if (counter == "002") {
      q.fake->LoadPaper(2);
      q.Start();
    }
    q.Press();
    QCOMPARE(q.messages, QStringList());
    for (const QString& suffix : suffixes) expected << stem + "_" + date + "_" + counter + suffix;
    QCOMPARE(q.ScanFolder(), expected);
  }
  QCOMPARE(q.saveDialogs, 0);
  QCOMPARE(q.questions, QStringList());
  QCOMPARE(q.fake->Calls("StartScan"), 4);
}

// Text recognition in a language that is not installed: a message names its package before
// the feeder is asked or a name chosen, and nothing is scanned.
void JobTest::missingLanguageScansNothing() {
  Quillet q(2, {.imageType = 1, .saveFormat = 0, .keys = "OCR Languages=eng+qqq\r\n"});
  q.Press();
  QCOMPARE(q.messages.size(), 1);
  QVERIFY2(q.messages[0].startsWith("Text recognition cannot start: the text recognition language 'qqq' is "
                                    "not installed (Debian package tesseract-ocr-qqq)."),
           qPrintable(q.messages[0]));
  QCOMPARE(q.fake->Calls("GetADFStatus"), 0);
  QCOMPARE(q.fake->Calls("StartScan"), 0);
  QCOMPARE(q.saveDialogs, 0);
  QCOMPARE(q.ScanFolder(), QStringList());
  QVERIFY(q.launcher.launches.isEmpty());
}

// A page larger than the memory the process may have: the job says so and delivers nothing.
void JobTest::noMemoryForThePage() {
  Quillet q(1,
            {.imageType = 2, .size = 0, .resolution = 10, .saveFormat = 1, .func = 1});  // 1200 dpi colour A4
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  // 420 MB for the page; what the process holds plus 150 MB is all it may have.
  long pages = 0;
  QFile statm("/proc/self/statm");
  QVERIFY(statm.open(QIODevice::ReadOnly));
  pages = statm.readAll().split(' ').value(0).toLong();
  rlimit limit = old;
  limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (150u << 20);
  QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
  q.Press();
  setrlimit(RLIMIT_AS, &old);
  QCOMPARE(q.messages, QStringList({"Disk space is not enough for allocating memory."}));
  QCOMPARE(q.fake->Calls("StartScan"), 0);
  QVERIFY(q.ScanFolder().isEmpty());
}

// A folder that disappears: the user hears which file and why, the job stops, and nothing
// that does not exist is listed or sent.
void JobTest::pagesThatCannotBeWritten() {
  {
    Quillet q(3, {.imageType = 1, .saveFormat = 1, .func = 1});
    int reads = 0;
    q.fake->OnRead([&](int) {
      if (++reads == 2) QDir(q.Scans()).removeRecursively();
    });
    q.Press();
    const QString page1 = q.Scans() + "/scan000001.tif", page2 = q.Scans() + "/scan000002.tif";
    QCOMPARE(q.messages,
             QStringList({"Page 2 could not be saved:\n" + page2 + "\nNo such file or directory"}));
    QCOMPARE(q.fake->Calls("StartScan"), 2);
    QCOMPARE(q.launcher.launches.size(), 1);
    QCOMPARE(q.launcher.launches[0].arguments, QStringList({"--attach", page1}));
  }
  {
    Quillet q(2, {.imageType = 1, .saveFormat = 0, .func = 1});
    int reads = 0;
    q.fake->OnRead([&](int) {
      if (++reads == 2) QDir(q.Scans()).removeRecursively();
    });
    q.Press();
    QCOMPARE(q.messages, QStringList({"The PDF file could not be saved:\n" + q.Scans() +
                                      "/scan.pdf\nNo such file or directory"}));
    QCOMPARE(q.launcher.launches.size(), 1);
    QCOMPARE(q.launcher.launches[0].arguments, QStringList());  // no PDF to attach
  }
}

void JobTest::mailTakesThePagesOrThePdf_data() {
  QTest::addColumn<int>("saveFormat");
  QTest::addColumn<QStringList>("names");
  QTest::newRow("three G4 pages") << 1 << QStringList{"scan000001.tif", "scan000002.tif", "scan000003.tif"};
  QTest::newRow("PDF") << 0 << QStringList{"scan.pdf"};
}

void JobTest::mailTakesThePagesOrThePdf() {
  QFETCH(int, saveFormat);
  QFETCH(QStringList, names);
  Quillet q(3, {.imageType = 0, .saveFormat = saveFormat, .func = 1});
  q.Press();
  QStringList expected;
  for (const QString& name : names) expected << "--attach" << q.Scans() + "/" + name;
  QCOMPARE(q.launcher.launches.size(), 1);
  QCOMPARE(q.launcher.launches[0].program, QString("xdg-email"));
  QCOMPARE(q.launcher.launches[0].arguments, expected);
  QCOMPARE(q.ScanFolder(), names);  // the mail client gets them; they stay
  QVERIFY(q.Attached().isEmpty());
}

void JobTest::printerPrintsPageFilesOnly() {
  {
    // PDF on a printer item: nothing printed, the PDF stays.
    Quillet q(1, {.imageType = 0, .saveFormat = 0, .func = 2});
    QDir::setCurrent(q.Scans());
    q.Press();
    QCOMPARE(q.printDialogs, 0);
    QCOMPARE(q.ScanFolder(), QStringList({"tmp.tif"}));  // the PDF takes the printer's base name
  }
  {
    // The "Copy" item: G4 pages named after tmp.tif in the current folder, printed, removed.
    Quillet q(3, {.imageType = 0, .size = 0, .resolution = 2, .saveFormat = 1, .func = 2});
    QDir::setCurrent(q.Scans());
    q.Press();
    QCOMPARE(q.printDialogs, 1);
    QCOMPARE(q.Attached(), QStringList({"tmp.tif000001.tif", "tmp.tif000002.tif", "tmp.tif000003.tif"}));
    QCOMPARE(q.ScanFolder(), QStringList());
    const auto info = RunCommand({Tool("pdfinfo"), q.home.Path("printed.pdf").toStdString()});
    QVERIFY2(QString::fromStdString(info.out).contains(QRegularExpression("Pages:\\s+3\\n")),
             info.out.c_str());
  }
  {
    Quillet q(2, {.imageType = 0, .saveFormat = 1, .func = 2});
    q.printAnswer = false;
    QDir::setCurrent(q.Scans());
    q.Press();
    QCOMPARE(q.printDialogs, 1);
    QCOMPARE(q.ScanFolder(), QStringList({"tmp.tif000001.tif", "tmp.tif000002.tif"}));  // kept
  }
}

void JobTest::runApplicationOpensTheFirstFile_data() {
  QTest::addColumn<QString>("application");
  QTest::addColumn<int>("saveFormat");
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("first");
  QTest::newRow("a viewer in a folder with spaces") << "/opt/My Viewer/view" << 0 << "/opt/My Viewer/view"
                                                    << "scan.pdf";
  QTest::newRow("no application: the desktop's choice") << "" << 1 << "xdg-open"
                                                        << "scan000001.tif";
}

void JobTest::runApplicationOpensTheFirstFile() {
  QFETCH(QString, application);
  QFETCH(int, saveFormat);
  QFETCH(QString, program);
  QFETCH(QString, first);
  Quillet q(2, {.imageType = 1, .saveFormat = saveFormat, .func = 3, .apPath = application});
  q.Press();
  QCOMPARE(q.launcher.launches.size(), 1);
  QCOMPARE(q.launcher.launches[0].program, program);
  QCOMPARE(q.launcher.launches[0].arguments, QStringList({q.Scans() + "/" + first}));

  Quillet none(1, {.imageType = 1, .saveFormat = 1, .func = 3, .apPath = application},
               {{"FAKE_TRX9_FAIL", "ReadScan#1=157"}});
  none.Press();
  QVERIFY(none.launcher.launches.isEmpty());  // no page, no first file
}

// A colour page 2000 pixels wide in 1 MiB blocks: 174 lines a block, 348000 pixels for the
// module's set-up, one conversion per block (the last with what remains), all in place and
// before the lines reach the page. Grey and line art never reach the module.
void JobTest::colourModuleGetsEveryColourBlock() {
  QLibrary module(QUILLET_RECORDING_TINTEX);
  module.setLoadHints(QLibrary::PreventUnloadHint);
  QVERIFY(module.load());
  auto log = reinterpret_cast<const char* (*)()>(module.resolve("RecordingTintexLog"));
  auto reset = reinterpret_cast<void (*)()>(module.resolve("RecordingTintexReset"));
  reset();
  {
    Quillet q(1, {.imageType = 2, .size = 0, .resolution = 3, .saveFormat = 1},
              {{"FAKE_TRX9_MAX_AREA", "2400,4200"}});
    q.form->SetColourModuleCandidates({QUILLET_RECORDING_TINTEX});
    q.Press();
    QCOMPARE(q.messages, QStringList());
    ScanParameter p = q.fake->LastParameter();
    QCOMPARE(int(p.PixelNum), 2000);
    QCOMPARE(int(p.LineNum), 2921);
    QStringList expected = {"Initial 348000 8"};
    for (int i = 0; i < 16; ++i) expected << "Convert2 348000 in-place";
    expected << "Convert2 274000 in-place";  // 2921 - 16 x 174 = 137 lines
    QCOMPARE(QString::fromUtf8(log()).split('\n', Qt::SkipEmptyParts), expected);
    // Red and blue swapped by the module, as the page shows.
    const auto page = imaging::ReadTiff(q.job->FirstPageFile.toStdString());
    QVERIFY(page);
    const imaging::PageBitmap plain = ExpectedPage(1, p);
    QCOMPARE(int(page->Row(7)[3 * 5]), int(plain.Row(7)[3 * 5 + 2]));
    QCOMPARE(int(page->Row(7)[3 * 5 + 2]), int(plain.Row(7)[3 * 5]));
  }
  reset();
  for (int type : {0, 1}) {
    Quillet q(1, {.imageType = type, .saveFormat = 1});
    q.form->SetColourModuleCandidates({QUILLET_RECORDING_TINTEX});
    q.Press();
    QCOMPARE(q.ScanFolder().size(), 1);
  }
  QCOMPARE(QString::fromUtf8(log()), QString());
}

QTEST_MAIN(JobTest)
#include "quillet_job_tests.moc"
