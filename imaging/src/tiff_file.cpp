// SPDX-License-Identifier: MIT
#include "imaging/tiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/output_file.h"
#include "writers.h"

namespace imaging {

namespace files = platform::files;

// Writes bitmaps as pages of one TIFF through libtiff, reads the first image of a TIFF back, and
// codes a single line-art page as a bare Group 4 stream. libtiff does its file work through
// callbacks that get this struct as their handle, so descriptor, first I/O error and last message
// are shared between them and the writer. Create or OnDescriptor starts a file, AddPage appends
// one directory per call, and Finish flushes, patches the page totals and commits; Abandon drops
// the output instead. The Group 4 coder runs the same library over a memory buffer.
struct TiffWriter::Impl {
  std::unique_ptr<files::PendingFile> pending;  // null when writing into the caller's file
  int fd = -1;
  std::string name;
  int ioError = 0;      // the first failed read, write or seek
  std::string message;  // libtiff's last complaint
  TIFF* tif = nullptr;
  std::vector<uint8_t> row;  // the codec may work on a row in place, so it gets a copy

  // Picks the most telling cause: a system error comes first because libtiff's own message is
  // often just a consequence of it, and `what` serves when neither was recorded.
  std::string Reason(const char* what) const {
    if (ioError != 0) return files::ErrorText(ioError);
    if (!message.empty()) return message;
    return what;
  }
};

namespace {

using Impl = TiffWriter::Impl;

Impl& Of(thandle_t h) {
  return *static_cast<Impl*>(h);
}

// The callbacks keep only the first errno. Later failures, and any errno they leave behind, do not
// replace the cause that Reason reports.
tmsize_t ReadProc(thandle_t h, void* data, tmsize_t n) {
  const long r = files::ReadSome(Of(h).fd, data, static_cast<size_t>(n));
  if (r < 0 && Of(h).ioError == 0) Of(h).ioError = errno;
  return r;
}

tmsize_t WriteProc(thandle_t h, void* data, tmsize_t n) {
  const long r = files::WriteSome(Of(h).fd, data, static_cast<size_t>(n));
  if (r < 0 && Of(h).ioError == 0) Of(h).ioError = errno;
  return r;
}

// A failed seek returns -1 cast to the unsigned toff_t, which is the value libtiff tests for as a
// seek error.
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  const long long r = files::Seek(Of(h).fd, static_cast<long long>(offset), whence);
  if (r < 0 && Of(h).ioError == 0) Of(h).ioError = errno;
  return static_cast<toff_t>(r);
}

int CloseProc(thandle_t) {
  return 0;  // the descriptor belongs to the pending file or to the caller
}

toff_t SizeProc(thandle_t h) {
  return static_cast<toff_t>(files::FileSize(Of(h).fd));
}

// Returning 0 tells libtiff that the file cannot be mapped, so it goes through the read callback
// and UnmapProc has nothing to release.
int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}

void UnmapProc(thandle_t, void*, toff_t) {}

// `user` must be the std::string registered together with this handler, and it has to outlive the
// TIFF handle. Each call replaces the text, so the last error stays; the formatted part is cut at
// 511 characters.
int KeepMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<std::string*>(user)->assign(module ? std::string(module) + ": " + text : std::string(text));
  return 1;  // handled: nothing on stderr
}

// Warnings are swallowed so that they neither reach stderr nor overwrite an error text kept by
// KeepMessage.
int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// A TIFF in memory, for the Group 4 coder alone.
struct MemoryFile {
  std::vector<uint8_t> data;
  size_t at = 0;
  std::string message;
};

MemoryFile& Mem(thandle_t h) {
  return *static_cast<MemoryFile*>(h);
}

