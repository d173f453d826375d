#include "scand/pages.h"

#include <png.h>

#include <vector>

#include "imaging/jpeg_file.h"
#include "imaging/pdf_file.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "scand/escl.h"

namespace trx9::scand {
namespace {

constexpr int kJpegQuality = 90;

void Append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
void Flush(png_structp) {}

// JPEG has no line art: the page as 8-bit grey, black and white.
imaging::PageBitmap GreyOf(const imaging::PageBitmap& page) {
  imaging::PageBitmap grey(page.Width(), page.Height(), 8);
  grey.xRes = page.xRes;
  grey.yRes = page.yRes;
  const bool oneIsBlack = page.OneIsBlack();
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x) {
      const bool set = (page.Row(y)[x / 8] >> (7 - x % 8)) & 1;
      grey.Row(y)[x] = set == oneIsBlack ? 0 : 255;
    }
  return grey;
}

}  // namespace

imaging::Status EncodePng(const imaging::PageBitmap& page, std::string& out) {
  const int bpp = page.BitsPerPixel();
  if (bpp != 1 && bpp != 8 && bpp != 24)
    return imaging::Status::Failed("PNG takes 1, 8 or 24 bits per pixel");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return imaging::Status::Failed("no memory for PNG");
  png_infop info = png_create_info_struct(png);
  std::string data;
  std::vector<uint8_t> row(static_cast<size_t>(page.PixelBytesPerLine()));
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return imaging::Status::Failed("the PNG encoder failed");
  }
  png_set_write_fn(png, &data, Append, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(page.Width()), static_cast<png_uint_32>(page.Height()),
               bpp == 1 ? 1 : 8, bpp == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (page.xRes > 0 && page.yRes > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(page.xRes / 0.0254 + 0.5),
                 static_cast<png_uint_32>(page.yRes / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // PNG's 1-bit grey is 0 = black; a page whose set bits are black is inverted on the way.
  const bool invert = bpp == 1 && page.OneIsBlack();
  for (int y = 0; y < page.Height(); ++y) {
    const uint8_t* src = page.Row(y);
    for (size_t i = 0; i < row.size(); ++i) row[i] = invert ? static_cast<uint8_t>(~src[i]) : src[i];
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  out = std::move(data);
  return imaging::Status::Ok();
}

imaging::Status EncodePage(const imaging::PageBitmap& page, DocumentFormat format, std::string& out) {
  switch (format) {
    case DocumentFormat::Png:
      return EncodePng(page, out);
    case DocumentFormat::Jpeg: {
      std::vector<uint8_t> jpeg;
      auto status = imaging::EncodeJpeg(page.IsLineArt() ? GreyOf(page) : page, kJpegQuality, jpeg);
      if (status) out.assign(jpeg.begin(), jpeg.end());
      return status;
    }
    case DocumentFormat::Pdf: {
      const std::string dir = platform::folders::PrivateRuntimeDir();
      const std::string path = platform::folders::Join(dir.empty() ? platform::folders::TempDir() : dir,
                                                       "trx9-scand-" + NewJobId() + ".pdf");
      imaging::Status status;
      auto pdf = imaging::PdfWriter::Create(path, status);
      if (!status) return status;
      status = pdf->AddPage(page, kJpegQuality);
      if (status) status = pdf->Finish();
      if (!status) return status;
      auto text = platform::files::ReadFile(path);
      platform::files::RemoveFile(path);
      if (!text) return imaging::Status::Failed("the PDF page cannot be read back");
      out = std::move(*text);
      return imaging::Status::Ok();
    }
  }
  return imaging::Status::Failed("unknown format");
}

}  // namespace trx9::scand
