// SPDX-License-Identifier: MIT
// What the format files share inside imaging/: their factories for the format list, the
// writer of one file per page, dates and the Group 4 coder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/page_writer.h"
#include "platform/output_file.h"

namespace imaging::detail {

std::unique_ptr<PageWriter> NewPdfWriter(const PageWriterOptions& options);
std::unique_ptr<PageWriter> NewTiffWriter(const PageWriterOptions& options);
std::unique_ptr<PageWriter> NewJpegWriter(const PageWriterOptions& options);
std::unique_ptr<PageWriter> NewPngWriter(const PageWriterOptions& options);
std::unique_ptr<PageWriter> NewPnmWriter(const PageWriterOptions& options);

// The page's resolution: the one in `info`, else the bitmap's.
inline int XResOf(const PageBitmap& page, const PageInfo& info) {
  return info.xRes > 0 ? info.xRes : page.xRes;
}
inline int YResOf(const PageBitmap& page, const PageInfo& info) {
  return info.yRes > 0 ? info.yRes : page.yRes;
}
std::string ProducerOf(const PageInfo& info);

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The wall-clock time `offsetMinutes` east of UTC.
CivilTime CivilTimeOf(int64_t utcSeconds, int offsetMinutes);
// "2026:12:19 16:36:42", the form of TIFF and EXIF; empty for no time.
std::string ExifDateTime(const PageInfo& info);

// Encodes one page into a file that is already open.
using EncodeIntoFile = std::function<Status(platform::files::PendingFile& file, const PageBitmap& page,
                                            const PageInfo& info, const RowProgress& progress)>;
// A writer of one file per page: each page's file is complete when AddPage returns.
std::unique_ptr<PageWriter> NewFilePerPageWriter(std::string_view formatName, EncodeIntoFile encode,
                                                 const PageWriterOptions& options);

// The failure of a pending file, in words.
Status FileFailure(const platform::files::PendingFile& file);

// The page's line art as one CCITT Group 4 stream (K -1, set bits black, rows byte-aligned
// as TIFF and PDF read them).
Status EncodeGroup4(const PageBitmap& page, std::vector<uint8_t>& out);

// A JPEG of the page with the given density and, when `dateTime` is not empty, an EXIF block
// with DateTime and Software.
Status EncodeJpegWith(const PageBitmap& page, int quality, int xRes, int yRes, const std::string& dateTime,
                      const std::string& software, std::vector<uint8_t>& out, const RowProgress& progress);

}  // namespace imaging::detail