tmsize_t MemRead(thandle_t h, void* data, tmsize_t n) {
  MemoryFile& m = Mem(h);
  // A seek may leave `at` beyond the end; the comparison then gives 0 bytes instead of letting the
  // unsigned subtraction wrap round.
  const size_t count = std::min(static_cast<size_t>(n), m.at < m.data.size() ? m.data.size() - m.at : 0);
  if (count == 0) return 0;
  std::memcpy(data, m.data.data() + m.at, count);
  m.at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t MemWrite(thandle_t h, void* data, tmsize_t n) {
  MemoryFile& m = Mem(h);
  // Grows the buffer only when the write passes its end, since libtiff also goes back to overwrite
  // bytes already written, such as the header's directory offset. With 100 bytes held and `at` 90,
  // writing 20 grows it to 110.
  if (m.at + static_cast<size_t>(n) > m.data.size()) m.data.resize(m.at + static_cast<size_t>(n));
  std::memcpy(m.data.data() + m.at, data, static_cast<size_t>(n));
  m.at += static_cast<size_t>(n);
  return n;
}

// Any `whence` other than SEEK_CUR and SEEK_END counts from the start. Moving past the end does
// not grow the buffer; the next MemWrite does that.
toff_t MemSeek(thandle_t h, toff_t offset, int whence) {
  MemoryFile& m = Mem(h);
  const size_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.data.size() : 0;
  m.at = base + static_cast<size_t>(offset);
  return static_cast<toff_t>(m.at);
}

toff_t MemSize(thandle_t h) {
  return static_cast<toff_t>(Mem(h).data.size());
}

// Rows per strip for strips of about 64 KB; JPEG wants whole blocks of 8 rows.
uint32_t StripRows(size_t rowBytes, int height, bool jpeg) {
  // The inner max avoids a division by zero, the outer one keeps at least one row for very wide
  // pages. Rows of 2480 bytes give 65536 / 2480 = 26 rows, which JPEG rounds down to 24; rows of
  // 100000 bytes give 1, or 8 for JPEG.
  uint32_t rows = static_cast<uint32_t>(std::max<size_t>(1, (64 * 1024) / std::max<size_t>(1, rowBytes)));
  if (jpeg) rows = std::max<uint32_t>(8, rows / 8 * 8);
  // A page shorter than a strip becomes a single strip of its own height, even when that is no
  // multiple of 8.
  return std::min(rows, static_cast<uint32_t>(height));
}

// The coding of a page for the chosen compression; false with the reason when it does not fit.
bool CodingFor(const PageBitmap& page, const PageInfo& info, uint16_t& coding, std::string& why) {
  Compression c = info.compression;
  // Auto is resolved before the switch, so the choice passes the same checks as an explicit one.
  // Grey and colour pages take Deflate, halftoned line art takes kHalftoneCompression, and other
  // line art takes Group 4.
  if (c == Compression::Auto)
    c = !page.IsLineArt() ? Compression::Deflate : info.halftone ? kHalftoneCompression : Compression::Group4;
  switch (c) {
    case Compression::None:
      coding = COMPRESSION_NONE;
      return true;
    case Compression::Deflate:
      coding = COMPRESSION_ADOBE_DEFLATE;
      return true;
    case Compression::Lzw:
      coding = COMPRESSION_LZW;
      return true;
    case Compression::Group4:
      coding = COMPRESSION_CCITTFAX4;
      if (page.IsLineArt()) return true;
      why = "Group 4 is for line art only";
      return false;
    case Compression::Jpeg:
      coding = COMPRESSION_JPEG;
      if (page.BitsPerPixel() == 8 || page.BitsPerPixel() == 24) return true;
      why = "JPEG holds 8-bit grey and 24-bit colour pages only";
      return false;
    default:
      why = "an unknown compression";
      return false;
  }
}

// Sets every field of the page's directory.
void SetFields(TIFF* tif, const PageBitmap& page, const PageInfo& info, uint16_t coding, int index) {
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.Width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.Height()));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(page.BitsPerSample()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(page.SamplesPerPixel()));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The rows are stored as they are, and this tag tells readers their polarity. Grey pages, and
  // line art whose set bits are white, keep the default where 0 is black.
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  if (page.IsColour()) photometric = PHOTOMETRIC_RGB;
  if (page.IsLineArt() && page.OneIsBlack()) photometric = PHOTOMETRIC_MINISWHITE;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, coding);
  // Predictor and JPEG quality are fields of the codec: libtiff knows them only after the
  // compression has been set, so these calls must follow TIFFTAG_COMPRESSION. Differencing
  // neighbouring samples helps grey and colour; packed 1-bit rows go without it.
  if ((coding == COMPRESSION_ADOBE_DEFLATE || coding == COMPRESSION_LZW) && !page.IsLineArt())
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (coding == COMPRESSION_JPEG)
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, std::clamp(info.jpegQuality, 1, 100));
  TIFFSetField(
      tif, TIFFTAG_ROWSPERSTRIP,
      StripRows(static_cast<size_t>(page.PixelBytesPerLine()), page.Height(), coding == COMPRESSION_JPEG));
  const int xRes = detail::XResOf(page, info), yRes = detail::YResOf(page, info);
  // Written only when both directions are known; otherwise the fields are left out, and ReadTiff
  // then leaves the resolution of its bitmap unset.
  if (xRes > 0 && yRes > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(xRes));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(yRes));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  TIFFSetField(tif, TIFFTAG_SOFTWARE,
               (info.creator.empty() ? detail::ProducerOf(info) : info.creator).c_str());
  const std::string date = detail::ExifDateTime(info);
  if (!date.empty()) TIFFSetField(tif, TIFFTAG_DATETIME, date.c_str());
  if (!info.title.empty()) TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, info.title.c_str());
  // The total is known when the file is finished; Finish fills it in.
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(0));
}

