// SPDX-License-Identifier: MIT
// Pictures as paper: PNG through libpng, TIFF through libtiff, PNM read here. Decoding works
// on bytes in memory; reading the file is the caller's (platform) business.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "paper.h"

namespace trx9::sim {
namespace {

// Turns the bytes of a picture file into RGB pixels and presents such a picture as one side of a
// sheet. The decoder is chosen by the leading bytes; each one checks the claimed dimensions
// against the pixel limit before it allocates the pixels, and reports failure as nullopt with a
// reason. A page then answers row requests by nearest neighbour, with plain paper around the
// picture. The mapping from pixels to picture columns is the same for every row, so it is worked
// out once and kept per thread.
std::optional<Picture> Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

std::optional<Picture> DecodePng(const std::string& bytes, std::string* error, uint64_t maxPixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return Fail(error, std::string("PNG: ") + image.message);
  image.format = PNG_FORMAT_RGB;
  if (uint64_t{image.width} * image.height > maxPixels) {
    // The image is normally released by png_image_finish_read, which this path does not reach.
    png_image_free(&image);
    return Fail(error, "picture too large");
  }
  Picture p{image.width, image.height, std::vector<Rgb>(size_t{image.width} * image.height)};
  // libpng writes packed three-byte pixels straight into the vector, so Rgb must have no padding.
  static_assert(sizeof(Rgb) == 3);
  if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr))
    return Fail(error, std::string("PNG: ") + image.message);
  return p;
}

struct MemoryFile {
  const std::string& bytes;
  toff_t at = 0;
};

tsize_t TiffRead(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // Reads are cut at the end of the data: at position 90 of 100 bytes, a request for 20 gives 10.
  // A position past the end makes the difference negative, and the outer max turns that into an
  // empty read.
  const tsize_t n = std::max<tsize_t>(0, std::min<tsize_t>(size, tsize_t(f->bytes.size()) - tsize_t(f->at)));
  std::memcpy(buf, f->bytes.data() + f->at, size_t(n));
  f->at += toff_t(n);
  return n;
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  const toff_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->bytes.size() : 0;
  f->at = base + off;
  return f->at;
}
int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<MemoryFile*>(h)->bytes.size();
}
// Zero means the file cannot be mapped, so libtiff fetches its data through TiffRead.
int TiffMap(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

std::optional<Picture> DecodeTiff(const std::string& bytes, std::string* error, uint64_t maxPixels) {
  // The handlers are process-wide; null ones keep libtiff from printing, and the caller learns of
  // failures through *error.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  MemoryFile file{bytes};
  TIFF* tif = TIFFClientOpen("paper", "rm", &file, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                             TiffMap, TiffUnmap);
  if (!tif) return Fail(error, "TIFF: not readable");
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // A missing dimension tag leaves its variable at zero and is refused here too.
  if (w == 0 || h == 0 || uint64_t{w} * h > maxPixels) {
    TIFFClose(tif);
    return Fail(error, "TIFF: bad size");
  }
  // Every strip (or tile) of the picture must lie in the file: a header claiming a large picture
  // without its data fails before the memory for it is taken.
  const uint32_t pieces = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif, i), count = TIFFGetStrileByteCount(tif, i);
    // Subtracting from the size avoids the overflow that offset + count could have. For a
    // 1000-byte file, a piece at offset 900 may hold at most 100 bytes.
    if (count == 0 || offset > bytes.size() || count > bytes.size() - offset) {
      TIFFClose(tif);
      return Fail(error, "TIFF: data missing");
    }
  }
  std::vector<uint32_t> raster(size_t{w} * h);
  // The raster comes back as packed 32-bit pixels, top row first whatever orientation the file
  // declares.
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return Fail(error, "TIFF: cannot decode");
  Picture p{w, h, std::vector<Rgb>(raster.size())};
  for (size_t i = 0; i < raster.size(); ++i)
    p.pixels[i] = {static_cast<uint8_t>(TIFFGetR(raster[i])), static_cast<uint8_t>(TIFFGetG(raster[i])),
                   static_cast<uint8_t>(TIFFGetB(raster[i]))};
  return p;
}

