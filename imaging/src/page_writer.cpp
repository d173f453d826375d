// SPDX-License-Identifier: MIT
#include "imaging/page_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "writers.h"

namespace imaging {

namespace {

// Turns a format name into an opened page writer and supplies what the writers share. A name or
// alias is looked up in one static table, whose entries carry the accepted page kinds, the
// compressions and a factory; the writer from that factory must open its path before the caller
// gets it. The helpers below serve dates, producer and file errors. The one-file-per-page writer
// claims a file, passes it to an encoder callback and commits it only if the encoder succeeds.
constexpr PageKinds kEveryKind{true, true, true, true, true};
constexpr PageKinds kEightBit{false, true, false, true, false};
constexpr PageKinds kPdfKinds{true, true, false, true, false};

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal cannot run past the end of b. The casts matter
  // because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view CompressionName(Compression compression) {
  switch (compression) {
    case Compression::Auto:
      return "auto";
    case Compression::None:
      return "none";
    case Compression::Deflate:
      return "deflate";
    case Compression::Lzw:
      return "lzw";
    case Compression::Jpeg:
      return "jpeg";
    case Compression::Group4:
      return "g4";
  }
  // A value that matches no case reads as "auto".
  return "auto";
}

// Compares against CompressionName, so each spelling lives in one place. When nothing matches,
// `compression` keeps its old value.
bool CompressionFromName(std::string_view name, Compression& compression) {
  for (Compression c : {Compression::Auto, Compression::None, Compression::Deflate, Compression::Lzw,
                        Compression::Jpeg, Compression::Group4})
    if (SameName(name, CompressionName(c))) {
      compression = c;
      return true;
    }
  return false;
}

bool PageKinds::Takes(const PageBitmap& page) const {
  switch (page.BitsPerPixel()) {
    case 1:
      return lineArt;
    case 8:
      return grey8;
    case 16:
      return grey16;
    case 24:
      return colour24;
    case 48:
      return colour48;
    default:
      return false;
  }
}

// The formats, in the order front ends offer them. A new format is a line here.
const std::vector<FileFormat>& FileFormats() {
  using C = Compression;
  // Built on the first call and kept until the program ends, so the pointers FindFileFormat hands
  // out stay valid.
  static const std::vector<FileFormat> formats = {
      {"pdf",
       ".pdf",
       "PDF document",
       false,
       kPdfKinds,
       {C::Group4, C::Jpeg, C::Deflate},
       detail::NewPdfWriter},
      {"tiff",
       ".tif",
       "TIFF, all pages in one file",
       false,
       kEveryKind,
       {C::None, C::Deflate, C::Lzw, C::Jpeg, C::Group4},
       detail::NewTiffWriter},
      {"jpeg", ".jpg", "JPEG, one file per page", true, kEightBit, {C::Jpeg}, detail::NewJpegWriter},
      {"png", ".png", "PNG, one file per page", true, kEveryKind, {C::Deflate}, detail::NewPngWriter},
      {"pnm",
       ".pnm",
       "Netpbm (PBM, PGM, PPM), one file per page",
       true,
       kEveryKind,
       {C::None},
       detail::NewPnmWriter},
  };
  return formats;
}

const FileFormat* FindFileFormat(std::string_view name) {
  // One leading dot is dropped, so a file suffix works as a name: ".JPG" becomes "JPG", then
  // "jpeg" through the aliases.
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  static const struct {
    std::string_view alias, format;
  } aliases[] = {{"tif", "tiff"}, {"jpg", "jpeg"}, {"pbm", "pnm"}, {"pgm", "pnm"}, {"ppm", "pnm"}};
  // The loop may run on after a hit because no alias leads to another alias.
  for (const auto& a : aliases)
    if (SameName(name, a.alias)) name = a.format;
  for (const FileFormat& f : FileFormats())
    if (SameName(name, f.name)) return &f;
  return nullptr;
}

std::unique_ptr<PageWriter> CreatePageWriter(std::string_view format, const std::string& path,
                                             const PageWriterOptions& options, Status& status) {
  const FileFormat* f = FindFileFormat(format);
  if (!f) {
    status = Status::Failed("unknown file format \"" + std::string(format) + "\"");
    return nullptr;
  }
  auto writer = f->create(options);
  status = writer->Open(path);
  // A writer that could not open is destroyed here; the caller gets null and finds the reason in
  // `status`.
  if (!status) return nullptr;
  return writer;
}

namespace detail {

std::string ProducerOf(const PageInfo& info) {
  return info.producer.empty() ? std::string("TRX9 imaging") : info.producer;
}

CivilTime CivilTimeOf(int64_t utcSeconds, int offsetMinutes) {
  using namespace std::chrono;
  // The offset goes in before the split into fields, so they come out as local time. Floor, not
  // truncation, keeps times before 1970 right: -1 second gives the day before the epoch and
  // 23:59:59.
  const sys_seconds t{seconds{utcSeconds + int64_t{offsetMinutes} * 60}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

std::string ExifDateTime(const PageInfo& info) {
  // A time of 0 counts as not set and gives an empty text, not 1970.
  if (info.creationTime == 0) return {};
  const CivilTime c = CivilTimeOf(info.creationTime, info.utcOffsetMinutes);
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return text;
}

Status FileFailure(const platform::files::PendingFile& file) {
  // A failure that left no error code is reported as an I/O error.
  return Status::Failed(platform::files::ErrorText(file.Error() != 0 ? file.Error() : EIO));
}

namespace {

// One file per page: page n goes to options.pagePath(n), or to the opened path alone.
class FilePerPageWriter final : public PageWriter {
 public:
  FilePerPageWriter(std::string_view name, EncodeIntoFile encode, const PageWriterOptions& options)
      : name_(name), encode_(std::move(encode)), options_(options) {}

  Status Open(const std::string& path) override {
    path_ = path;
    // The first page's file is claimed at once, so a path that cannot be created fails here and
    // not after a page has been prepared.
    return Claim(1);
  }

  Status AddPage(const PageBitmap& page, const PageInfo& info) override {
    if (path_.empty()) return Status::Failed("the writer is not open");
    if (page.Empty()) return Status::Failed("the page is empty");
    // Without pagePath there is only one name, so a second page is refused before it could take
    // the first one's place.
    if (pages_ > 0 && !options_.pagePath)
      return Status::Failed(std::string(name_) + " holds one page per file");
    // For the first page the file from Open is still there. Each page ends with file_ reset, so
    // later ones claim their own here; a failed page is not counted, and the next call claims the
    // same number again.
    if (!file_) {
      Status claimed = Claim(pages_ + 1);
      if (!claimed) return claimed;
    }
    Status status = encode_(*file_, page, info, options_.progress);
    // FileFailure reads the error from the file, so it has to run before the reset that follows.
    if (status && !file_->Commit()) status = FileFailure(*file_);
    file_.reset();
    if (status) ++pages_;
    return status;
  }

  Status Finish() override {
    // Written pages were committed by AddPage already; a file left here was claimed but got no
    // page.
    file_.reset();
    return pages_ > 0 ? Status::Ok() : Status::Failed("no page was written");
  }
  void Abort() override { file_.reset(); }
  int Pages() const override { return pages_; }

 private:
  Status Claim(int page) {
    // Page numbers start at 1. With pagePath set, the opened path names no file and only shows
    // AddPage that Open was called.
    const std::string path = options_.pagePath ? options_.pagePath(page) : path_;
    int error = 0;
    file_ = platform::files::PendingFile::Create(path, error);
    if (!file_) return Status::Failed(platform::files::ErrorText(error));
    return Status::Ok();
  }

  // Only a view, so the characters behind the name must outlive the writer.
  std::string_view name_;
  EncodeIntoFile encode_;
  PageWriterOptions options_;
  std::string path_;
  std::unique_ptr<platform::files::PendingFile> file_;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<PageWriter> NewFilePerPageWriter(std::string_view formatName, EncodeIntoFile encode,
                                                 const PageWriterOptions& options) {
  return std::make_unique<FilePerPageWriter>(formatName, std::move(encode), options);
}

}  // namespace detail
}  // namespace imaging
