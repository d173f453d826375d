// SPDX-License-Identifier: MIT
// The page processing steps, each on pages made to show what it must find, and the pipeline
// that runs them in page order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include "command.h"
#include "imaging/process.h"
#include "imaging/process_pipeline.h"
#include "temp_dir.h"

using imaging::PageBitmap;
using imaging::PageInfo;
using trx9::test::RunCommand;
namespace process = imaging::process;

namespace {

PageBitmap WhitePage(int width, int height, int bpp = 8, int res = 300) {
  PageBitmap page(width, height, bpp);
  page.xRes = page.yRes = res;
  std::fill(page.Data(), page.Data() + page.SizeBytes(), 255);
  return page;
}

void Fill(PageBitmap& page, int x0, int y0, int w, int h, imaging::Rgb c) {
  for (int y = std::max(0, y0); y < std::min(page.Height(), y0 + h); ++y)
    for (int x = std::max(0, x0); x < std::min(page.Width(), x0 + w); ++x) {
      uint8_t* p = page.Row(y) + x * (page.BitsPerPixel() / 8);
      if (page.IsColour()) {
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      } else {
        p[0] = c.g;
      }
    }
}

// The scanner's background below a short sheet: flat mid-grey with a little pattern.
void Background(PageBitmap& page, int fromRow) {
  const int spp = page.SamplesPerPixel();
  for (int y = fromRow; y < page.Height(); ++y)
    for (int x = 0; x < page.Width() * spp; ++x) page.Row(y)[x] = static_cast<uint8_t>(0xD0 + (x / spp) % 5);
}

// Text set by pango in DejaVu Sans, as a scanner would see a printed page; 8-bit grey.
PageBitmap RenderText(const std::string& text, int points, double rotate = 0, int margin = 120) {
  trx9::test::TempDir dir;
  const std::string png = dir.File("text.png"), pgm = dir.File("text.pgm");
  std::ostringstream angle;
  angle << rotate;
  auto r = RunCommand({"pango-view", "-q", "--font=DejaVu Sans " + std::to_string(points), "--dpi=300",
                       "--margin=" + std::to_string(margin), "--rotate=" + angle.str(), "--text", text, "-o",
                       png});
  EXPECT_EQ(r.status, 0) << r.out;
  r = RunCommand({"sh", "-c", "pngtopnm -mix -background white '" + png + "' | ppmtopgm > '" + pgm + "'"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string data = dir.Read("text.pgm");
  std::istringstream in(data);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  PageBitmap page(w, h, 8);
  page.xRes = page.yRes = 300;
  for (int y = 0; y < h; ++y) in.read(reinterpret_cast<char*>(page.Row(y)), w);
  return page;
}

// Pasted onto a page of `width` x `height` at (x, y).
PageBitmap OnPage(const PageBitmap& part, int width, int height, int x, int y, int bpp = 8) {
  PageBitmap page = WhitePage(width, height, bpp);
  for (int row = 0; row < part.Height() && y + row < height; ++row)
    for (int col = 0; col < part.Width() && x + col < width; ++col)
      Fill(page, x + col, y + row, 1, 1, {part.Row(row)[col], part.Row(row)[col], part.Row(row)[col]});
  return page;
}

// Lines of word-like bars, the lines falling by `degrees` to the right.
PageBitmap SkewedLines(double degrees) {
  PageBitmap page = WhitePage(1600, 1200);
  const double t = std::tan(degrees * std::numbers::pi / 180);
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x) {
      const double ly = y - (x - 800) * t;  // position across the lines
      const int line = static_cast<int>(std::floor((ly - 200) / 60));
      const double within = ly - 200 - line * 60;
      const bool word =
          line == 0 || ((x / 37) * 7 + line) % 5 != 0;  // gaps between words; the first line whole
      if (line >= 0 && line < 12 && within < 28 && word && x > 150 && x < 1450) page.Row(y)[x] = 20;
    }
  return page;
}

// The top edge of the first line, measured at two columns: its slope in degrees.
double TopEdgeDegrees(const PageBitmap& page, int x1, int x2) {
  auto top = [&](int x) {
    for (int y = 0; y < page.Height(); ++y) {
      int dark = 0;
      for (int dx = 0; dx < 30; ++dx) dark += page.Row(y)[x + dx] < 128;
      if (dark > 15) return y;
    }
    return -1;
  };
  return std::atan2(top(x2) - top(x1), x2 - x1) * 180 / std::numbers::pi;
}

TEST(Crop, TheBackgroundBandBelowAShortSheetIsCut) {
  const struct {
    const char* name;
    int bpp;
    int paperRows;  // rows of sheet; the rest is background
    int wantHeight;
  } cases[] = {
      {"grey, short sheet", 8, 700, 700},
      {"colour, short sheet", 24, 500, 500},
      {"grey, sheet as long as the window", 8, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageBitmap page = WhitePage(800, 1000, c.bpp);
    Fill(page, 100, 100, 300, 30, {0, 0, 0});
    Fill(page, 100, c.paperRows - 60, 300, 30, {0, 0, 0});  // print near the sheet's end stays
    Background(page, c.paperRows);
    EXPECT_EQ(process::FindSheet(page), (process::Box{0, 0, 800, c.wantHeight}));
    process::CropToSheet(page);
    EXPECT_EQ(page.Height(), c.wantHeight);
    EXPECT_EQ(page.xRes, 300);
  }
}

TEST(Crop, AWhiteMarginOrADarkPictureIsNotBackground) {
  // A blank foot of the sheet is paper, and so is a flat dark area inside the sheet's width.
  PageBitmap page = WhitePage(800, 1000);
  Fill(page, 100, 100, 300, 30, {0, 0, 0});
  Fill(page, 0, 400, 800, 100, {0xD0, 0xD0, 0xD0});
  EXPECT_EQ(process::FindSheet(page), (process::Box{0, 0, 800, 1000}));
  // A narrow sheet: background on both sides too.
  PageBitmap narrow = WhitePage(800, 1000);
  Fill(narrow, 200, 300, 200, 30, {0, 0, 0});
  Fill(narrow, 0, 0, 80, 1000, {0xD2, 0xD2, 0xD2});
  Fill(narrow, 720, 0, 80, 1000, {0xD2, 0xD2, 0xD2});
  Background(narrow, 900);
  EXPECT_EQ(process::FindSheet(narrow), (process::Box{80, 0, 640, 900}));
}

TEST(Deskew, TheAngleIsFoundAndTurnedBack) {
  for (const double degrees : {3.0, -2.0, 5.5, 0.0}) {
    SCOPED_TRACE(degrees);
    PageBitmap page = SkewedLines(degrees);
    EXPECT_NEAR(process::FindSkewDegrees(page), degrees, 0.05);
    double found = 0;
    EXPECT_EQ(process::Deskew(page, process::kDeskewThresholdDegrees, &found), degrees != 0.0);
    // Measured on the edge of the print, not with the search that turned it.
    EXPECT_NEAR(TopEdgeDegrees(page, 300, 1250), 0, 0.15);
  }
}

TEST(Deskew, ASmallSkewOrAnEmptyPageIsLeftAlone) {
  PageBitmap slight = SkewedLines(0.1);
  const PageBitmap before = slight;
  EXPECT_FALSE(process::Deskew(slight));
  EXPECT_TRUE(std::equal(before.Data(), before.Data() + before.SizeBytes(), slight.Data()));
  EXPECT_EQ(process::FindSkewDegrees(WhitePage(600, 800)), 0.0);
}

TEST(Deskew, RealTextTurnedByThreeDegrees) {
  const std::string text =
      "Invoice number 4711 dated the first of March\nPlease pay within thirty days\n"
      "Thank you for your order and kind regards";
  PageBitmap page = RenderText(text, 12, -3.0);  // pango turns clockwise: lines fall to the right
  EXPECT_NEAR(process::FindSkewDegrees(page), 3.0, 0.2);
  process::Deskew(page);
  EXPECT_LT(std::abs(process::FindSkewDegrees(page)), 0.2);
}

TEST(Blank, DustAndNoiseAreBlankAShortLineIsNot) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 12);
  PageBitmap noisy = WhitePage(2480, 3508);
  for (int y = 0; y < noisy.Height(); ++y)
    for (int x = 0; x < noisy.Width(); ++x)
      noisy.Row(y)[x] = static_cast<uint8_t>(std::clamp(235 + noise(random), 0.0, 255.0));
  for (int speck = 0; speck < 60; ++speck) Fill(noisy, 100 + speck * 37, 200 + speck * 53, 3, 3, {0, 0, 0});
  Background(noisy, 3400);  // the band below a sheet a little short
  EXPECT_LT(process::InkAreaMm2(noisy), 1.0);
  EXPECT_TRUE(process::IsBlank(noisy));

  const PageBitmap word = OnPage(RenderText("Signed.", 12), 2480, 3508, 900, 1600);
  EXPECT_FALSE(process::IsBlank(word));
  EXPECT_FALSE(process::IsBlank(word, 100));
  PageBitmap emptyLineArt(1000, 1000, 1, {{255, 255, 255}, {0, 0, 0}});
  emptyLineArt.xRes = emptyLineArt.yRes = 300;
  EXPECT_TRUE(process::IsBlank(emptyLineArt));
  // The sensitivity moves the threshold: a dot of about 3 mm² is ink at 10, blank at 50.
  PageBitmap dot = WhitePage(1000, 1000);
  Fill(dot, 500, 500, 20, 20, {0, 0, 0});
  EXPECT_FALSE(process::IsBlank(dot, 10));
  EXPECT_TRUE(process::IsBlank(dot, 50));
}

TEST(Colour, APageWithoutColourBecomesGrey) {
  // Black print whose red channel lags a row (a sensor's colour fringes), and a stamp.
  PageBitmap print = WhitePage(2480, 1200, 24);
  for (int line = 0; line < 10; ++line)
    for (int word = 0; word < 20; ++word) Fill(print, 150 + word * 110, 100 + line * 100, 80, 30, {0, 0, 0});
  for (int y = print.Height() - 1; y > 0; --y)
    for (int x = 0; x < print.Width(); ++x) print.Row(y)[3 * x] = print.Row(y - 1)[3 * x];
  PageBitmap stamped = print;
  Fill(stamped, 1800, 900, 150, 150, {200, 30, 40});  // 12.7 mm square, red
  PageBitmap faint = print;
  Fill(faint, 1800, 900, 40, 40, {200, 30, 40});  // 3.4 mm: too small to count

  EXPECT_FALSE(process::HasColour(print));
  EXPECT_FALSE(process::HasColour(faint));
  EXPECT_TRUE(process::HasColour(stamped));
  EXPECT_TRUE(process::GreyIfNoColour(print));
  EXPECT_EQ(print.BitsPerPixel(), 8);
  EXPECT_EQ(print.Row(110)[200], 0);
  EXPECT_EQ(print.Row(50)[50], 255);
  EXPECT_FALSE(process::GreyIfNoColour(stamped));
  EXPECT_EQ(stamped.BitsPerPixel(), 24);
}

TEST(Ocr, WordsAreFoundInOrderWithTheirBoxes) {
  std::string error;
  auto recogniser = process::Recogniser::Create("eng", error);
  ASSERT_TRUE(recogniser) << error;
  const PageBitmap page = RenderText("The quick brown fox jumps\nover the lazy dog", 12, 0, 200);
  const auto words = recogniser->Recognise(page);
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"The", "quick", "brown", "fox", "jumps", "over", "the", "lazy",
                                             "dog"}));
  ASSERT_EQ(words.size(), 9u);
  // The first word starts at the margin; the second line lies below the first.
  EXPECT_NEAR(words[0].x, 200, 6);
  EXPECT_NEAR(words[0].y, 200, 12);
  EXPECT_GT(words[5].y, words[0].y + words[0].height);
  EXPECT_GT(words[1].x, words[0].x + words[0].width);
  // Line art goes through the same way.
  PageBitmap lineArt(page.Width(), page.Height(), 1, {{255, 255, 255}, {0, 0, 0}});
  lineArt.xRes = lineArt.yRes = 300;
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x)
      if (page.Row(y)[x] < 128) lineArt.Row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  EXPECT_EQ(recogniser->Recognise(lineArt).size(), 9u);
}

