// SPDX-License-Identifier: MIT
#include "imaging/pdf_file.h"

#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "imaging/jpeg_file.h"
#include "platform/output_file.h"
#include "writers.h"

namespace imaging {
namespace detail {
namespace {

namespace files = platform::files;

// Objects with fixed numbers, written at the end; the others are numbered as they come.
constexpr int kCatalog = 1, kPageTree = 2, kInfo = 3, kMetadata = 4, kFirstFree = 5;

// At most three decimals, without trailing zeros or a bare point: 595.200 becomes "595.2" and
// 612.000 becomes "612". The point stops the zero loop, so 100.000 keeps its own zeros.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The generation is 0 throughout, matching the header that Begin writes.
std::string Ref(int object) {
  return std::to_string(object) + " 0 R";
}

// UTF-8 to code points; a broken sequence becomes U+FFFD.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the number of bytes that follow: 110 means 1, 1110 means
    // 2, 11110 means 3. A stray continuation byte such as 0x80 matches none and gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    // The last byte of the sequence must still lie inside the text; this guards the reads in the
    // loop below.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (n & 0xC0) == 0x80;
      cp = (cp << 6) | (n & 0x3F);
    }
    // Surrogates and values above U+10FFFF count as broken too. Only one byte is skipped, so a
    // good character after a broken lead byte survives: E2 41 gives U+FFFD and then "A".
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// A PDF text string: literal when plain ASCII, else UTF-16BE with its byte order mark.
std::string TextString(std::string_view utf8) {
  const std::u32string cps = CodePoints(utf8);
  // An empty text passes this test and becomes "()". A control character, even a line feed, sends
  // the whole text to the hex form.
  if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c >= 0x20 && c < 0x7F; })) {
    std::string s = "(";
    for (char32_t c : cps) {
      if (c == '(' || c == ')' || c == '\\') s += '\\';
      s += static_cast<char>(c);
    }
    return s + ")";
  }
  std::string s = "<FEFF";
  char hex[8];
  auto unit = [&](unsigned u) {
    std::snprintf(hex, sizeof hex, "%04X", u);
    s += hex;
  };
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      // Beyond U+FFFF a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  return s + ">";
}

std::string XmlText(std::string_view text) {
  std::string s;
  for (char c : text) {
    switch (c) {
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '&':
        s += "&amp;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        // XML 1.0 forbids most characters below 0x20, so these are dropped, and carriage returns
        // with them. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') s += c;
    }
  }
  return s;
}

// "D:20261219163642+01'00'" and "2026-12-19T16:36:42+01:00".
std::string DateText(const PageInfo& info, bool xmp) {
  const CivilTime c = CivilTimeOf(info.creationTime, info.utcOffsetMinutes);
  char text[48];
  if (xmp)
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
  else
    std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
  std::string s = text;
  const int offset = info.utcOffsetMinutes;
  if (offset == 0) return s + "Z";
  // The sign is written on its own and the digits come from the absolute value, since / and %
  // would otherwise both turn negative: -330 minutes gives -05'30' or -05:30.
  std::snprintf(text, sizeof text, xmp ? "%c%02d:%02d" : "%c%02d'%02d'", offset < 0 ? '-' : '+',
                std::abs(offset) / 60, std::abs(offset) % 60);
  return s + text;
}

// FNV-1a, wrapping at 64 bits. The start value is a parameter so that WriteTrailer can draw two
// different halves from one seed.
uint64_t Fnv(std::string_view bytes, uint64_t h) {
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

// A word for the text layer in the font's WinAnsi coding: Latin-1 as it is, the rest '?'.
std::string WinAnsiLiteral(std::string_view utf8) {
  std::string s = "(";
  char octal[8];
  for (char32_t c : CodePoints(utf8)) {
    // 0x7F to 0x9F and everything above Latin-1, the euro sign for one, become '?'. Each code
    // point still gives one glyph, so the count agrees with what HelveticaEms measures.
    const unsigned b = c < 0x100 && (c >= 0x20 && (c < 0x7F || c >= 0xA0)) ? static_cast<unsigned>(c) : '?';
    if (b == '(' || b == ')' || b == '\\') {
      s += '\\';
      s += static_cast<char>(b);
    } else if (b >= 0x80) {
      // Octal keeps the content stream in ASCII: U+00E9 is written as \351.
      std::snprintf(octal, sizeof octal, "\\%03o", b);
      s += octal;
    } else {
      s += static_cast<char>(b);
    }
  }
  return s + ")";
}

// "scan" for ".../scan.pdf".
std::string TitleFromPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last suffix goes, and a leading dot stays: "scan.2.pdf" becomes "scan.2", while
  // ".pdf" is left alone.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// Helvetica's advance widths (thousandths of an em) for ASCII 32 to 126; others count as 556.
constexpr uint16_t kHelveticaWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 222, 333, 333, 389, 584, 278, 333,  278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667,
    611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667,  611, 722, 667, 944, 667,
    667, 611, 278, 278, 278, 469, 556, 222, 556, 556, 500, 556, 556, 278,  556, 556, 222, 222, 500,
    222, 833, 556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500,  500, 334, 260, 334, 584};

