// SPDX-License-Identifier: MIT
// One way to write scanned pages, whatever the file format: open, add pages with their
// resolution and metadata, finish (or abort). Each format is one implementation, made by name
// through the list of formats below; a new format is one source file and one line in that list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/status.h"

namespace imaging {

// How a page's pixels are coded. Auto is each format's own choice for the kind of page.
enum class Compression { Auto, None, Deflate, Lzw, Jpeg, Group4 };
// What Auto gives a halftone (dithered) line-art page: Group 4 codes dither into more bytes
// than the raw bits (about 270 %), Deflate into fewer (about 70 %).
inline constexpr Compression kHalftoneCompression = Compression::Deflate;
std::string_view CompressionName(Compression compression);  // "auto", "none", "deflate", ...
bool CompressionFromName(std::string_view name, Compression& compression);

// A word found on the page, for a searchable text layer: its box in pixels of the page,
// measured from the top left corner.
struct RecognisedWord {
  std::string text;  // UTF-8
  int x = 0, y = 0, width = 0, height = 0;
};

// What the writer needs besides the pixels. The document's fields (title, creator, producer,
// creation time) are taken from the first page. Times come from the caller, never from the
// clock inside the writer. Pages are numbered by the writer in the order they are added (a
// TIFF file's PageNumber n of total is filled in by Finish).
struct PageInfo {
  int xRes = 0, yRes = 0;    // dots per inch; 0 takes the bitmap's own
  std::string title;         // UTF-8; empty: PDF takes the file's name, the others write none
  std::string creator;       // the application that scanned ("trx9-scan 1.4")
  std::string producer;      // empty: "TRX9 imaging"
  int64_t creationTime = 0;  // seconds since 1970-01-01 UTC; 0 writes no date
  int utcOffsetMinutes = 0;  // the local time zone the date is shown in
  Compression compression = Compression::Auto;
  int jpegQuality = 90;   // libjpeg quality, 1 to 100
  bool halftone = false;  // line art that is a dithered picture rather than text
  std::vector<RecognisedWord> words;
};

struct PageWriterOptions {
  bool pdfA = false;  // PDF: write PDF/A-2b
  // Formats of one file per page: the file of page n (from 1); the path given to Open is then
  // not used. Unset: that path holds the one page the writer takes.
  std::function<std::string(int page)> pagePath;
  RowProgress progress;  // rows encoded of the page being written; false abandons the page
};

// A document being written. The file appears under its name complete or not at all; a process
// that is killed leaves nothing. Thread-bound: one thread at a time.
class PageWriter {
 public:
  virtual ~PageWriter() = default;  // an unfinished document is abandoned
  // Claims the output at once, so a folder that is missing or closed shows before a page is
  // scanned.
  virtual Status Open(const std::string& path) = 0;
  virtual Status AddPage(const PageBitmap& page, const PageInfo& info) = 0;
  // Completes the file (for one file per page, the pages are complete as they are added).
  // With no page added nothing is written and the result is a failure.
  virtual Status Finish() = 0;
  // Drops what is not finished; files already complete stay.
  virtual void Abort() = 0;
  virtual int Pages() const = 0;
  // The largest amount of page data the writer held at one time, in bytes.
  virtual size_t PeakBufferBytes() const { return 0; }
};

// The kinds of page a format takes.
struct PageKinds {
  bool lineArt = false, grey8 = false, grey16 = false, colour24 = false, colour48 = false;
  bool Takes(const PageBitmap& page) const;
};

struct FileFormat {
  std::string_view name;       // "pdf", "tiff", "jpeg", "png", "pnm"
  std::string_view extension;  // ".pdf", ".tif", ...
  std::string_view description;
  bool onePagePerFile = false;
  PageKinds kinds;
  std::vector<Compression> compressions;  // the choices besides Auto
  std::unique_ptr<PageWriter> (*create)(const PageWriterOptions& options) = nullptr;
};

// The list never changes: thread-safe.
const std::vector<FileFormat>& FileFormats();
// By name or by extension (with or without the dot), ignoring case; null when unknown.
const FileFormat* FindFileFormat(std::string_view nameOrExtension);
// A writer of `format`, opened on `path`; null with the reason in `status`.
std::unique_ptr<PageWriter> CreatePageWriter(std::string_view format, const std::string& path,
                                             const PageWriterOptions& options, Status& status);

}  // namespace imaging
