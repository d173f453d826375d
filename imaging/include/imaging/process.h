// SPDX-License-Identifier: MIT
// Page processing between the driver and the writer: each step on its own, and the steps of
// a job run in a fixed order (crop, deskew, blank test, colour test, text recognition). Every
// step is off unless the job asks for it. The free functions are pure and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/page_writer.h"

namespace imaging::process {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

// Crop: the part of the page that is the sheet. Where the sheet is shorter (or narrower) than
// the scan window the scanner shows its background, a flat band darker than the paper; the box
// leaves it out. The whole page when no band shows.
Box FindSheet(const PageBitmap& page);
PageBitmap Cropped(const PageBitmap& page, const Box& box);
bool CropToSheet(PageBitmap& page);  // true when something was cut

// Deskew: the angle of the text lines in degrees, positive when they fall to the right (y grows
// with x), searched within ±kMaxSkewDegrees; 0 for a page with too little ink to tell.
inline constexpr double kMaxSkewDegrees = 6.0;
inline constexpr double kDeskewThresholdDegrees = 0.2;
double FindSkewDegrees(const PageBitmap& page);
// The page turned so that lines at `degrees` come out level; same size, the corners that come
// in are white.
PageBitmap Unskewed(const PageBitmap& page, double degrees);
// Straightens the page when its skew exceeds the threshold; the angle found in `found`.
bool Deskew(PageBitmap& page, double thresholdDegrees = kDeskewThresholdDegrees, double* found = nullptr);

// Blank test: the area that ink covers, in square millimetres, specks of dust and sensor noise
// left out (ink is counted in cells of about 1/75 inch, a cell with no inked neighbour is a
// speck). A page is blank when that area is below the sensitivity's threshold.
inline constexpr int kDefaultBlankSensitivity = 50;  // 1 (only empty pages) to 100
double InkAreaMm2(const PageBitmap& page);
double BlankThresholdMm2(int sensitivity);  // sensitivity / 10 mm²: a short word holds about 12
bool IsBlank(const PageBitmap& page, int sensitivity = kDefaultBlankSensitivity);

// Colour test: whether a colour page holds colour (an area of clearly coloured cells, so the
// colour fringes of black print are no colour). A page with none is written in grey: grey
// keeps pictures and faint pencil, where bilevel would lose them.
bool HasColour(const PageBitmap& page);
PageBitmap ToGrey(const PageBitmap& page);  // 24 → 8, 48 → 16 bits
bool GreyIfNoColour(PageBitmap& page);      // true when the page became grey

// Text recognition with Tesseract. One recogniser per thread: thread-bound. Recognise keeps
// Tesseract's OpenMP regions to the calling thread (pages are recognised side by side instead).
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Words with their boxes in the page's pixels, in reading order; a word's box reaches from
  // its line's top to its line's bottom, so the words of a line share a baseline.
  virtual std::vector<RecognisedWord> Recognise(const PageBitmap& page) = 0;
  // `languages` is "eng" or "eng+deu"...; null with the reason in `error` (a language that is
  // not installed names the Debian package that brings it).
  static std::unique_ptr<Recogniser> Create(const std::string& languages, std::string& error);
};
// Checks the language list without loading a model: empty when every language is installed.
std::string CheckLanguages(const std::string& languages);

struct Steps {
  bool crop = false;
  bool deskew = false;
  bool dropBlank = false;
  int blankSensitivity = kDefaultBlankSensitivity;
  bool autoColour = false;
  std::string ocrLanguages;  // empty: no recognition
  bool Any() const { return crop || deskew || dropBlank || autoColour || !ocrLanguages.empty(); }
};

// The steps on one page, in their order; false when the page is blank and is to be dropped.
// `recogniser` is needed when the steps include recognition.
bool RunSteps(const Steps& steps, PageBitmap& page, PageInfo& info, Recogniser* recogniser);

}  // namespace imaging::process