// The word's width in Helvetica, in ems.
double HelveticaEms(const std::u32string& text) {
  double total = 0;
  // "Hi" is 722 + 222 = 944, so 0.944 em. The fallback of 556 is also the width of '?', which
  // WinAnsiLiteral writes for characters it cannot code.
  for (char32_t c : text) total += c >= 32 && c <= 126 ? kHelveticaWidths[c - 32] : 556;
  return total / 1000.0;
}

// The page as one zlib stream for /FlateDecode: line art with 0 black as DeviceGray wants it;
// grey and colour rows each behind a PNG "Sub" filter byte (/Predictor 15), which takes the
// difference to the pixel on the left as TIFF's horizontal predictor does.
Status EncodeFlate(const PageBitmap& page, std::vector<uint8_t>& out, const RowProgress& progress) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return Status::Failed("not enough memory for Deflate");
  const size_t rowBytes = static_cast<size_t>(page.PixelBytesPerLine());
  const size_t pixelBytes = static_cast<size_t>(page.BitsPerPixel() / 8);
  const bool filter = !page.IsLineArt();
  const bool invert = page.IsLineArt() && page.OneIsBlack();
  // Filtered rows need one more byte in front for the filter type.
  std::vector<uint8_t> row(rowBytes + (filter ? 1 : 0));
  std::vector<uint8_t> chunk(1 << 16);
  out.clear();
  bool ok = true, cancelled = false;
  // Runs one step past the last row. That extra step brings no new input and only drains the
  // compressor with Z_FINISH.
  for (int y = 0; ok && y <= page.Height(); ++y) {
    const bool last = y == page.Height();
    if (!last) {
      const uint8_t* src = page.Row(y);
      uint8_t* dst = row.data();
      if (filter) {
        *dst++ = 1;  // Sub
        // The subtraction wraps modulo 256, as PNG requires: 10 after 12 is stored as 254. The
        // first pixel has no left neighbour and is stored as it is.
        for (size_t i = 0; i < rowBytes; ++i)
          dst[i] = static_cast<uint8_t>(src[i] - (i >= pixelBytes ? src[i - pixelBytes] : 0));
      } else {
        for (size_t i = 0; i < rowBytes; ++i) dst[i] = invert ? static_cast<uint8_t>(~src[i]) : src[i];
      }
      z.next_in = row.data();
      z.avail_in = static_cast<uInt>(row.size());
    }
    int rc = Z_OK;
    // A full chunk may mean that more output is waiting, so deflate is called again until it
    // leaves room; in the closing step only Z_STREAM_END ends the loop.
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure here: zlib returns it when a repeated call finds nothing left to
      // do, as after output that filled the chunk exactly.
      ok = rc != Z_STREAM_ERROR;
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (ok && (last ? rc != Z_STREAM_END : z.avail_out == 0));
    if (!last && progress && !progress(y + 1, page.Height())) {
      cancelled = true;
      break;
    }
  }
  // Success, error and cancelling all pass through here, so zlib's state is freed each time.
  deflateEnd(&z);
  if (cancelled) return Status::Failed("cancelled");
  return ok ? Status::Ok() : Status::Failed("the page could not be compressed");
}

// Writes the document object by object as the pages come. Thread-bound.
class StreamingPdf final : public PageWriter {
 public:
  explicit StreamingPdf(const PageWriterOptions& options) : options_(options) {}