// Writes `total` into the PageNumber field of every directory of the finished file: page n
// (from 0) of total, as TIFF counts them.
bool PatchPageNumbers(int fd, int total) {
  uint8_t header[8];
  if (!files::ReadAt(fd, header, sizeof header, 0)) return false;
  // Files starting with "II" are little-endian, those with "MM" big-endian. The lambdas below
  // follow this flag, so the patch matches whichever order libtiff wrote.
  const bool little = header[0] == 'I';
  auto u16 = [&](const uint8_t* p) { return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; };
  auto u32 = [&](const uint8_t* p) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  };
  auto put16 = [&](uint8_t* p, unsigned v) {
    p[little ? 0 : 1] = static_cast<uint8_t>(v);
    p[little ? 1 : 0] = static_cast<uint8_t>(v >> 8);
  };
  uint32_t at = u32(header + 4);
  // A link of 0 marks the last directory. The bound on `page` also ends the walk after `total`
  // directories, whatever the links say.
  for (int page = 0; at != 0 && page < total; ++page) {
    uint8_t count[2];
    if (!files::ReadAt(fd, count, 2, at)) return false;
    const int entries = u16(count);
    // Entries and the link after them are read in one go: 15 entries take 15 * 12 + 4 = 184 bytes.
    std::vector<uint8_t> ifd(static_cast<size_t>(entries) * 12 + 4);
    if (!files::ReadAt(fd, ifd.data(), ifd.size(), at + 2u)) return false;
    for (int e = 0; e < entries; ++e) {
      uint8_t* entry = ifd.data() + e * 12;
      // Only an entry of exactly two SHORTs is patched. Those fill 4 bytes, so they sit in the
      // entry's value field itself and not at an offset elsewhere.
      if (u16(entry) != TIFFTAG_PAGENUMBER || u16(entry + 2) != TIFF_SHORT || u32(entry + 4) != 2) continue;
      uint8_t value[4];
      put16(value, static_cast<unsigned>(page));
      put16(value + 2, static_cast<unsigned>(total));
      // Skips the count (2), the entries before this one and the entry's tag, type and count (8).
      // For entry 2 of a directory at 1000 that is 1000 + 2 + 24 + 8 = 1034.
      if (!files::WriteAt(fd, value, 4, at + 2u + static_cast<uint32_t>(e) * 12 + 8)) return false;
    }
    at = u32(ifd.data() + static_cast<size_t>(entries) * 12);
  }
  return true;
}

// libtiff keeps the addresses of `impl` and its message, so the Impl must stay where it is while
// the handle is open. It lives on the heap, and moving the unique_ptr that owns it does not move
// it. The options are copied on opening and can be freed at once. Returns null on failure, with
// the cause left in `impl`.
TIFF* OpenOn(Impl& impl, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepMessage, &impl.message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreMessage, nullptr);
  TIFF* tif = TIFFClientOpenExt(impl.name.c_str(), mode, &impl, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, MapProc, UnmapProc, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

}  // namespace

