// SPDX-License-Identifier: MIT
// The page files quillet reads back for printing: each input goes through the TIFF reader (as
// a file) and the JPEG decoder. A page that comes back must be the shape it says it is.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/jpeg_file.h"
#include "imaging/tiff_file.h"

namespace {

// Touches the page's first and last row, so a page smaller than its claimed shape shows.
void CheckPage(const imaging::PageBitmap& page) {
  if (page.Width() <= 0 || page.Height() <= 0) std::abort();
  if (page.SizeBytes() < static_cast<size_t>(page.BytesPerLine()) * static_cast<size_t>(page.Height()))
    std::abort();
  volatile uint8_t sink = page.Row(0)[0];
  sink = page.Row(page.Height() - 1)[page.PixelBytesPerLine() - 1];
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader opens a path; an in-memory file keeps the run off the disk.
  static const int fd = memfd_create("trx9-fuzz-page", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
    std::abort();
  std::string reason;
  if (auto page = imaging::ReadTiff(path, &reason)) CheckPage(*page);
  if (auto page = imaging::DecodeJpeg(data, size, &reason)) CheckPage(*page);
  return 0;
}