  Status Open(const std::string& path) override {
    int error = 0;
    file_ = files::PendingFile::Create(path, error);
    if (!file_) return Status::Failed(files::ErrorText(error));
    path_ = path;
    // Numbers 0 to 4 are set aside, 0 for the free entry of the cross-reference table and 1 to 4
    // for the fixed objects. The first NewObject therefore returns 5.
    offsets_.assign(kFirstFree, 0);
    at_ = 0;
    // A PDF/A file is PDF 1.7; the comment of high bytes marks the file as binary.
    Put(options_.pdfA ? "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" : "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    return Check();
  }

  // Checks and encodes the page before writing anything, so a page that is refused, cancelled or
  // fails to encode leaves the file as it was. Then the image, the content stream and the page
  // object go out in turn, and the page is listed in pageIds_ only if no write error is pending.
  Status AddPage(const PageBitmap& page, const PageInfo& info) override {
    if (!file_) return Status::Failed("the PDF file is closed");
    if (page.Empty()) return Status::Failed("the page is empty");
    if (page.BitsPerPixel() != 1 && page.BitsPerPixel() != 8 && page.BitsPerPixel() != 24)
      return Status::Failed("PDF holds line art, 8-bit grey and 24-bit colour pages only");
    const int xRes = XResOf(page, info), yRes = YResOf(page, info);
    // Both are divisors below, for the paper size and for the place of each word.
    if (xRes <= 0 || yRes <= 0) return Status::Failed("the page has no resolution");
    Compression coding = info.compression;
    if (coding == Compression::Auto)
      coding = !page.IsLineArt() ? Compression::Jpeg
               : info.halftone   ? kHalftoneCompression
                                 : Compression::Group4;
    // Deflate fits all three depths, Group 4 only line art and JPEG only grey and colour. What
    // Auto picked passes through the same check as an explicit choice.
    const bool fits = coding == Compression::Deflate ||
                      coding == (page.IsLineArt() ? Compression::Group4 : Compression::Jpeg);
    if (!fits)
      return Status::Failed(page.IsLineArt() ? "PDF line art is coded as Group 4 or Deflate"
                                             : "PDF grey and colour pages are coded as JPEG or Deflate");
    Status status = coding == Compression::Deflate ? EncodeFlate(page, coded_, options_.progress)
                    : page.IsLineArt()             ? EncodeGroup4(page, coded_)
                                       : EncodeJpegWith(page, std::clamp(info.jpegQuality, 1, 100), xRes,
                                                        yRes, {}, {}, coded_, options_.progress);
    if (!status) return status;
    // EncodeGroup4 takes no progress callback, so progress is reported once when it is done; the
    // caller can still cancel before a byte of the page is written.
    if (coding == Compression::Group4 && options_.progress &&
        !options_.progress(page.Height(), page.Height()))
      return Status::Failed("cancelled");
    // Title, creator, producer and time of the document come from the first page. Its words are
    // dropped from the copy because AppendTextLayer reads them from `info`, and keeping them would
    // hold them until Finish.
    if (pageIds_.empty()) {
      document_ = info;
      document_.words.clear();
      if (document_.title.empty()) document_.title = TitleFromPath(path_);
    }

    // Numbers are drawn only once the image is coded: one drawn for a refused page would stay in
    // the cross-reference table with offset 0.
    const int image = NewObject(), content = NewObject(), pageObject = NewObject();
    std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.Width()) +
                       " /Height " + std::to_string(page.Height());
    const std::string colourSpace = page.IsColour() ? " /ColorSpace /DeviceRGB" : " /ColorSpace /DeviceGray";
    dict += colourSpace + (page.IsLineArt() ? " /BitsPerComponent 1" : " /BitsPerComponent 8");
    if (coding == Compression::Group4) {
      // A negative /K selects pure two-dimensional coding, which is Group 4. /BlackIs1 is left at
      // its default of false, so decoded black is 0, as DeviceGray expects.
      dict += " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + std::to_string(page.Width()) +
              " /Rows " + std::to_string(page.Height()) + " >>";
    } else if (coding == Compression::Jpeg) {
      dict += " /Filter /DCTDecode";
    } else {
      dict += " /Filter /FlateDecode";
      // EncodeFlate puts filter bytes before grey and colour rows only, so only those need a
      // predictor to undo them.
      if (!page.IsLineArt())
        dict += " /DecodeParms << /Predictor 15 /Colors " + std::to_string(page.SamplesPerPixel()) +
                " /BitsPerComponent 8 /Columns " + std::to_string(page.Width()) + " >>";
    }
    WriteStream(image, dict, coded_);
    NotePeak(coded_.size());
    coded_.clear();
    // Clearing alone keeps the capacity; this asks for the memory back, so that a large page does
    // not weigh on the rest of the document.
    coded_.shrink_to_fit();

    // The page is the paper: the image at its resolution, in points.
    const double w = page.Width() * 72.0 / xRes, h = page.Height() * 72.0 / yRes;
    // An image is drawn into the unit square, so the matrix scales it to the page: 2480 pixels at
    // 300 dpi are 595.2 points. Q restores the old matrix, and the text that follows is placed in
    // plain points.
    std::string draw = "q " + Number(w) + " 0 0 " + Number(h) + " 0 0 cm /Im0 Do Q\n";
    // Has to run before the resources are put together, because it may be what gives font_ its
    // number.
    const bool text = AppendTextLayer(draw, info, xRes, yRes, h);
    WriteStream(content, "<<", std::string_view(draw));

    std::string resources = "<< /XObject << /Im0 " + Ref(image) + " >>";
    if (text) resources += " /Font << /F1 " + Ref(font_) + " >>";
    resources += " >>";
    Begin(pageObject);
    Put("<< /Type /Page /Parent " + Ref(kPageTree) + " /MediaBox [0 0 " + Number(w) + " " + Number(h) +
        "] /Resources " + resources + " /Contents " + Ref(content) + " >>\nendobj\n");
    // Put reports nothing itself; errors of all the writes above are picked up here.
    status = Check();
    if (!status) return status;
    pageIds_.push_back(pageObject);
    NotePeak(0);
    return Status::Ok();
  }