TiffWriter::TiffWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// TIFFCleanup may still flush through the callbacks, so it runs here in the body, while the Impl
// and its pending file exist. It does not call CloseProc.
TiffWriter::~TiffWriter() {
  if (impl_ && impl_->tif) TIFFCleanup(impl_->tif);
}

std::unique_ptr<TiffWriter> TiffWriter::Create(const std::string& path, Status& status) {
  int error = 0;
  auto pending = files::PendingFile::Create(path, error);
  if (!pending) {
    status = Status::Failed(files::ErrorText(error));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // The descriptor is taken before `pending` is moved away, and both are in place before OpenOn,
  // because opening with "w" already writes the TIFF header through the callbacks.
  impl->fd = pending->Fd();
  impl->name = path;
  impl->pending = std::move(pending);
  impl->tif = OpenOn(*impl, "w");
  if (!impl->tif) {
    status = Status::Failed(impl->Reason("cannot start the TIFF file"));
    return nullptr;
  }
  status = Status::Ok();
  return std::unique_ptr<TiffWriter>(new TiffWriter(std::move(impl)));
}

// Leaves `pending` null, so Finish and Abandon neither commit nor discard anything: the caller
// keeps the descriptor and whatever has been written to it.
std::unique_ptr<TiffWriter> TiffWriter::OnDescriptor(int fd, const std::string& name, Status& status) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->name = name;
  impl->tif = OpenOn(*impl, "w");
  if (!impl->tif) {
    status = Status::Failed(impl->Reason("cannot start the TIFF file"));
    return nullptr;
  }
  status = Status::Ok();
  return std::unique_ptr<TiffWriter>(new TiffWriter(std::move(impl)));
}

Status TiffWriter::AddPage(const PageBitmap& page, TiffCompression compression, const RowProgress& progress) {
  PageInfo info;
  // Group 4 asked for a page that is not line art falls back to uncompressed here, whereas the
  // PageInfo overload refuses such a page.
  info.compression =
      compression == TiffCompression::Group4 && page.IsLineArt() ? Compression::Group4 : Compression::None;
  return AddPage(page, info, progress);
}

Status TiffWriter::AddPage(const PageBitmap& page, const PageInfo& info, const RowProgress& progress) {
  TIFF* tif = impl_->tif;
  if (!tif) return Status::Failed("the TIFF file is closed");
  if (page.Empty()) return Status::Failed("the page is empty");
  uint16_t coding = COMPRESSION_NONE;
  std::string why;
  // Checked before any field is set, so a page that does not fit its compression is refused
  // without touching the current directory.
  if (!CodingFor(page, info, coding, why)) return Status::Failed(why);
  SetFields(tif, page, info, coding, pages_);
  std::vector<uint8_t>& row = impl_->row;
  row.resize(static_cast<size_t>(page.PixelBytesPerLine()));
  // Rows go out strictly from top to bottom, as the compressing codecs need. Each is copied first,
  // because a codec may alter the buffer it is given and the caller's page is const.
  for (int y = 0; y < page.Height(); ++y) {
    std::memcpy(row.data(), page.Row(y), row.size());
    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0)
      return Status::Failed(impl_->Reason("the TIFF row could not be written"));
    if (progress && !progress(y + 1, page.Height())) return Status::Failed("cancelled");
  }
  if (!TIFFWriteDirectory(tif)) return Status::Failed(impl_->Reason("the TIFF page could not be finished"));
  // Counts finished pages only. The value before the increment is the page's zero-based
  // PageNumber, and the final value is the total that Finish patches in.
  ++pages_;
  return Status::Ok();
}

// Works once: after the handle is released, further calls to Finish or AddPage report a closed
// file. With no pages it fails early and leaves the handle open, for Abandon or the destructor to
// release.
Status TiffWriter::Finish() {
  if (!impl_->tif) return Status::Failed("the TIFF file is closed");
  if (pages_ == 0) return Status::Failed("the TIFF file has no page");
  // Every page's directory is written already; closing only releases libtiff's state.
  const bool flushed = TIFFFlush(impl_->tif) != 0;
  TIFFCleanup(impl_->tif);
  impl_->tif = nullptr;
  // The patch comes after the flush, when the directories are in the file, and before Commit, so
  // the file is complete when it is committed. EIO stands in when a failure left errno at 0, since
  // ioError 0 would count as success.
  if (flushed && impl_->ioError == 0 && !PatchPageNumbers(impl_->fd, pages_))
    impl_->ioError = errno ? errno : EIO;
  if (!flushed || impl_->ioError != 0) {
    if (impl_->pending) impl_->pending->Discard();
    return Status::Failed(impl_->Reason("the TIFF file could not be written"));
  }
  if (impl_->pending && !impl_->pending->Commit())
    return Status::Failed(files::ErrorText(impl_->pending->Error()));
  return Status::Ok();
}

