// SPDX-License-Identifier: MIT
// TIFF page files on libtiff, one page or many in one file: grey and colour uncompressed,
// Deflate or LZW (with the horizontal predictor) or JPEG; line art uncompressed, Group 4 or
// Deflate. Strips of about 64 KB; every page says Software, DateTime and PageNumber n of total.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "imaging/page_bitmap.h"
#include "imaging/page_writer.h"
#include "imaging/status.h"

namespace imaging {

enum class TiffCompression { None, Group4 };

// Writes pages into one TIFF file. A writer made by Create builds the file under a temporary
// name beside `path` and Finish renames it into place, so `path` holds a whole file or none.
// Thread-bound.
class TiffWriter {
 public:
  static std::unique_ptr<TiffWriter> Create(const std::string& path, Status& status);
  // Writes into a file the caller opened (read and write) and still owns; Finish then only
  // completes the TIFF.
  static std::unique_ptr<TiffWriter> OnDescriptor(int fd, const std::string& name, Status& status);
  ~TiffWriter();  // an unfinished file is abandoned

  // Group 4 applies to line art only; other pages are written uncompressed.
  Status AddPage(const PageBitmap& page, TiffCompression compression, const RowProgress& progress = {});
  // The compression, resolution and tags from `info`; a compression that does not fit the
  // page (Group 4 for grey, JPEG for line art or 16 bits) is refused.
  Status AddPage(const PageBitmap& page, const PageInfo& info, const RowProgress& progress = {});
  int Pages() const { return pages_; }
  // Fills in the page total of every page and completes the file.
  Status Finish();
  // Drops the unfinished file.
  void Abandon();

  struct Impl;

 private:
  explicit TiffWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int pages_ = 0;
};

// One page in a new file at `path`.
Status WriteTiff(const std::string& path, const PageBitmap& page, TiffCompression compression,
                 const RowProgress& progress = {});

// The first page of a TIFF file with 1, 8 or 16 bits per sample, grey or RGB; nothing (and
// the reason) when it cannot be read.
std::optional<PageBitmap> ReadTiff(const std::string& path, std::string* reason = nullptr);

}  // namespace imaging
