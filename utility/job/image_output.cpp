#include "job/image_output.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "imaging/jpeg_file.h"
#include "imaging/tiff_file.h"
#include "job/scan_request.h"
#include "platform/files.h"
#include "platform/output_file.h"

namespace quillet {
namespace {

std::string Local(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

WriteResult Failed(const QString& file, const std::string& reason) {
  return {false, file, QString::fromStdString(reason)};
}

// The work bitmap of a line-art PDF page goes through a Group 4 TIFF, as it always has; the
// file is ours alone (created exclusively, mode 0600) and removed at once.
std::optional<imaging::PageBitmap> ThroughGroup4(const imaging::PageBitmap& page, std::string& reason) {
  auto temp = platform::files::CreateTempFile("quillet-page-");
  if (!temp) {
    reason = "no temporary file: " + platform::files::ErrorText(errno);
    return std::nullopt;
  }
  std::optional<imaging::PageBitmap> back;
  imaging::Status status;
  auto writer = imaging::TiffWriter::OnDescriptor(temp->fd, temp->path, status);
  if (writer) status = writer->AddPage(page, imaging::TiffCompression::Group4);
  if (writer && status) status = writer->Finish();
  writer.reset();
  platform::files::CloseFile(temp->fd);
  if (status) {
    back = imaging::ReadTiff(temp->path, &reason);
  } else {
    reason = status.reason;
  }
  int ignored = 0;
  platform::files::RemoveFile(temp->path, ignored);
  if (back) {
    back->xRes = page.xRes;
    back->yRes = page.yRes;
  }
  return back;
}

}  // namespace

PageFormat OutputFormat(int saveFormat, int imageType) {
  const bool lineArt = imageType == 0;
  switch (saveFormat) {
    case 0:
      return PageFormat::Pdf;
    case 1:
      return lineArt ? PageFormat::TiffGroup4 : PageFormat::TiffPlain;
    case 2:
    case 3:
      return lineArt ? PageFormat::TiffPlain : PageFormat::Jpeg;
    default:
      return PageFormat::Nothing;
  }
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
  palette.resize(mode == 3 ? 0 : static_cast<size_t>(paletteSize));
  imaging::PageBitmap page(width, lines, bits, std::move(palette), stride);
  page.xRes = page.yRes = resolution;
  return page;
}

PageOutput::PageOutput() = default;
PageOutput::~PageOutput() = default;

WriteResult PageOutput::WritePageFile(imaging::PageBitmap& page, PageFormat format, const QString& base,
                                      int pageNumber, int sizeIndex, int resolution) {
  const QString name = PageFileName(base, pageNumber, ExtensionOf(format));
  const std::string path = Local(name);
  int error = 0;
  if (!platform::files::RemoveFile(path, error)) return Failed(name, platform::files::ErrorText(error));

  const imaging::PageBitmap* out = &page;
  imaging::PageBitmap resized;
  const PaperInches paper = PaperOf(sizeIndex);
  if (sizeIndex < 2 && page.IsLineArt() && paper.width > 0) {
    resized =
        page.Resized(static_cast<int>(paper.width * resolution), static_cast<int>(paper.length * resolution));
    out = &resized;
  }
  imaging::Status status;
  switch (format) {
    case PageFormat::TiffGroup4:
      status = imaging::WriteTiff(path, *out, imaging::TiffCompression::Group4, progress_);
      break;
    case PageFormat::TiffPlain:
      status = imaging::WriteTiff(path, *out, imaging::TiffCompression::None, progress_);
      break;
    case PageFormat::Jpeg:
      status = imaging::WriteJpeg(path, *out, imaging::JpegQualityFromFactor(kJpegQualityFactor), progress_);
      break;
    default:
      return {};
  }
  if (!status) return Failed(name, status.reason);
  return {true, name, {}};
}

WriteResult PageOutput::WritePdfPage(const QString& path, int pageNumber, int resolution,
                                     const imaging::PageBitmap& page) {
  if (pageNumber == 1 || !pdf_) {
    imaging::Status status;
    pdf_ = imaging::PdfWriter::Create(Local(path), status);
    pdfPath_ = path;
    if (!pdf_) return Failed(path, status.reason);
  }
  imaging::Status status;
  if (page.IsLineArt()) {
    std::string reason;
    auto work = ThroughGroup4(page, reason);
    if (!work) return Failed(path, reason);
    // A line-art page goes to the PDF writer a whole number of bytes wide.
    if (work->Width() != 1696 && work->BytesPerLine() * 8 != work->Width())
      *work = work->Resized(work->BytesPerLine() * 8, work->Height());
    status = pdf_->AddPage(*work, imaging::JpegQualityFromFactor(kJpegQualityFactor));
  } else if (page.xRes == resolution && page.yRes == resolution) {
    status = pdf_->AddPage(page, imaging::JpegQualityFromFactor(kJpegQualityFactor));
  } else {
    imaging::PageBitmap work = page;
    work.xRes = work.yRes = resolution;
    status = pdf_->AddPage(work, imaging::JpegQualityFromFactor(kJpegQualityFactor));
  }
  if (!status) return Failed(path, status.reason);
  return {true, path, {}};
}

WriteResult PageOutput::FinishPdf() {
  if (!pdf_) return {};
  const imaging::Status status = pdf_->Finish();
  pdf_.reset();
  if (!status) return Failed(pdfPath_, status.reason);
  return {true, pdfPath_, {}};
}

}  // namespace quillet
