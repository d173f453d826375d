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

namespace imaging {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void OnError(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings and traces stay quiet

}  // namespace

int JpegQualityFromFactor(int factor) {
  return std::clamp(100 - factor, 1, 100);
}

// Keeps no C++ object with a destructor alive across the setjmp: the error path jumps back.
Status EncodeJpeg(const PageBitmap& page, int quality, std::vector<uint8_t>& out,
                  const RowProgress& progress) {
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
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (page.xRes > 0 && page.yRes > 0 && page.xRes <= 65535 && page.yRes <= 65535) {
    info.density_unit = 1;  // dots per inch
    info.X_density = static_cast<UINT16>(page.xRes);
    info.Y_density = static_cast<UINT16>(page.yRes);
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(page.Row(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
    if (progress && !progress(static_cast<int>(info.next_scanline), page.Height())) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    jpeg_abort_compress(&info);
  } else {
    jpeg_finish_compress(&info);
  }
  jpeg_destroy_compress(&info);
  if (!cancelled) out.assign(buffer, buffer + size);
  std::free(buffer);
  return cancelled ? Status::Failed("cancelled") : Status::Ok();
}

Status WriteJpeg(const std::string& path, const PageBitmap& page, int quality, const RowProgress& progress) {
  int error = 0;
  auto file = platform::files::PendingFile::Create(path, error);
  if (!file) return Status::Failed(platform::files::ErrorText(error));
  std::vector<uint8_t> bytes;
  Status status = EncodeJpeg(page, quality, bytes, progress);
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
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (uint64_t{info.image_width} * info.image_height > kMaxReadPixels) {
    jpeg_destroy_decompress(&info);
    if (reason) *reason = "an image larger than any page";
    return std::nullopt;
  }
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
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
