// SPDX-License-Identifier: MIT
// JPEG page files on libjpeg-turbo: 8-bit grey and colour pages, baseline, with the page's
// resolution in the JFIF header. The format list's JPEG writer (page_writer.h) adds an EXIF
// block with the date and the software.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/status.h"

namespace imaging {

// The libjpeg quality (1 to 100) for an imaging-library quality factor, which runs the other
// way: 2 is the finest, 255 the smallest file. quality = 100 - factor, held to 1..100, so the
// factor 10 that the page writers use gives quality 90.
int JpegQualityFromFactor(int factor);

// Encodes a grey (8-bit) or colour (24-bit) page.
Status EncodeJpeg(const PageBitmap& page, int quality, std::vector<uint8_t>& out,
                  const RowProgress& progress = {});
// Writes a new file at `path`: whole or not at all.
Status WriteJpeg(const std::string& path, const PageBitmap& page, int quality,
                 const RowProgress& progress = {});

// Decodes a grey or colour JPEG image.
std::optional<PageBitmap> DecodeJpeg(const uint8_t* data, size_t size, std::string* reason = nullptr);
// Decodes a grey or colour JPEG file.
std::optional<PageBitmap> ReadJpeg(const std::string& path, std::string* reason = nullptr);

}  // namespace imaging
