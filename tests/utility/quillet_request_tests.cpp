// SPDX-License-Identifier: MIT
// The arithmetic of a page request: areas in hundredths and 300ths of an inch, centring,
// alignment, the tone table, page file names.
#include <QtTest>
#include <cfloat>

#include "job/scan_request.h"

using quillet::ScanRequest;

// Checks the arithmetic that turns a ScanRequest into page geometry, a tone table and file names.
// The page-area test keeps the order the code needs: SetPageArea fills the request in hundredths
// of an inch, then ComputeGeometry turns that into 300ths, aligned pixels and lines. The other
// tests call free functions on values built in place, so no test depends on another.
class RequestTest : public QObject {
  Q_OBJECT
 private slots:
  void hundredthsAsTheJobAlwaysComputedThem();
  void pageAreas_data();
  void pageAreas();
  void toneTable();
  void alignmentByMode();
  void fileNames();
};

void RequestTest::hundredthsAsTheJobAlwaysComputedThem() {
  // The product is cut, not rounded, so some results fall one short of three times the value: 582
  // gives 1745, not 1746, while 225 gives exactly 675.
  const int cases[][2] = {{827, 2480}, {1169, 3506}, {582, 1745}, {225, 675}, {400, 1200},
                          {850, 2550}, {1100, 3300}, {0, 0},      {800, 2400}};
  for (const auto& [v, expected] : cases) QCOMPARE(quillet::HundredthsTo300ths(v), expected);
#if LDBL_MANT_DIG == 64
  // The processor's own extended arithmetic agrees on every value a field can hold.
  for (int v = 0; v <= 65535; ++v) {
    const long double product = static_cast<long double>(v) * 0.01L * 300.0L;
    if (quillet::HundredthsTo300ths(v) != static_cast<int>(product)) QFAIL(qPrintable(QString::number(v)));
  }
#endif
}

void RequestTest::pageAreas_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("maxWidth");  // 1/300 inch
  QTest::addColumn<int>("alignment");
  QTest::addColumn<int>("resolution");
  QTest::addColumn<QList<int>>("hundredths");  // Left, Width, Length after SetPageArea
  QTest::addColumn<QList<int>>("parameter");   // Left, Width, PixelNum, LineNum sent
  // 2550 is 850 hundredths, so Left is (850 - 400) / 2 = 225; in 300ths that is 675, cut to 672 by
  // alignment 8, and the Left sent is 8 less.
  QTest::newRow("business card on 8.5 in, alignment 8")
      << 4 << 2550 << 8 << 300 << QList<int>{225, 400, 250} << QList<int>{672 - 8, 1200, 1200, 750};
  QTest::newRow("business card, alignment 1")
      << 4 << 2550 << 1 << 300 << QList<int>{225, 400, 250} << QList<int>{675 - 8, 1200, 1200, 750};
  // At 200 dpi a width of 2480 gives 1653 pixels, cut to 206 x 8 = 1648; the 2337 lines are not
  // aligned.
  QTest::newRow("A4 on 8.5 in at 200 dpi, alignment 8")
      << 0 << 2550 << 8 << 200 << QList<int>{11, 827, 1169} << QList<int>{32 - 8, 2480, 1648, 2337};
  // The width is cut from 827 to 600, which leaves Left at 0, and the Left sent stays 0 instead of
  // becoming -8.
  QTest::newRow("A4 on a 6 in feeder: clipped")
      << 0 << 1800 << 1 << 100 << QList<int>{0, 600, 1169} << QList<int>{0, 1800, 600, 1168};
  // Alignment 0 means no rounding: 2478 / 2 keeps the odd 1239.
  QTest::newRow("A5 landscape") << 5 << 2550 << 0 << 150 << QList<int>{12, 826, 582}
                                << QList<int>{36 - 8, 2478, 1239, 872};
}

void RequestTest::pageAreas() {
  QFETCH(int, size);
  QFETCH(int, maxWidth);
  QFETCH(int, alignment);
  QFETCH(int, resolution);
  QFETCH(QList<int>, hundredths);
  QFETCH(QList<int>, parameter);
  ScanRequest r;
  quillet::SetPageArea(r, size, uint16_t(maxWidth), 4200);
  QCOMPARE((QList<int>{r.Left, r.Width, r.Length}), hundredths);
  QVERIFY(!quillet::AreaTooSmall(r));
  r.Resolution = uint16_t(resolution);
  r.Mode = 0;
  const quillet::PageGeometry g = quillet::ComputeGeometry(r, alignment);
  QCOMPARE((QList<int>{g.parameter.Left, g.parameter.Width, g.parameter.PixelNum, g.parameter.LineNum}),
           parameter);
  QCOMPARE(int(g.parameter.Top), 0);
}

// Contrast 0 and brightness 0: i x 255 / 250 (255 from 250 on), then the square-root curve.
void RequestTest::toneTable() {
  ScanRequest r;
  const auto flat = quillet::BuildGammaTable(r);
  QCOMPARE(int(r.Gamma), 200);
  auto curve = [](int i) { return int(std::sqrt(std::min(i * 255 / 250, 255) / 255.0) * 255.0 + 0.5); };
  for (int i = 0; i < 256; ++i) QCOMPARE(int(flat[i]), curve(i));
  // 64 x 255 / 250 is cut to 65, which the root curve lifts to 129.
  QCOMPARE(int(flat[64]), 129);
  QCOMPARE(int(flat[250]), 255);
  r.Brightness = 100;  // brighter, held at 255
  const auto bright = quillet::BuildGammaTable(r);
  QCOMPARE(int(bright[0]), int(std::sqrt(100 / 255.0) * 255.0 + 0.5));
  QCOMPARE(int(bright[200]), 255);
  r.Brightness = 0;
  r.Contrast = -127;  // flattened towards the middle
  const auto dull = quillet::BuildGammaTable(r);
  // Inputs pulled close to mid-scale come out of the root curve near 180, so a band is checked
  // instead of exact values.
  QVERIFY(dull[0] > 170 && dull[255] < 190);
}

void RequestTest::alignmentByMode() {
  quillet::AbilityExRecord caps{};
  caps[0x6c] = 8;
  caps[0x6d] = 2;
  caps[0x6e] = 4;
  ScanRequest r;
  r.Mode = 0;
  QCOMPARE(quillet::PixelAlignment(caps, r), 8);
  caps[0x6f] = 16;
  // A 0x6f of 16 replaces the 8 of 0x6c in mode 0; it stays set below, where modes 2 and 3 still
  // take 0x6d and 0x6e.
  QCOMPARE(quillet::PixelAlignment(caps, r), 16);
  r.Mode = 2;
  QCOMPARE(quillet::PixelAlignment(caps, r), 2);
  r.Mode = 3;
  QCOMPARE(quillet::PixelAlignment(caps, r), 4);
}

void RequestTest::fileNames() {
  QCOMPARE(quillet::PageFileName("/out/scan", 12, ".jpg"), QString("/out/scan000012.jpg"));
  // The number follows the whole base name, extension included; it is padded to six digits but a
  // longer one is not cut.
  QCOMPARE(quillet::PageFileName("tmp.tif", 1, ".tif"), QString("tmp.tif000001.tif"));
  QCOMPARE(quillet::PadNumber(999999), QString("999999"));
  QCOMPARE(quillet::PadNumber(1234567), QString("1234567"));
}

QTEST_MAIN(RequestTest)
#include "quillet_request_tests.moc"
