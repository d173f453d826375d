// SPDX-License-Identifier: MIT
// Image output of a scan job: the page bitmap made for the scan data, page files with
// numbered names (TIFF, Group 4 TIFF, JPEG) and the job's PDF file, all written through the
// imaging page writers, in the destination's folder and nowhere else. No window: the job
// shows what these report. Thread-bound (GUI thread).
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/function_item.h"
#include "imaging/page_bitmap.h"
#include "imaging/page_writer.h"
#include "imaging/status.h"

namespace quillet {

// What a page becomes, by save format and image type.
enum class PageFormat { Pdf, TiffGroup4, TiffPlain, Jpeg, Nothing };
PageFormat OutputFormat(SaveFormat saveFormat, int imageType);
QString ExtensionOf(PageFormat format);  // ".tif", ".jpg"; empty for PDF and nothing

// The quality factor of every JPEG the job writes, and the libjpeg quality it means.
inline constexpr int kJpegQualityFactor = 10;

// A zero-filled page for `lines` lines of `stride` bytes: line art (mode 0, palette white and
// black), grey (mode 2, 256 greys) or colour (mode 3, no palette), at `resolution` dpi.
// Throws std::bad_alloc when the memory is not there.
imaging::PageBitmap PrepareBitmap(int stride, int lines, int paletteSize, int mode, int resolution);

struct WriteResult {
  bool ok = true;
  QString file;    // the file written (or that could not be written)
  QString reason;  // why not
};

// What every file of a job says about itself: the program that scanned and the job's date.
struct JobMetadata {
  std::string creator;       // "quillet 0.1.0"
  int64_t creationTime = 0;  // seconds since 1970 UTC; 0 writes no date
  int utcOffsetMinutes = 0;
  bool pdfA = false;  // PDF files as PDF/A-2b
};
// The program's name and version, the date now from the platform's wall clock.
JobMetadata JobMetadataNow(bool pdfA);

class PageOutput {
 public:
  explicit PageOutput(JobMetadata metadata = {});
  ~PageOutput();

  // Rows written so far of the page file being saved (PDF pages have none); false stops the
  // save.
  void SetRowProgress(imaging::RowProgress progress) { progress_ = std::move(progress); }

  // A page file named base + six-digit page number + extension, replacing one of that name.
  // A line-art A4 or Letter page (size index 0 or 1) is first resized to its paper at the
  // resolution, unless `toPaper` is false (a page cropped to its sheet keeps the sheet's size).
  WriteResult WritePageFile(imaging::PageBitmap& page, PageFormat format, const QString& base, int pageNumber,
                            int sizeIndex, int resolution, bool toPaper = true);

  // Adds a page to the job's PDF file at `path`; page 1 begins the file. `words`, recognised
  // on the page, become its invisible text layer.
  WriteResult WritePdfPage(const QString& path, int pageNumber, int resolution,
                           const imaging::PageBitmap& page, std::vector<imaging::RecognisedWord> words = {});
  bool PdfBegun() const { return pdf_ != nullptr; }
  // Writes the PDF file of the pages added (whole, or not at all).
  WriteResult FinishPdf();

 private:
  imaging::PageInfo InfoFor(const QString& file, int resolution) const;
  imaging::PageWriterOptions Options(bool rowProgress) const;

  JobMetadata metadata_;
  imaging::RowProgress progress_;
  std::unique_ptr<imaging::PageWriter> pdf_;
  QString pdfPath_;
};

}  // namespace quillet
