// SPDX-License-Identifier: MIT
#include "imaging/jpeg_file.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <new>

#include "platform/files.h"
#include "platform/output_file.h"
#include "writers.h"

namespace imaging {
namespace {

// Turns page bitmaps into JPEG data and back with libjpeg, in memory or through files. The
// encoding calls all end in EncodeJpegWith, which builds the whole image in memory before its
// callers write it out; ReadJpeg likewise loads the file and hands the bytes to DecodeJpeg. Both
// directions put an ErrorManager behind the libjpeg object, so that a fatal library error jumps
// back to the setjmp of the running call and becomes a failed result with libjpeg's message.
struct ErrorManager {
  // Must stay the first member: libjpeg knows only a pointer to this part, and OnError casts it
  // back to the whole ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump because
// the error branch reads it from the message field.
void OnError(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// libjpeg carries on after a warning, so damage it can work round does not fail the call.
void OnMessage(j_common_ptr, int) {}  // warnings and traces stay quiet

// An EXIF block (APP1) holding IFD0 with Software and DateTime, little-endian.
std::vector<uint8_t> ExifBlock(const std::string& dateTime, const std::string& software) {
  std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The closing NUL is part of an EXIF text and of its count. Software is cut to 200 bytes.
  const std::string texts[2] = {software.substr(0, 200) + '\0', dateTime + '\0'};
  const unsigned tags[2] = {0x0131, 0x0132};  // Software, DateTime: in tag order
  // The header takes 8 bytes, the entry count 2, the two entries 12 each and the next-IFD offset
  // 4, so the first text lies at 38. With "TRX9 imaging" (13 bytes with its NUL) DateTime follows
  // at 51. The six "Exif" bytes in front do not count.
  uint32_t valueAt = 8 + 2 + 2 * 12 + 4;      // offsets count from the TIFF header
  u16(2);
  for (int i = 0; i < 2; ++i) {
    u16(tags[i]);
    u16(2);  // ASCII
    u32(static_cast<uint32_t>(texts[i].size()));
    u32(valueAt);
    valueAt += static_cast<uint32_t>(texts[i].size());
  }
  // A next-IFD offset of 0 ends the chain; the texts must follow directly, in the order in which
  // their offsets were given out.
  u32(0);
  for (const std::string& t : texts) b.insert(b.end(), t.begin(), t.end());
  return b;
}

}  // namespace

// Factor 2 gives 98; factor 255 would give -155 and is held at 1, factor 0 gives 100.
int JpegQualityFromFactor(int factor) {
  return std::clamp(100 - factor, 1, 100);
}

Status EncodeJpeg(const PageBitmap& page, int quality, std::vector<uint8_t>& out,
                  const RowProgress& progress) {
  // The empty date means that no EXIF block is written.
  return detail::EncodeJpegWith(page, quality, page.xRes, page.yRes, {}, {}, out, progress);
}

namespace detail {

// Creates no C++ object with a destructor after the setjmp: the error path jumps back.
Status EncodeJpegWith(const PageBitmap& page, int quality, int xRes, int yRes, const std::string& dateTime,
                      const std::string& software, std::vector<uint8_t>& out, const RowProgress& progress) {
  if (page.BitsPerPixel() != 8 && page.BitsPerPixel() != 24)
    return Status::Failed("JPEG holds 8-bit grey and 24-bit colour pages only");
  jpeg_compress_struct info{};
  ErrorManager error;
  info.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = OnError;
  error.pub.emit_message = OnMessage;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool cancelled = false;
  // Declared before the jump point, so a jump back leaves it whole.
  const std::vector<uint8_t> exif = dateTime.empty() ? std::vector<uint8_t>() : ExifBlock(dateTime, software);
  // Set before the first library call, since creating the compressor can already fail. The info
  // struct starts zeroed, so destroying it is valid even then.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return Status::Failed(error.message);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(page.Width());
  info.image_height = static_cast<JDIMENSION>(page.Height());
  info.input_components = page.IsColour() ? 3 : 1;
  info.in_color_space = page.IsColour() ? JCS_RGB : JCS_GRAYSCALE;
  // Needs in_color_space to be set, and resets quality and density, so both have to be set after
  // it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // JFIF stores densities in 16 bits. If either value does not fit or is unknown, both are left
  // out and the header gives no unit.
  if (xRes > 0 && yRes > 0 && xRes <= 65535 && yRes <= 65535) {
    info.density_unit = 1;  // dots per inch
    info.X_density = static_cast<UINT16>(xRes);
    info.Y_density = static_cast<UINT16>(yRes);
  }
  jpeg_start_compress(&info, TRUE);
  // A marker is accepted only between jpeg_start_compress and the first scanline.
  if (!exif.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(page.Row(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
    // next_scanline has already moved on, so progress sees 1 after the first row and the page
    // height after the last.
    if (progress && !progress(static_cast<int>(info.next_scanline), page.Height())) {
      cancelled = true;
      break;
    }
  }
  // jpeg_finish_compress raises an error when rows are missing, so a cancelled page has to be
  // aborted instead.
  if (cancelled) {
    jpeg_abort_compress(&info);
  } else {
    jpeg_finish_compress(&info);
  }
  jpeg_destroy_compress(&info);
  // A cancelled page leaves the caller's vector as it was.
  if (!cancelled) out.assign(buffer, buffer + size);
  std::free(buffer);
  return cancelled ? Status::Failed("cancelled") : Status::Ok();
}

std::unique_ptr<PageWriter> NewJpegWriter(const PageWriterOptions& options) {
  return NewFilePerPageWriter(
      "JPEG",
      [](platform::files::PendingFile& file, const PageBitmap& page, const PageInfo& info,
         const RowProgress& progress) {
        std::vector<uint8_t> bytes;
        const std::string software = info.creator.empty() ? ProducerOf(info) : info.creator;
        // Resolution and date come through the page's info, which EncodeJpeg has no way to pass.
        Status status = EncodeJpegWith(page, info.jpegQuality, XResOf(page, info), YResOf(page, info),
                                       ExifDateTime(info), software, bytes, progress);
        if (status && !file.Write(bytes.data(), bytes.size())) status = FileFailure(file);
        return status;
      },
      options);
}

}  // namespace detail

Status WriteJpeg(const std::string& path, const PageBitmap& page, int quality, const RowProgress& progress) {
  int error = 0;
  auto file = platform::files::PendingFile::Create(path, error);
  if (!file) return Status::Failed(platform::files::ErrorText(error));
  std::vector<uint8_t> bytes;
  Status status = EncodeJpeg(page, quality, bytes, progress);
  // Returns before Commit, so a failed or cancelled encoding puts no file at the path.
  if (!status) return status;
  if (!file->Write(bytes.data(), bytes.size()) || !file->Commit())
    return Status::Failed(platform::files::ErrorText(file->Error()));
  return Status::Ok();
}

std::optional<PageBitmap> DecodeJpeg(const uint8_t* data, size_t size, std::string* reason) {
  jpeg_decompress_struct info{};
  ErrorManager error;
  info.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = OnError;
  error.pub.emit_message = OnMessage;
  // Declared before the jump point, so a jump back leaves it whole.
  PageBitmap page;
  const char* failure = nullptr;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    if (reason) *reason = error.message;
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  // Empty input is a libjpeg error here and ends in the branch above.
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Checked on the header alone, before decompression starts or the bitmap is allocated: 20000 x
  // 20000 is 400 million pixels and is refused.
  if (uint64_t{info.image_width} * info.image_height > kMaxReadPixels) {
    jpeg_destroy_decompress(&info);
    if (reason) *reason = "an image larger than any page";
    return std::nullopt;
  }
  // One component stays grey, everything else is asked for as RGB. libjpeg has no conversion from
  // CMYK to RGB, so such a file fails in jpeg_start_decompress.
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  // An exception leaving this function would skip jpeg_destroy_decompress, so it is turned into a
  // failure text first.
  try {
    page = PageBitmap(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                      info.output_components == 1 ? 8 : 24);
  } catch (const std::exception&) {
    failure = "not enough memory for the image";
  }
  if (failure) {
    jpeg_destroy_decompress(&info);
    if (reason) *reason = failure;
    return std::nullopt;
  }
  // Unit 2 is dots per centimetre: 118 gives 299.72, rounded to 300 dpi. With unit 0 the densities
  // are only an aspect ratio, and the resolution stays 0.
  if (info.density_unit == 1) {
    page.xRes = info.X_density;
    page.yRes = info.Y_density;
  } else if (info.density_unit == 2) {
    page.xRes = static_cast<int>(info.X_density * 2.54 + 0.5);
    page.yRes = static_cast<int>(info.Y_density * 2.54 + 0.5);
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = page.Row(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return page;
}

std::optional<PageBitmap> ReadJpeg(const std::string& path, std::string* reason) {
  auto fail = [&](const std::string& why) -> std::optional<PageBitmap> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  const auto bytes = platform::files::ReadFile(path);
  if (!bytes) return fail("the file cannot be read");
  return DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), reason);
}

}  // namespace imaging