  // Writes the shared objects, then the cross-reference table, then commits. The profile comes
  // before the catalog, which names its number, and all objects come before WriteTrailer, which
  // lists their offsets. Whatever the outcome, the file is closed afterwards and a second call
  // fails.
  Status Finish() override {
    if (!file_) return Status::Failed("the PDF file is closed");
    if (pageIds_.empty()) {
      Abort();
      return Status::Failed("the PDF file has no page");
    }
    WriteInfo();
    WriteMetadata();
    const int profile = options_.pdfA ? WriteProfile() : 0;
    // Pages with text already refer to this number in their resources; the object itself is
    // written once, here.
    if (font_ != 0) {
      Begin(font_);
      Put("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n");
    }
    // The page tree can wait until the end because its number is fixed: every page has named it as
    // /Parent, and readers find it by its offset.
    Begin(kPageTree);
    std::string kids;
    for (int id : pageIds_) kids += Ref(id) + " ";
    Put("<< /Type /Pages /Count " + std::to_string(pageIds_.size()) + " /Kids [" + kids + "] >>\nendobj\n");
    Begin(kCatalog);
    std::string catalog = "<< /Type /Catalog /Pages " + Ref(kPageTree) + " /Metadata " + Ref(kMetadata);
    if (options_.pdfA)
      catalog +=
          " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier "
          "(sRGB IEC61966-2.1) /Info (sRGB IEC61966-2.1) /DestOutputProfile " +
          Ref(profile) + " >>]";
    Put(catalog + " >>\nendobj\n");
    WriteTrailer();
    // Commit comes only after every write went through, and the error must be read before file_ is
    // reset.
    Status status = Check();
    if (status && !file_->Commit()) status = FileFailure(*file_);
    file_.reset();
    return status;
  }

  void Abort() override { file_.reset(); }  // the unnamed file goes with its descriptor
  int Pages() const override { return static_cast<int>(pageIds_.size()); }
  size_t PeakBufferBytes() const override { return peak_; }

