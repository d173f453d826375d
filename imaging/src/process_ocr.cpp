// SPDX-License-Identifier: MIT
// Text recognition through libtesseract: the page's words with their boxes, for the PDF's
// invisible text layer.
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imaging/process.h"
#include "platform/files.h"
#include "process_grey.h"

namespace imaging::process {
namespace {

std::string DataDir() {
  // Tesseract's own rule: TESSDATA_PREFIX names the folder, else the one it was built with.
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> Split(const std::string& languages) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t plus = languages.find('+', start);
    out.push_back(languages.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) return out;
    start = plus + 1;
  }
}

std::string PackageOf(std::string language) {
  for (char& c : language)
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "tesseract-ocr-" + language;
}

class TesseractRecogniser : public Recogniser {
 public:
  bool Init(const std::string& languages, std::string& error) {
    if (api_.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      error = "text recognition could not load the languages " + languages;
      return false;
    }
    return true;
  }
  ~TesseractRecogniser() override { api_.End(); }

  std::vector<RecognisedWord> Recognise(const PageBitmap& page) override {
    std::vector<RecognisedWord> words;
    if (page.Empty()) return words;
    // Pages are recognised side by side, one per core: Tesseract's own OpenMP threads would
    // compete with them (and spin while they wait), so its parallel regions run on this
    // thread alone. libgomp keeps the setting per thread.
    omp_set_max_active_levels(0);
    // Tesseract reads grey: a colour page given as it is would be held four bytes a pixel
    // while it works (35 MB at A4 300 dpi, per worker), so it gets the grey copy.
    PageBitmap grey;
    const PageBitmap* image = &page;
    if (page.BitsPerPixel() != 8) {
      grey = PageBitmap(page.Width(), page.Height(), 8);
      for (int y = 0; y < page.Height(); ++y) GreyRow(page, y, grey.Row(y));
      image = &grey;
    }
    api_.SetImage(image->Data(), image->Width(), image->Height(), image->BitsPerPixel() / 8,
                  image->BytesPerLine());
    api_.SetSourceResolution(page.yRes > 0 ? page.yRes : 300);
    if (api_.Recognize(nullptr) != 0) return words;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (!it) return words;
    int lineTop = 0, lineBottom = 0;
    do {
      int left = 0, top = 0, right = 0, bottom = 0;
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) &&
          !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &lineTop, &right, &lineBottom))
        lineTop = lineBottom = 0;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text || !text[0] || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      // The line's top and bottom: a text layer then sets the words of a line on one baseline
      // in one size ("or a" would otherwise sit lower and smaller than "letter").
      if (lineBottom > lineTop) top = std::min(top, lineTop), bottom = std::max(bottom, lineBottom);
      words.push_back({text.get(), left, top, right - left, bottom - top});
    } while (it->Next(tesseract::RIL_WORD));
    api_.Clear();
    return words;
  }

 private:
  tesseract::TessBaseAPI api_;
};

}  // namespace

std::string CheckLanguages(const std::string& languages) {
  if (languages.empty()) return "no text recognition language given";
  const std::string dir = DataDir();
  for (const std::string& language : Split(languages)) {
    // Names only: a language is a file name in the data folder, never a path.
    const bool plain =
        !language.empty() && language.size() <= 32 &&
        language.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
            std::string::npos;
    if (!plain)
      return "'" + language + "' is not a text recognition language (eng, deu, fra...; joined by +)";
    if (!platform::files::FileExists(dir + "/" + language + ".traineddata"))
      return "the text recognition language '" + language + "' is not installed (Debian package " +
             PackageOf(language) + ")";
  }
  return {};
}

std::unique_ptr<Recogniser> Recogniser::Create(const std::string& languages, std::string& error) {
  error = CheckLanguages(languages);
  if (!error.empty()) return nullptr;
  auto recogniser = std::make_unique<TesseractRecogniser>();
  if (!recogniser->Init(languages, error)) return nullptr;
  return recogniser;
}

}  // namespace imaging::process
