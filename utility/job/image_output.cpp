// SPDX-License-Identifier: MIT
#include "job/image_output.h"

#include <QFile>
#include <QFileInfo>

#include "imaging/jpeg_file.h"
#include "job/scan_request.h"
#include "platform/clock.h"
#include "platform/output_file.h"

namespace quillet {
namespace {

// Turns scanned pages into files, either one file per page or one PDF for the whole job. The save
// format and image type select a page format, and a bitmap prepared to match the scan data is
// filled elsewhere and handed back for writing. A page file has its writer created, used and
// finished within one call. The PDF writer instead stays open between calls, from its first page
// until FinishPdf. Results are returned as values holding the file name and, on failure, a reason.
std::string Local(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

WriteResult Failed(const QString& file, const std::string& reason) {
  return {false, file, QString::fromStdString(reason)};
}

// The page writer's name for a page file's format.
const char* WriterName(PageFormat format) {
  // Both TIFF formats share one writer; the compression set in the page info tells them apart.
  return format == PageFormat::Jpeg ? "jpeg" : "tiff";
}

}  // namespace

// The clock is read once here and the result kept for the job, so files written with it carry the
// same date.
JobMetadata JobMetadataNow(bool pdfA) {
  const platform::WallTime now = platform::WallClockNow();
  return {"quillet " TRX9_VERSION, now.utcSeconds, now.utcOffsetMinutes, pdfA};
}

// JPEG has no one-bit form, so line art saved as JPEG becomes an uncompressed TIFF, while line art
// saved as TIFF uses Group 4.
PageFormat OutputFormat(SaveFormat saveFormat, int imageType) {
  const bool lineArt = imageType == 0;
  switch (saveFormat) {
    case SaveFormat::Pdf:
      return PageFormat::Pdf;
    case SaveFormat::Tiff:
      return lineArt ? PageFormat::TiffGroup4 : PageFormat::TiffPlain;
    case SaveFormat::Jpeg:
    case SaveFormat::JpegToo:
      return lineArt ? PageFormat::TiffPlain : PageFormat::Jpeg;
  }
  return PageFormat::Nothing;
}

QString ExtensionOf(PageFormat format) {
  switch (format) {
    case PageFormat::TiffGroup4:
    case PageFormat::TiffPlain:
      return QStringLiteral(".tif");
    case PageFormat::Jpeg:
      return QStringLiteral(".jpg");
    default:
      return {};
  }
}

// Width in pixels is derived from the bytes in a row: 310 bytes give 2480 pixels in mode 0, and
// 7440 bytes give 2480 in mode 3. Other modes use one byte per pixel. The stride is passed on too,
// so rows keep the length of the scan data.
imaging::PageBitmap PrepareBitmap(int stride, int lines, int paletteSize, int mode, int resolution) {
  std::vector<imaging::Rgb> palette;
  int width = stride, bits = 8;
  if (mode == 0) {
    palette = {{255, 255, 255}, {0, 0, 0}};
    width = 8 * stride;
    bits = 1;
  } else if (mode == 3) {
    width = stride / 3;
    bits = 24;
  } else {
    for (int i = 0; i < 256; ++i) palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
  }
  // Cuts the palette to the size asked for, or extends it with default entries; colour pages end
  // up with none.
  palette.resize(mode == 3 ? 0 : static_cast<size_t>(paletteSize));
  imaging::PageBitmap page(width, lines, bits, std::move(palette), stride);
  page.xRes = page.yRes = resolution;
  return page;
}

PageOutput::PageOutput(JobMetadata metadata) : metadata_(std::move(metadata)) {}
PageOutput::~PageOutput() = default;

imaging::PageInfo PageOutput::InfoFor(const QString& file, int resolution) const {
  imaging::PageInfo info;
  info.xRes = info.yRes = resolution;
  info.title = QFileInfo(file).fileName().toStdString();
  info.creator = metadata_.creator;
  info.creationTime = metadata_.creationTime;
  info.utcOffsetMinutes = metadata_.utcOffsetMinutes;
  info.jpegQuality = imaging::JpegQualityFromFactor(kJpegQualityFactor);
  return info;
}

imaging::PageWriterOptions PageOutput::Options(bool rowProgress) const {
  imaging::PageWriterOptions options;
  options.pdfA = metadata_.pdfA;
  if (rowProgress) options.progress = progress_;
  return options;
}

WriteResult PageOutput::WritePageFile(imaging::PageBitmap& page, PageFormat format, const QString& base,
                                      int pageNumber, int sizeIndex, int resolution, bool toPaper) {
  // These formats have no page file, so the result is a success with an empty file name.
  if (format == PageFormat::Pdf || format == PageFormat::Nothing) return {};
  const QString name = PageFileName(base, pageNumber, ExtensionOf(format));
  const std::string path = Local(name);
  int error = 0;
  // An older file of this name goes first; if it cannot be removed, nothing is written.
  if (!platform::files::RemoveFile(path, error)) return Failed(name, platform::files::ErrorText(error));

  const imaging::PageBitmap* out = &page;
  imaging::PageBitmap resized;
  const PaperInches paper = PaperOf(sizeIndex);
  // Only one-bit pages of the first two paper sizes are fitted, and only when the paper's width is
  // known.
  if (toPaper && sizeIndex < 2 && page.IsLineArt() && paper.width > 0) {
    // Inches times dpi, with the fraction cut off: 8.5 inches at 300 dpi make 2550 pixels. The
    // caller's page is left unchanged.
    resized =
        page.Resized(static_cast<int>(paper.width * resolution), static_cast<int>(paper.length * resolution));
    out = &resized;
  }
  imaging::PageInfo info = InfoFor(name, out->xRes);
  if (format == PageFormat::TiffGroup4) info.compression = imaging::Compression::Group4;
  if (format == PageFormat::TiffPlain) info.compression = imaging::Compression::None;
  if (format == PageFormat::Jpeg) info.compression = imaging::Compression::Jpeg;
  // One writer per page file: each file is complete (page 1 of 1) when it has its name.
  imaging::Status status;
  auto writer = imaging::CreatePageWriter(WriterName(format), path, Options(true), status);
  // Each step runs only if the one before succeeded, and a failure in either aborts the writer.
  // When no writer could be created, the status already holds the reason.
  if (writer) status = writer->AddPage(*out, info);
  if (writer && status) status = writer->Finish();
  if (writer && !status) writer->Abort();
  if (!status) return Failed(name, status.reason);
  return {true, name, {}};
}

WriteResult PageOutput::WritePdfPage(const QString& path, int pageNumber, int resolution,
                                     const imaging::PageBitmap& page,
                                     std::vector<imaging::RecognisedWord> words) {
  // A later page number also begins a file when none is open, so a job need not start at page 1.
  if (pageNumber == 1 || !pdf_) {
    imaging::Status status;
    // The PDF's pages are written without the row progress, as they always have been.
    pdf_ = imaging::CreatePageWriter("pdf", Local(path), Options(false), status);
    // Remembered because FinishPdf takes no path but reports one.
    pdfPath_ = path;
    if (!pdf_) return Failed(path, status.reason);
  }
  imaging::PageInfo info = InfoFor(path, resolution);
  info.words = std::move(words);
  imaging::Status status;
  // Line art goes to the PDF as whole 32-bit words of a row, as the page bitmap's packed form
  // has always given it; a page 1696 pixels wide stays as it is.
  const int wordWidth = (page.Width() + 31) / 32 * 32;
  // Widths are rounded up to a multiple of 32: 1700 pixels become 1728.
  if (page.IsLineArt() && page.Width() != 1696 && wordWidth != page.Width()) {
    // The text layer stretches with the page, so each word stays over its picture.
    for (imaging::RecognisedWord& word : info.words) {
      // At 1700 to 1728 pixels, a word at x 850 moves to 864. The product is taken in 64 bits so
      // that it cannot overflow an int.
      word.x = static_cast<int>(int64_t{word.x} * wordWidth / page.Width());
      word.width = static_cast<int>(int64_t{word.width} * wordWidth / page.Width());
    }
    // Only the width changes, so the words' vertical positions need no scaling.
    status = pdf_->AddPage(page.Resized(wordWidth, page.Height()), info);
  } else {
    status = pdf_->AddPage(page, info);
  }
  if (!status) return Failed(path, status.reason);
  return {true, path, {}};
}

// With no PDF open this is a success with an empty file name. The writer is dropped on success and
// failure alike, so the next page added begins a new file.
WriteResult PageOutput::FinishPdf() {
  if (!pdf_) return {};
  const imaging::Status status = pdf_->Finish();
  if (!status) pdf_->Abort();
  pdf_.reset();
  if (!status) return Failed(pdfPath_, status.reason);
  return {true, pdfPath_, {}};
}

}  // namespace quillet