// The handle goes first, because TIFFCleanup may still write through the descriptor that belongs
// to the pending file. Clearing `tif` keeps the destructor from releasing it again.
void TiffWriter::Abandon() {
  if (impl_->tif) TIFFCleanup(impl_->tif);
  impl_->tif = nullptr;
  if (impl_->pending) impl_->pending->Discard();
}

namespace detail {

// Lets libtiff write a whole one-strip TIFF into memory and then cuts the strip out of it. `out`
// is changed only on success.
Status EncodeGroup4(const PageBitmap& page, std::vector<uint8_t>& out) {
  if (!page.IsLineArt() || page.Empty()) return Status::Failed("Group 4 is for line art only");
  MemoryFile mem;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepMessage, &mem.message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreMessage, nullptr);
  TIFF* tif = TIFFClientOpenExt("group4", "w", &mem, MemRead, MemWrite, MemSeek, CloseProc, MemSize, MapProc,
                                UnmapProc, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return Status::Failed(mem.message.empty() ? "cannot start the Group 4 coder" : mem.message);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.Width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.Height()));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.Height()));  // one stream
  // The coder codes clear bits as white runs: set bits must be the black ones.
  const bool flip = !page.OneIsBlack();
  std::vector<uint8_t> row(static_cast<size_t>(page.PixelBytesPerLine()));
  bool ok = true;
  for (int y = 0; ok && y < page.Height(); ++y) {
    const uint8_t* src = page.Row(y);
    for (size_t i = 0; i < row.size(); ++i) row[i] = flip ? static_cast<uint8_t>(~src[i]) : src[i];
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) >= 0;
  }
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  // Flushing the data pushes the last coded bytes into the buffer, and only then are the strip's
  // offset and length final. The last test makes sure that the strip lies inside the buffer before
  // it is cut out.
  ok = ok && TIFFFlushData(tif) && TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
       TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets && counts &&
       offsets[0] + counts[0] <= mem.data.size();
  // Copied before TIFFCleanup, which frees the arrays that `offsets` and `counts` point into.
  const uint64_t offset = ok ? offsets[0] : 0, count = ok ? counts[0] : 0;
  TIFFCleanup(tif);
  if (ok) {  // the stream is the file less its header: no second copy
    out = std::move(mem.data);
    // Cuts the tail first, which also drops a directory that cleanup may have appended, then the
    // header. With offset 8 and count 500 the buffer shrinks to 508 bytes and then to the 500 of
    // the stream.
    out.resize(static_cast<size_t>(offset + count));
    out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(offset));
  }
  if (!ok)
    return Status::Failed(mem.message.empty() ? "the page could not be coded as Group 4" : mem.message);
  return Status::Ok();
}

namespace {

// The format list's TIFF writer: all pages in one file.
class TiffPages final : public PageWriter {
 public:
  explicit TiffPages(const PageWriterOptions& options) : options_(options) {}
  Status Open(const std::string& path) override {
    Status status;
    // When Create fails, `writer_` is null, and the methods below answer as for a closed file.
    writer_ = TiffWriter::Create(path, status);
    return status;
  }
  Status AddPage(const PageBitmap& page, const PageInfo& info) override {
    if (!writer_) return Status::Failed("the TIFF file is closed");
    return writer_->AddPage(page, info, options_.progress);
  }
  Status Finish() override {
    if (!writer_) return Status::Failed("the TIFF file is closed");
    Status status = writer_->Finish();
    // A failed Finish can leave the handle open, as it does for a file without pages; Abandon
    // releases it and discards the pending file.
    if (!status) writer_->Abandon();
    return status;
  }
  void Abort() override {
    if (writer_) writer_->Abandon();
  }
  int Pages() const override { return writer_ ? writer_->Pages() : 0; }

