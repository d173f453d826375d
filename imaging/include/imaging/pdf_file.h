// SPDX-License-Identifier: MIT
// PDF files of scanned pages, written as the pages come: each page's image, content and page
// object go to the file when the page is added; the page tree, the document's metadata and
// the cross-reference table when it is finished. Each page is one image at its resolution,
// the page as large as the paper: line art as a CCITT Group 4 stream, grey and colour as the
// JPEG stream itself (no second encoding). The writer holds one page's coded image at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/page_writer.h"
#include "imaging/status.h"

namespace imaging {

// The file has no name until Finish links it into place: `path` holds a complete PDF of the
// pages added, or nothing new. Thread-bound.
class PdfWriter {
 public:
  // Claims the file at once, so a folder that is missing or closed shows before the first
  // page is scanned.
  static std::unique_ptr<PdfWriter> Create(const std::string& path, Status& status,
                                           const PageWriterOptions& options = {});
  ~PdfWriter();  // an unfinished file is abandoned

  // Line art, 8-bit grey or 24-bit colour; grey and colour are encoded at `jpegQuality`.
  Status AddPage(const PageBitmap& page, int jpegQuality);
  Status AddPage(const PageBitmap& page, const PageInfo& info);
  int Pages() const;
  const std::string& Path() const { return path_; }
  // The largest amount of page data held at one time, bookkeeping included.
  size_t PeakBufferBytes() const;

  Status Finish();
  void Abandon();

 private:
  PdfWriter(std::unique_ptr<PageWriter> writer, std::string path)
      : writer_(std::move(writer)), path_(std::move(path)) {}
  std::unique_ptr<PageWriter> writer_;
  std::string path_;
};

}  // namespace imaging
