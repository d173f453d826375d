// SPDX-License-Identifier: MIT
// A scanned page as the document a client fetches, through the imaging page writers (the same
// files trx9-scan and quillet write). Thread-bound per call.
#pragma once

#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/page_writer.h"
#include "imaging/status.h"
#include "scand/escl.h"

namespace trx9::scand {

// PNG of a line-art, 8-bit grey or 24-bit colour page, with its resolution.
imaging::Status EncodePng(const imaging::PageBitmap& page, std::string& out);

// The page in `format`; a PDF of one page goes through a private temporary file. `words` give a
// PDF its text layer (the image formats have none).
imaging::Status EncodePage(const imaging::PageBitmap& page, DocumentFormat format, std::string& out,
                           std::vector<imaging::RecognisedWord> words = {});

}  // namespace trx9::scand