TEST(Ocr, AMissingOrBadLanguageIsAClearMessage) {
  const struct {
    const char* languages;
    const char* says;
  } cases[] = {
      {"eng+xyz", "'xyz' is not installed (Debian package tesseract-ocr-xyz)"},
      {"chi_sim", "tesseract-ocr-chi-sim"},
      {"../eng", "is not a text recognition language"},
      {"eng+", "is not a text recognition language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages);
    std::string error;
    EXPECT_EQ(process::Recogniser::Create(c.languages, error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_EQ(process::CheckLanguages("eng"), "");
}

TEST(Steps, RunInOrderAndOnlyWhenAsked) {
  PageBitmap page = WhitePage(800, 1000, 24);
  Fill(page, 100, 100, 300, 30, {0, 0, 0});
  Background(page, 700);
  PageInfo info;
  PageBitmap untouched = page;
  EXPECT_TRUE(process::RunSteps({}, untouched, info, nullptr));
  EXPECT_EQ(untouched.Height(), 1000);
  EXPECT_EQ(untouched.BitsPerPixel(), 24);
  process::Steps steps;
  steps.crop = steps.autoColour = steps.dropBlank = true;
  EXPECT_TRUE(process::RunSteps(steps, page, info, nullptr));
  EXPECT_EQ(page.Height(), 700);
  EXPECT_EQ(page.BitsPerPixel(), 8);
  // Crop first: the background band alone would be ink for the blank test's edge.
  PageBitmap blank = WhitePage(800, 1000);
  Background(blank, 600);
  EXPECT_FALSE(process::RunSteps(steps, blank, info, nullptr));
}

// Pages named by their width; a sink that writes slowly, so the workers run ahead.
TEST(Pipeline, PagesAreWrittenInOrderBlankOnesDropped) {
  process::Steps steps;
  steps.dropBlank = true;
  std::vector<int> widths, numbers;
  std::atomic<int> peak{0};
  process::PagePipeline pipeline(
      steps,
      [&](PageBitmap& page, PageInfo&, int number) {
        widths.push_back(page.Width());
        numbers.push_back(number);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
      },
      3);
  ASSERT_TRUE(pipeline.Ready());
  // Two blank sheets among five.
  for (int i = 0; i < 5; ++i) {
    PageBitmap page = WhitePage(600 + i, 800);
    if (i != 1 && i != 3) Fill(page, 100, 100, 300, 30, {0, 0, 0});
    EXPECT_TRUE(pipeline.Push(std::move(page), {}));
  }
  EXPECT_TRUE(pipeline.Finish());
  EXPECT_EQ(widths, (std::vector<int>{600, 602, 604}));
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pipeline.Written(), 3);
  EXPECT_EQ(pipeline.Dropped(), 2);
}

TEST(Pipeline, PagesRecognisedSideBySideKeepTheirOwnWords) {
  process::Steps steps;
  steps.ocrLanguages = "eng";
  const std::vector<std::string> texts = {"First page of the letter", "Second sheet here", "Third and last"};
  std::vector<std::string> seen;
  process::PagePipeline pipeline(
      steps,
      [&](PageBitmap&, PageInfo& info, int) {
        std::string line;
        for (const auto& w : info.words) line += (line.empty() ? "" : " ") + w.text;
        seen.push_back(line);
        return true;
      },
      3);
  ASSERT_TRUE(pipeline.Ready()) << pipeline.Error();
  EXPECT_EQ(pipeline.Workers(), 3);
  for (const auto& text : texts) EXPECT_TRUE(pipeline.Push(RenderText(text, 14), {}));
  EXPECT_TRUE(pipeline.Finish());
  EXPECT_EQ(seen, texts);
}

TEST(Pipeline, AFailedWriteStopsTheJob) {
  int calls = 0;
  process::PagePipeline pipeline({}, [&](PageBitmap&, PageInfo&, int) { return ++calls < 2; });
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = !pipeline.Push(WhitePage(100, 100), {});
  EXPECT_FALSE(pipeline.Finish());
  EXPECT_TRUE(refused);
  EXPECT_EQ(pipeline.Written(), 1);
  EXPECT_EQ(calls, 2);
}

TEST(Pipeline, AMissingLanguageShowsBeforeAnyPage) {
  process::Steps steps;
  steps.ocrLanguages = "eng+xyz";
  process::PagePipeline pipeline(steps, [](PageBitmap&, PageInfo&, int) { return true; });
  EXPECT_FALSE(pipeline.Ready());
  EXPECT_NE(pipeline.Error().find("tesseract-ocr-xyz"), std::string::npos);
  EXPECT_FALSE(pipeline.Push(WhitePage(100, 100), {}));
}

}  // namespace