std::optional<Picture> DecodePnm(const std::string& bytes, std::string* error, uint64_t maxPixels) {
  // Needs at least two bytes; DecodePicture checks for three before calling.
  const char kind = bytes[1];
  const bool ascii = kind == '2' || kind == '3', colour = kind == '3' || kind == '6';
  if (!(kind == '2' || kind == '3' || kind == '5' || kind == '6'))
    return Fail(error, "PNM: unsupported kind");
  size_t at = 2;
  // Skips blanks and # comments, then reads a decimal number; false when no digit follows. The
  // digit loop stops once the value reaches 2^30, so the 64-bit accumulator cannot overflow.
  auto number = [&](uint32_t& out) {
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        continue;
      }
      break;
    }
    uint64_t v = 0;
    const size_t start = at;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && v < 1u << 30)
      v = v * 10 + uint64_t(bytes[at++] - '0');
    out = static_cast<uint32_t>(v);
    return at > start;
  };
  uint32_t w = 0, h = 0, maxval = 0;
  if (!number(w) || !number(h) || !number(maxval) || w == 0 || h == 0 || maxval == 0 || maxval > 65535 ||
      uint64_t{w} * h > maxPixels)
    return Fail(error, "PNM: bad header");
  ++at;  // the one blank after the header of a binary file
  const uint32_t channels = colour ? 3 : 1, sampleBytes = maxval > 255 ? 2 : 1;
  // Every sample takes at least one byte of the file: a short file fails before the picture is made.
  if (bytes.size() < at + uint64_t{w} * h * channels * (ascii ? 1 : sampleBytes))
    return Fail(error, "PNM: truncated");
  Picture p{w, h, std::vector<Rgb>(size_t{w} * h)};
  // Binary samples need no bounds check, because the length test above covered them exactly. For
  // text that test is only a lower bound, so running out of numbers is noticed here. Two-byte
  // samples are big-endian.
  auto sample = [&](uint32_t& v) {
    if (ascii) return number(v);
    v = sampleBytes == 2 ? uint32_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]) : uint8_t(bytes[at]);
    at += sampleBytes;
    return true;
  };
  for (auto& px : p.pixels) {
    uint32_t c[3] = {};
    for (uint32_t k = 0; k < channels; ++k)
      if (!sample(c[k])) return Fail(error, "PNM: truncated");
    if (!colour) c[1] = c[2] = c[0];
    // Maps 0..maxval to 0..255, rounding down: with maxval 1023, 512 gives 512 × 255 / 1023 = 127.
    // Larger values are clamped first so they cannot wrap in the byte.
    auto scale = [maxval](uint32_t v) { return static_cast<uint8_t>(std::min(v, maxval) * 255 / maxval); };
    px = {scale(c[0]), scale(c[1]), scale(c[2])};
  }
  return p;
}

class PicturePage final : public PaperSide {
 public:
  PicturePage(std::shared_ptr<const Picture> picture, double x0, double y0, double x1, double y1)
      : picture_(std::move(picture)), x0_(x0), y0_(y0), x1_(x1), y1_(y1) {}

