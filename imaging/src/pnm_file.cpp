// SPDX-License-Identifier: MIT
#include "imaging/pnm_file.h"

#include <string>
#include <vector>

#include "platform/output_file.h"
#include "writers.h"

namespace imaging {
namespace {

// Writes a page as a binary PNM: P4 for line art, P5 for grey, P6 for colour. EncodePnm builds the
// text header, then converts and writes row by row; WritePnm wraps it for a single path and
// commits the file at the end, while NewPnmWriter hands the same encoder to the shared page
// writer.
Status EncodePnm(platform::files::PendingFile& file, const PageBitmap& page, const RowProgress& progress) {
  if (page.Empty()) return Status::Failed("the page is empty");
  const char* magic = page.IsLineArt() ? "P4" : page.IsColour() ? "P6" : "P5";
  std::string header =
      std::string(magic) + "\n" + std::to_string(page.Width()) + " " + std::to_string(page.Height()) + "\n";
  // P4 has no maximum value line. An 8-bit grey A4 page at 300 dpi starts with P5, 2480 3508 and
  // 255.
  if (!page.IsLineArt()) header += page.BitsPerSample() == 16 ? "65535\n" : "255\n";
  file.Write(header.data(), header.size());
  const size_t rowBytes = static_cast<size_t>(page.PixelBytesPerLine());
  std::vector<uint8_t> row(rowBytes);
  // P4 wants set bits black; grey and colour samples go most significant byte first.
  const bool flipBits = page.IsLineArt() && !page.OneIsBlack();
  const bool swap16 = page.BitsPerSample() == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  for (int y = 0; y < page.Height(); ++y) {
    const uint8_t* src = page.Row(y);
    // The row is changed in a copy because the page is const. Line art is inverted when its set
    // bits are white, the opposite case to PNG.
    for (size_t i = 0; i < rowBytes; ++i) row[i] = flipBits ? static_cast<uint8_t>(~src[i]) : src[i];
    if (swap16)
      for (size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(row[i], row[i + 1]);
    if (!file.Write(row.data(), rowBytes)) return detail::FileFailure(file);
    if (progress && !progress(y + 1, page.Height())) return Status::Failed("cancelled");
  }
  return Status::Ok();
}

}  // namespace

Status WritePnm(const std::string& path, const PageBitmap& page, const RowProgress& progress) {
  // Tested before Create, so an empty page does not touch the path; EncodePnm tests again for
  // callers that come through the page writer.
  if (page.Empty()) return Status::Failed("the page is empty");
  int error = 0;
  auto file = platform::files::PendingFile::Create(path, error);
  if (!file) return Status::Failed(platform::files::ErrorText(error));
  Status status = EncodePnm(*file, page, progress);
  // A failed or cancelled page returns before Commit, which runs only once the whole page is
  // written.
  if (!status) return status;
  if (!file->Commit()) return detail::FileFailure(*file);
  return Status::Ok();
}

namespace detail {

std::unique_ptr<PageWriter> NewPnmWriter(const PageWriterOptions& options) {
  return NewFilePerPageWriter(
      "PNM",
      [](platform::files::PendingFile& file, const PageBitmap& page, const PageInfo&,
         const RowProgress& progress) { return EncodePnm(file, page, progress); },
      options);
}

}  // namespace detail
}  // namespace imaging
