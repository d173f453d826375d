// PDF files of scanned pages on libharu. Each page is one image at its resolution, the page
// as large as the paper: line art as a CCITT Group 4 stream, grey and colour as the JPEG
// stream itself (no second encoding).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/status.h"

namespace imaging {

// The pages are kept in memory and Finish writes the file under a temporary name beside
// `path`, then renames it into place: `path` holds a complete PDF of the pages added, or
// nothing new. Thread-bound.
class PdfWriter {
 public:
  // Claims the temporary file at once, so a folder that is missing or closed shows before
  // the first page is scanned.
  static std::unique_ptr<PdfWriter> Create(const std::string& path, Status& status);
  ~PdfWriter();  // an unfinished file is abandoned

  // Line art, 8-bit grey or 24-bit colour; grey and colour are encoded at `jpegQuality`.
  Status AddPage(const PageBitmap& page, int jpegQuality);
  // A grey or colour page that is already a JPEG image.
  Status AddJpegPage(const std::vector<uint8_t>& jpeg, int xRes, int yRes);
  int Pages() const { return pages_; }
  const std::string& Path() const;

  Status Finish();
  void Abandon();

  struct Impl;

 private:
  explicit PdfWriter(std::unique_ptr<Impl> impl);
  Status PlaceImage(void* image, int width, int height, int xRes, int yRes);
  std::unique_ptr<Impl> impl_;
  int pages_ = 0;
};

}  // namespace imaging