  void Row(double y, double, double x0, double xStep, size_t n, Rgb* out) const override {
    const Picture& p = *picture_;
    // The two y tests already imply y1_ > y0_, so only the width needs its own test before the
    // divisions.
    const bool inside = y >= y0_ && y < y1_ && x1_ > x0_;
    if (!inside) {
      std::fill(out, out + n, kPaper);
      return;
    }
    // For 100 picture rows over y 0 to 200, y = 51 gives row 25. The min guards against rounding
    // up to the height just below the lower edge.
    const uint32_t row = std::min(p.height - 1, uint32_t((y - y0_) / (y1_ - y0_) * p.height));
    const Columns& c = ColumnsFor(x0, xStep, n);
    const Rgb* source = &p.pixels[size_t{row} * p.width];
    if (c.straight) {
      // The picture's own columns one after the other (a picture of the scan's resolution).
      std::fill(out, out + c.first, kPaper);
      std::copy(source + c.columns[c.first], source + c.columns[c.first] + (c.last - c.first), out + c.first);
      std::fill(out + c.last, out + n, kPaper);
      return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = c.columns[i] == kOff ? kPaper : source[c.columns[i]];
  }

 private:
  static constexpr Rgb kPaper{246, 244, 238};
  static constexpr uint32_t kOff = UINT32_MAX;  // the pixel's centre lies off the picture

  // The picture column of each pixel of a row, the same for every row: kept per thread for the
  // rows this page rendered last (a page is known by an id no other page reuses).
  struct Columns {
    // Zero marks an unused entry, since page ids start at 1.
    uint64_t page = 0;
    double x0 = 0, xStep = 0;
    size_t n = 0;
    std::vector<uint32_t> columns;
    // Set when the pixels on the picture, [first, last), take consecutive columns.
    bool straight = false;
    size_t first = 0, last = 0;
  };

  // Finds or builds the column table for this row geometry. Two entries, replaced in turn, let a
  // thread alternate between two pages without rebuilding. Being thread-local they need no lock,
  // but a returned reference is good only until the same thread has its entry replaced.
  const Columns& ColumnsFor(double x0, double xStep, size_t n) const {
    thread_local std::array<Columns, 2> caches;
    thread_local size_t next = 0;
    for (Columns& c : caches)
      if (c.page == id_ && c.x0 == x0 && c.xStep == xStep && c.n == n) return c;
    Columns& c = caches[next++ % caches.size()];
    c.page = id_, c.x0 = x0, c.xStep = xStep, c.n = n;
    c.columns.resize(n);
    const Picture& p = *picture_;
    for (size_t i = 0; i < n; ++i) {
      const double x = x0 + (i + 0.5) * xStep;
      c.columns[i] =
          x < x0_ || x >= x1_ ? kOff : std::min(p.width - 1, uint32_t((x - x0_) / (x1_ - x0_) * p.width));
    }
    c.first = 0;
    while (c.first < n && c.columns[c.first] == kOff) ++c.first;
    c.last = c.first;
    // The run ends at the first pixel off the picture or not one column after its neighbour.
    // Columns off, 0, 1, 2, off give first 1 and last 4; an enlarged picture's 0, 0, 1, 1 stops
    // the run after one pixel.
    while (c.last < n && c.columns[c.last] != kOff &&
           (c.last == c.first || c.columns[c.last] == c.columns[c.last - 1] + 1))
      ++c.last;
    // Everything after the run must be off the picture, otherwise Row's block copy would paint
    // paper over picture pixels.
    size_t rest = c.last;
    while (rest < n && c.columns[rest] == kOff) ++rest;
    c.straight = c.first < c.last && rest == n;
    return c;
  }

  static uint64_t NextId() {
    // Atomic because pages may be made on several threads. An address would not do as the key: a
    // new page could get a destroyed page's address and match its stale columns.
    static std::atomic<uint64_t> next{1};
    return next++;
  }

  std::shared_ptr<const Picture> picture_;
  double x0_, y0_, x1_, y1_;
  uint64_t id_ = NextId();
};

}  // namespace

std::optional<Picture> DecodePicture(const std::string& bytes, std::string* error, uint64_t maxPixels) {
  if (bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0)
    return DecodePng(bytes, error, maxPixels);
  // The explicit length 4 is needed because the signatures contain a zero byte, where a C string
  // would end.
  if (bytes.size() >= 4 && (bytes.compare(0, 4, "II*\0", 4) == 0 || bytes.compare(0, 4, "MM\0*", 4) == 0))
    return DecodeTiff(bytes, error, maxPixels);
  if (bytes.size() >= 3 && bytes[0] == 'P') return DecodePnm(bytes, error, maxPixels);
  return Fail(error, "not a PNG, TIFF or PNM picture");
}

// The picture must be non-null with at least one row and column, since Row dereferences it and
// subtracts one from its dimensions.
std::unique_ptr<PaperSide> MakePicturePage(std::shared_ptr<const Picture> picture, double x0, double y0,
                                           double x1, double y1) {
  return std::make_unique<PicturePage>(std::move(picture), x0, y0, x1, y1);
}

}  // namespace trx9::sim