 private:
  PageWriterOptions options_;
  std::unique_ptr<TiffWriter> writer_;
};

}  // namespace

std::unique_ptr<PageWriter> NewTiffWriter(const PageWriterOptions& options) {
  return std::make_unique<TiffPages>(options);
}

}  // namespace detail

// Only Finish commits: when a page fails or is cancelled, the writer is destroyed without a
// commit.
Status WriteTiff(const std::string& path, const PageBitmap& page, TiffCompression compression,
                 const RowProgress& progress) {
  Status status;
  auto writer = TiffWriter::Create(path, status);
  if (!writer) return status;
  status = writer->AddPage(page, compression, progress);
  if (!status) return status;
  return writer->Finish();
}

std::optional<PageBitmap> ReadTiff(const std::string& path, std::string* reason) {
  auto fail = [&](const std::string& why) -> std::optional<PageBitmap> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  std::string message;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepMessage, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreMessage, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tif) return fail(message.empty() ? "not a TIFF file" : message);
  // Closes the handle on every return below. It is declared after `message`, so it is destroyed
  // first, and an error raised while closing still has a live string to go to.
  struct Closer {
    TIFF* tif;
    ~Closer() { TIFFClose(tif); }
  } closer{tif};

  uint32_t width = 0, height = 0;
  // The photometric field is read without a library default, so a file that lacks it keeps the
  // value set here and counts as 0 for white.
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool grey =
      samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
  const bool rgb = samples == 3 && photometric == PHOTOMETRIC_RGB;
  // Allows 1-bit images with one sample, and 8 or 16 bits for grey and RGB; bpp is then 1, 8, 16,
  // 24 or 48.
  const bool depthOk = bits == 8 || bits == 16 || (bits == 1 && samples == 1);
  // The side limits keep the later casts to int in range. The product is taken in 64 bits, as
  // 1000000 * 1000000 would not fit in 32.
  if (!(grey || rgb) || !depthOk || planar != PLANARCONFIG_CONTIG || width == 0 || height == 0 ||
      width > 1000000 || height > 1000000 || uint64_t{width} * height > kMaxReadPixels)
    return fail("an unsupported kind of TIFF image");

  const int bpp = bits * samples;
  std::vector<Rgb> palette;
  // Index 0 is white and 1 black, matching the polarity that `flip` brings line art to.
  if (bpp == 1) palette = {{255, 255, 255}, {0, 0, 0}};
  PageBitmap page;
  try {
    page = PageBitmap(static_cast<int>(width), static_cast<int>(height), bpp, palette);
  } catch (const std::exception&) {
    return fail("not enough memory for the image");
  }
  float xres = 0, yres = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres)) {
    const float scale = unit == RESUNIT_CENTIMETER ? 2.54f : 1.0f;
    // A resolution no page has (or not a number) reads as unknown, not as an int it cannot be.
    auto dpi = [scale](float v) {
      // Converts to dots per inch and rounds to the nearest: 118.11 per centimetre gives 299.9994
      // + 0.5, which truncates to 300. Not-a-number fails both comparisons and gives 0.
      const float d = v * scale + 0.5f;
      return d >= 1.0f && d < 1e6f ? static_cast<int>(d) : 0;
    };
    page.xRes = dpi(xres);
    page.yRes = dpi(yres);
  }
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  // libtiff's row and the bitmap's row may differ in length; copying the shorter one stays inside
  // both buffers.
  const size_t rowBytes = std::min(row.size(), static_cast<size_t>(page.PixelBytesPerLine()));
  // Line art comes back with set bits black; grey with 0 black.
  const bool flip = (bpp == 1 && photometric == PHOTOMETRIC_MINISBLACK) ||
                    (bpp != 1 && photometric == PHOTOMETRIC_MINISWHITE);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
      return fail(message.empty() ? "a damaged TIFF image" : message);
    uint8_t* out = page.Row(static_cast<int>(y));
    std::memcpy(out, row.data(), rowBytes);
    // Complementing each byte inverts every depth accepted here: v becomes 255 - v for 8 bits and
    // 65535 - v for 16, whatever the byte order.
    if (flip)
      for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
  return page;
}

}  // namespace imaging
