// SPDX-License-Identifier: MIT
#include "scand/pages.h"

#include "imaging/page_writer.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "scand/escl.h"

namespace trx9::scand {
namespace {

// Turns a page bitmap into the bytes of a PNG, JPEG or PDF by having an imaging page writer make a
// file and reading that file back. EncodePage picks the writer and converts line art for JPEG;
// WriteThrough handles the file. Nothing is kept between calls.
constexpr int kJpegQuality = 90;

// JPEG has no line art: the page as 8-bit grey, black and white.
imaging::PageBitmap GreyOf(const imaging::PageBitmap& page) {
  imaging::PageBitmap grey(page.Width(), page.Height(), 8);
  grey.xRes = page.xRes;
  grey.yRes = page.yRes;
  const bool oneIsBlack = page.OneIsBlack();
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x) {
      // Eight pixels to a byte, leftmost in the high bit: x = 10 is byte 1, shifted right by 5.
      const bool set = (page.Row(y)[x / 8] >> (7 - x % 8)) & 1;
      // Black becomes 0 under either polarity: a set bit when oneIsBlack, a clear bit when not.
      grey.Row(y)[x] = set == oneIsBlack ? 0 : 255;
    }
  return grey;
}

// One page through the page writer of `name`, into a private file that is read back and
// removed: the service writes what trx9-scan and quillet write.
imaging::Status WriteThrough(std::string_view name, const imaging::PageBitmap& page, std::string& out,
                             std::vector<imaging::RecognisedWord> words = {}) {
  const std::string dir = platform::folders::PrivateRuntimeDir();
  const imaging::FileFormat* format = imaging::FindFileFormat(name);
  if (format == nullptr) return imaging::Status::Failed("no page writer for " + std::string(name));
  const std::string path =
      platform::folders::Join(dir.empty() ? platform::folders::TempDir() : dir,
                              "trx9-scand-" + NewJobId() + std::string(format->extension));
  imaging::PageWriterOptions options;
  // Formats with a file per page ask for each page's name; the same path is given for any number,
  // so the page lands where it is read back.
  if (format->onePagePerFile) options.pagePath = [&](int) { return path; };
  imaging::Status status;
  auto writer = imaging::CreatePageWriter(name, path, options, status);
  if (!writer) return status;
  imaging::PageInfo info;
  info.creator = "trx9-scand";
  info.jpegQuality = kJpegQuality;
  info.words = std::move(words);
  status = writer->AddPage(page, info);
  if (status) status = writer->Finish();
  if (!status) return status;
  auto text = platform::files::ReadFile(path);
  // Removed before the read is checked, so a failed read leaves no file behind.
  platform::files::RemoveFile(path);
  if (!text) return imaging::Status::Failed("the page cannot be read back");
  // `out` changes only on success.
  out = std::move(*text);
  return imaging::Status::Ok();
}

}  // namespace

imaging::Status EncodePng(const imaging::PageBitmap& page, std::string& out) {
  return WriteThrough("png", page, out);
}

imaging::Status EncodePage(const imaging::PageBitmap& page, DocumentFormat format, std::string& out,
                           std::vector<imaging::RecognisedWord> words) {
  switch (format) {
    case DocumentFormat::Png:
      return WriteThrough("png", page, out);
    case DocumentFormat::Jpeg:
      // Both arms yield a bitmap by value, so a grey or colour page is copied here.
      return WriteThrough("jpeg", page.IsLineArt() ? GreyOf(page) : page, out);
    case DocumentFormat::Pdf:
      return WriteThrough("pdf", page, out, std::move(words));
  }
  return imaging::Status::Failed("unknown format");
}

}  // namespace trx9::scand
