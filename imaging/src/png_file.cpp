// SPDX-License-Identifier: MIT
// PNG page files on libpng: line art as 1-bit grey, grey and colour at 8 or 16 bits, with the
// resolution (pHYs), the time (tIME) and the software and title as text.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/output_file.h"
#include "writers.h"

namespace imaging::detail {
namespace {

// Encodes one page bitmap as a PNG by driving libpng's C interface. libpng calls back into the
// handlers here: output bytes go through the sink to the pending file, and an error text is kept
// in the sink before control jumps back into EncodePng. Header, resolution, time and texts must
// all be set before the info is written; the rows follow from top to bottom, then the end chunk.
struct PngSink {
  platform::files::PendingFile* file = nullptr;
  char message[200] = {};
};

void OnWrite(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (!sink->file->Write(data, length)) png_error(png, "write failed");
}

// Left empty but still passed on: given a null flush handler, libpng uses its own stdio one, which
// would take the sink for a FILE.
void OnFlush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  // The last byte is never copied over, so the zeroed buffer stays terminated even when a message
  // is cut at 199 characters.
  std::strncpy(sink->message, message, sizeof sink->message - 1);
  // libpng does not allow an error handler to return, so this jumps to the setjmp in EncodePng.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Creates no C++ object with a destructor after the setjmp: the error path jumps back.
Status EncodePng(platform::files::PendingFile& file, const PageBitmap& page, const PageInfo& info,
                 const RowProgress& progress) {
  PngSink sink;
  sink.file = &file;
  const size_t rowBytes = static_cast<size_t>(page.PixelBytesPerLine());
  // The row buffer and the software text are built before the setjmp, so they are still whole
  // after a jump back and both returns destroy them.
  std::vector<uint8_t> row(rowBytes);
  const std::string software = info.creator.empty() ? ProducerOf(info) : info.creator;
  const volatile int xRes = XResOf(page, info), yRes = YResOf(page, info);
  // PNG's 1-bit grey has 0 black; its 16-bit samples are big-endian.
  const volatile bool flipBits = page.IsLineArt() && page.OneIsBlack();
  const volatile bool swap16 = page.BitsPerSample() == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnError, OnWarning);
  if (!png) return Status::Failed("not enough memory for the PNG file");
  png_infop pngInfo = png_create_info_struct(png);
  volatile bool cancelled = false;
  // One branch serves a failed allocation and every later libpng error; destroying with a null
  // info is allowed.
  if (!pngInfo || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &pngInfo);
    // The file's own error says more than the "write failed" raised by OnWrite, so it goes first.
    if (file.Error() != 0) return FileFailure(file);
    return Status::Failed(sink.message[0] ? sink.message : "the PNG file could not be written");
  }
  png_set_write_fn(png, &sink, OnWrite, OnFlush);
  png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(page.Width()), static_cast<png_uint_32>(page.Height()),
               page.BitsPerSample(), page.IsColour() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // pHYs counts pixels per metre: 300 dpi / 0.0254 = 11811.02, stored as 11811. Without both
  // resolutions the chunk is left out.
  if (xRes > 0 && yRes > 0)
    png_set_pHYs(png, pngInfo, static_cast<png_uint_32>(xRes / 0.0254 + 0.5),
                 static_cast<png_uint_32>(yRes / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  if (info.creationTime != 0) {
    const CivilTime c = CivilTimeOf(info.creationTime, 0);  // tIME is UTC
    png_time t{static_cast<png_uint_16>(c.year), static_cast<png_byte>(c.month),
               static_cast<png_byte>(c.day),     static_cast<png_byte>(c.hour),
               static_cast<png_byte>(c.minute),  static_cast<png_byte>(c.second)};
    png_set_tIME(png, pngInfo, &t);
  }
  png_text texts[2] = {};
  int textCount = 0;
  texts[textCount].compression = PNG_TEXT_COMPRESSION_NONE;
  texts[textCount].key = const_cast<char*>("Software");
  texts[textCount++].text = const_cast<char*>(software.c_str());
  // The title goes out as iTXt because plain tEXt is Latin-1.
  if (!info.title.empty()) {
    texts[textCount].compression = PNG_ITXT_COMPRESSION_NONE;  // UTF-8
    texts[textCount].key = const_cast<char*>("Title");
    texts[textCount++].text = const_cast<char*>(info.title.c_str());
  }
  png_set_text(png, pngInfo, texts, textCount);
  png_write_info(png, pngInfo);
  for (int y = 0; y < page.Height(); ++y) {
    const uint8_t* src = page.Row(y);
    for (size_t i = 0; i < rowBytes; ++i) row[i] = flipBits ? static_cast<uint8_t>(~src[i]) : src[i];
    // A little-endian sample 0x1234 lies in memory as 34 12 and must go out as 12 34.
    if (swap16)
      for (size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(row[i], row[i + 1]);
    png_write_row(png, row.data());
    if (progress && !progress(y + 1, page.Height())) {
      cancelled = true;
      break;
    }
  }
  // A cancelled image gets no end chunk; the failed status tells the caller not to keep it.
  if (!cancelled) png_write_end(png, pngInfo);
  png_destroy_write_struct(&png, &pngInfo);
  return cancelled ? Status::Failed("cancelled") : Status::Ok();
}

}  // namespace

std::unique_ptr<PageWriter> NewPngWriter(const PageWriterOptions& options) {
  return NewFilePerPageWriter("PNG", EncodePng, options);
}

}  // namespace imaging::detail
