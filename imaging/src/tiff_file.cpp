#include "imaging/tiff_file.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/output_file.h"

namespace imaging {

namespace files = platform::files;

struct TiffWriter::Impl {
  std::unique_ptr<files::PendingFile> pending;  // null when writing into the caller's file
  int fd = -1;
  std::string name;
  int ioError = 0;      // the first failed read, write or seek
  std::string message;  // libtiff's last complaint
  TIFF* tif = nullptr;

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

int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}

void UnmapProc(thandle_t, void*, toff_t) {}

int KeepMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<std::string*>(user)->assign(module ? std::string(module) + ": " + text : std::string(text));
  return 1;  // handled: nothing on stderr
}

int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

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
  TIFF* tif = impl_->tif;
  if (!tif) return Status::Failed("the TIFF file is closed");
  if (page.Empty()) return Status::Failed("the page is empty");
  const bool group4 = compression == TiffCompression::Group4 && page.IsLineArt();
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, pages_ > 0 ? FILETYPE_PAGE : 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.Width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.Height()));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(page.BitsPerSample()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(page.SamplesPerPixel()));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  if (page.IsColour()) photometric = PHOTOMETRIC_RGB;
  if (page.IsLineArt() && page.OneIsBlack()) photometric = PHOTOMETRIC_MINISWHITE;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, group4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
               group4 ? static_cast<uint32_t>(page.Height()) : TIFFDefaultStripSize(tif, 0));
  if (page.xRes > 0 && page.yRes > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.xRes));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.yRes));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_), static_cast<uint16_t>(0));

  // The codec may work on the row in place, so it gets a copy.
  std::vector<uint8_t> row(static_cast<size_t>(page.PixelBytesPerLine()));
  for (int y = 0; y < page.Height(); ++y) {
    std::memcpy(row.data(), page.Row(y), row.size());
    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0)
      return Status::Failed(impl_->Reason("the TIFF row could not be written"));
    if (progress && !progress(y + 1, page.Height())) return Status::Failed("cancelled");
  }
  if (!TIFFWriteDirectory(tif)) return Status::Failed(impl_->Reason("the TIFF page could not be finished"));
  ++pages_;
  return Status::Ok();
}

Status TiffWriter::Finish() {
  if (!impl_->tif) return Status::Failed("the TIFF file is closed");
  if (pages_ == 0) return Status::Failed("the TIFF file has no page");
  // Every page's directory is written already; closing only releases libtiff's state.
  const bool flushed = TIFFFlush(impl_->tif) != 0;
  TIFFCleanup(impl_->tif);
  impl_->tif = nullptr;
  if (!flushed || impl_->ioError != 0) {
    if (impl_->pending) impl_->pending->Discard();
    return Status::Failed(impl_->Reason("the TIFF file could not be written"));
  }
  if (impl_->pending && !impl_->pending->Commit())
    return Status::Failed(files::ErrorText(impl_->pending->Error()));
  return Status::Ok();
}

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
  struct Closer {
    TIFF* tif;
    ~Closer() { TIFFClose(tif); }
  } closer{tif};

  uint32_t width = 0, height = 0;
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
  const bool depthOk = bits == 8 || bits == 16 || (bits == 1 && samples == 1);
  if (!(grey || rgb) || !depthOk || planar != PLANARCONFIG_CONTIG || width == 0 || height == 0 ||
      width > 1000000 || height > 1000000 || uint64_t{width} * height > kMaxReadPixels)
    return fail("an unsupported kind of TIFF image");

  const int bpp = bits * samples;
  std::vector<Rgb> palette;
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
      const float d = v * scale + 0.5f;
      return d >= 1.0f && d < 1e6f ? static_cast<int>(d) : 0;
    };
    page.xRes = dpi(xres);
    page.yRes = dpi(yres);
  }
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  const size_t rowBytes = std::min(row.size(), static_cast<size_t>(page.PixelBytesPerLine()));
  // Line art comes back with set bits black; grey with 0 black.
  const bool flip = (bpp == 1 && photometric == PHOTOMETRIC_MINISBLACK) ||
                    (bpp != 1 && photometric == PHOTOMETRIC_MINISWHITE);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
      return fail(message.empty() ? "a damaged TIFF image" : message);
    uint8_t* out = page.Row(static_cast<int>(y));
    std::memcpy(out, row.data(), rowBytes);
    if (flip)
      for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
  return page;
}

}  // namespace imaging