 private:
  // The number is the index into offsets_. Its offset stays 0 until Begin is called, so each
  // number drawn needs its object written before the trailer.
  int NewObject() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size()) - 1;
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }
  // The cross-reference offsets are taken from at_, so every byte of the file has to go through
  // here.
  void Put(const void* data, size_t n) {
    if (file_->Write(data, n)) at_ += n;
  }
  // Records the current position as the object's offset, so nothing may be written between this
  // and the object's body.
  void Begin(int object) {
    offsets_[static_cast<size_t>(object)] = at_;
    Put(std::to_string(object) + " 0 obj\n");
  }
  // `dict` is the dictionary without its closing ">>"; the length is added here.
  template <typename Bytes>
  void WriteStream(int object, std::string dict, const Bytes& data) {
    Begin(object);
    if (dict == "<<") dict = "<< ";
    Put(dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    Put(data.data(), data.size());
    // The line feed before "endstream" is not part of the data and is not counted in /Length.
    Put("\nendstream\nendobj\n");
  }
  Status Check() const { return file_->Error() == 0 ? Status::Ok() : FileFailure(*file_); }
  void NotePeak(size_t pageBytes) {
    // Capacity, not size, since that is the memory the lists really hold.
    const size_t bookkeeping = offsets_.capacity() * sizeof(uint64_t) + pageIds_.capacity() * sizeof(int);
    peak_ = std::max(peak_, pageBytes + bookkeeping);
  }

  // The recognised words as invisible text (render mode 3) over the image, one per word, so
  // that search and copy find them where they are.
  bool AppendTextLayer(std::string& draw, const PageInfo& info, int xRes, int yRes, double pageHeight) {
    bool any = false;
    for (const RecognisedWord& word : info.words) {
      const std::u32string glyphs = CodePoints(word.text);
      // An empty word or a box without height would make the divisor of the scale below zero.
      if (glyphs.empty() || word.width <= 0 || word.height <= 0) continue;
      // At 300 dpi a box 50 high and 100 wide gives size 12 and width 24. For "Hi", 0.944 em wide,
      // the scale becomes 100 * 24 / (12 * 0.944), about 211.864 percent.
      const double size = word.height * 72.0 / yRes;
      const double width = word.width * 72.0 / xRes;
      // The horizontal scaling stretches the word to its box.
      const double scale = 100.0 * width / (size * HelveticaEms(glyphs));
      const double x = word.x * 72.0 / xRes;
      // PDF counts y upwards from the bottom of the page while the words count down from the top.
      // The baseline sits a fifth of the size above the lower edge of the box, 2.4 points at size
      // 12, with the descenders below it.
      const double baseline = pageHeight - (word.y + word.height) * 72.0 / yRes + 0.2 * size;
      // Each word sets its own matrix, so its place does not depend on the word before. Tz
      // outlives ET and would carry over, so it is set every time too.
      draw += "BT 3 Tr /F1 " + Number(size) + " Tf " + Number(scale) + " Tz 1 0 0 1 " + Number(x) + " " +
              Number(baseline) + " Tm " + WinAnsiLiteral(word.text) + " Tj ET\n";
      any = true;
    }
    // One font serves the whole document. It gets its number with the first word that is drawn,
    // and a document without words has no font object.
    if (any && font_ == 0) font_ = NewObject();
    return any;
  }

  // Empty fields and a time of 0 are left out; the producer is there in any case, as ProducerOf
  // has a default.
  void WriteInfo() {
    Begin(kInfo);
    std::string info = "<< /Producer " + TextString(ProducerOf(document_));
    if (!document_.creator.empty()) info += " /Creator " + TextString(document_.creator);
    if (!document_.title.empty()) info += " /Title " + TextString(document_.title);
    if (document_.creationTime != 0) {
      // The date holds only ASCII and no parentheses, so it needs no escaping by TextString.
      const std::string date = "(" + DateText(document_, false) + ")";
      info += " /CreationDate " + date + " /ModDate " + date;
    }
    Put(info + " >>\nendobj\n");
  }

  // The same facts as XMP, which PDF/A reads instead of the Info dictionary.
  void WriteMetadata() {
    // The begin mark, the UTF-8 byte order mark, and the id are set by the XMP packet format and
    // must stay byte for byte.
    std::string x =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
        " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"";
    // Goes with the pdfaid elements below: both depend on pdfA, and the elements without this
    // declaration would make the XML malformed.
    if (options_.pdfA) x += " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"";
    x += ">\n   <dc:format>application/pdf</dc:format>\n";
    if (!document_.title.empty())
      x += "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + XmlText(document_.title) +
           "</rdf:li></rdf:Alt></dc:title>\n";
    if (document_.creationTime != 0) {
      const std::string date = DateText(document_, true);
      x += "   <xmp:CreateDate>" + date + "</xmp:CreateDate>\n   <xmp:ModifyDate>" + date +
           "</xmp:ModifyDate>\n   <xmp:MetadataDate>" + date + "</xmp:MetadataDate>\n";
    }
    if (!document_.creator.empty())
      x += "   <xmp:CreatorTool>" + XmlText(document_.creator) + "</xmp:CreatorTool>\n";
    x += "   <pdf:Producer>" + XmlText(ProducerOf(document_)) + "</pdf:Producer>\n";
    if (options_.pdfA)
      x += "   <pdfaid:part>2</pdfaid:part>\n   <pdfaid:conformance>B</pdfaid:conformance>\n";
    x += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    WriteStream(kMetadata, "<< /Type /Metadata /Subtype /XML", std::string_view(x));
  }

  // An sRGB profile made by Little CMS, for the output intent of PDF/A.
  int WriteProfile() {
    std::vector<uint8_t> icc;
    if (cmsHPROFILE profile = cmsCreate_sRGBProfile()) {
      cmsUInt32Number size = 0;
      // The first call, without a buffer, only asks for the size; the second fills the buffer.
      if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        icc.resize(size);
        if (!cmsSaveProfileToMem(profile, icc.data(), &size)) icc.clear();
      }
      cmsCloseProfile(profile);
    }
    // Each failure above ends with `icc` empty. It is recorded on the file because this method
    // returns a number and no status; Finish checks the file's error before it commits.
    if (icc.empty()) file_->Fail(ENOMEM);
    const int object = NewObject();
    // /N is the number of colour components, 3 for RGB.
    WriteStream(object, "<< /N 3", icc);
    return object;
  }

  void WriteTrailer() {
    // Taken before the table goes out, since startxref must point at the word "xref".
    const uint64_t xref = at_;
    std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    char entry[24];
    for (size_t i = 1; i < offsets_.size(); ++i) {
      // The format demands exactly 20 bytes per entry, as readers jump to an entry by its number:
      // 10 digits, a space, 5 digits, a space, "n", a space and a line feed.
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
      table += entry;
    }
    // The document's identity: a digest of what makes it this document.
    std::string seed = path_ + "\n" + std::to_string(document_.creationTime) + "\n" + document_.title + "\n" +
                       std::to_string(pageIds_.size()) + "\n" + std::to_string(at_);
    char id[40];
    // Two 64-bit digests of the same seed make the 16 bytes of the identifier. It appears twice in
    // the trailer because the second copy changes only when a file is updated later.
    std::snprintf(id, sizeof id, "%016llx%016llx",
                  static_cast<unsigned long long>(Fnv(seed, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(Fnv(seed, 0x84222325cbf29ce4ULL)));
    table += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + Ref(kCatalog) + " /Info " +
             Ref(kInfo) + " /ID [<" + id + "> <" + id + ">] >>\nstartxref\n" + std::to_string(xref) +
             "\n%%EOF\n";
    Put(table);
  }

  PageWriterOptions options_;
  // Null before Open and after Finish or Abort, which is how AddPage and Finish tell that the
  // document is closed.
  std::unique_ptr<files::PendingFile> file_;
  std::string path_;
  uint64_t at_ = 0;                // bytes written so far
  std::vector<uint64_t> offsets_;  // of each object, by number
  // Object numbers of the finished pages in reading order, which become /Kids.
  std::vector<int> pageIds_;
  std::vector<uint8_t> coded_;  // the page image being written
  PageInfo document_;           // the first page's document fields
  int font_ = 0;                // the text layer's font, numbered when first used
  // The largest total NotePeak has seen: a coded page image plus the object lists.
  size_t peak_ = 0;
};

}  // namespace

