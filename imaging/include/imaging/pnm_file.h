// SPDX-License-Identifier: MIT
// Netpbm page files: P4 for line art, P5 for grey, P6 for colour; 16-bit samples as maxval
// 65535 (big-endian, as the format wants).
#pragma once

#include <string>

#include "imaging/page_bitmap.h"
#include "imaging/status.h"

namespace imaging {

// Writes a new file at `path`: whole or not at all.
Status WritePnm(const std::string& path, const PageBitmap& page, const RowProgress& progress = {});

}  // namespace imaging
