// SPDX-License-Identifier: MIT
// The page as 8-bit grey rows, shared by the processing steps. Internal to imaging.
#pragma once

#include <cstdint>

#include "imaging/page_bitmap.h"

namespace imaging::process {

void GreyRow(const PageBitmap& page, int y, uint8_t* out);  // Width() bytes, 0 black

}  // namespace imaging::process