std::unique_ptr<PageWriter> NewPdfWriter(const PageWriterOptions& options) {
  return std::make_unique<StreamingPdf>(options);
}

}  // namespace detail

std::unique_ptr<PdfWriter> PdfWriter::Create(const std::string& path, Status& status,
                                             const PageWriterOptions& options) {
  // The writer is opened before it is wrapped, so a PdfWriter handed to the caller starts with an
  // open file.
  auto writer = detail::NewPdfWriter(options);
  status = writer->Open(path);
  if (!status) return nullptr;
  return std::unique_ptr<PdfWriter>(new PdfWriter(std::move(writer), path));
}

PdfWriter::~PdfWriter() = default;

// The quality counts only if the page is coded as JPEG, where it is clamped to 1 to 100; line art
// ignores it.
Status PdfWriter::AddPage(const PageBitmap& page, int jpegQuality) {
  PageInfo info;
  info.jpegQuality = jpegQuality;
  return writer_->AddPage(page, info);
}

Status PdfWriter::AddPage(const PageBitmap& page, const PageInfo& info) {
  return writer_->AddPage(page, info);
}

int PdfWriter::Pages() const {
  return writer_->Pages();
}

size_t PdfWriter::PeakBufferBytes() const {
  return writer_->PeakBufferBytes();
}

Status PdfWriter::Finish() {
  return writer_->Finish();
}

// Drops the file without committing it. Later calls to AddPage or Finish then fail because the
// file is closed.
void PdfWriter::Abandon() {
  writer_->Abort();
}

}  // namespace imaging
