#include "imaging/pdf_file.h"

#include <hpdf.h>

#include <cerrno>
#include <cstdio>

#include "imaging/jpeg_file.h"
#include "platform/output_file.h"

namespace imaging {

namespace files = platform::files;

struct PdfWriter::Impl {
  std::string path;
  std::unique_ptr<files::PendingFile> file;
  HPDF_Doc doc = nullptr;
  HPDF_STATUS error = HPDF_OK;  // the first error libharu reported
  HPDF_STATUS detail = 0;

  ~Impl() {
    if (doc) HPDF_Free(doc);
  }
  std::string Reason(const char* what) const {
    if (error == HPDF_OK) return what;
    char text[96];
    std::snprintf(text, sizeof text, "%s (PDF library error 0x%04X/%u)", what, static_cast<unsigned>(error),
                  static_cast<unsigned>(detail));
    return text;
  }
};

namespace {

void OnError(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
  auto* impl = static_cast<PdfWriter::Impl*>(user);
  if (impl->error == HPDF_OK) {
    impl->error = error;
    impl->detail = detail;
  }
}

}  // namespace

PdfWriter::PdfWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfWriter::~PdfWriter() = default;

const std::string& PdfWriter::Path() const {
  return impl_->path;
}

std::unique_ptr<PdfWriter> PdfWriter::Create(const std::string& path, Status& status) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  int error = 0;
  impl->file = files::PendingFile::Create(path, error);
  if (!impl->file) {
    status = Status::Failed(files::ErrorText(error));
    return nullptr;
  }
  impl->doc = HPDF_New(OnError, impl.get());
  if (!impl->doc) {
    status = Status::Failed("not enough memory for the PDF file");
    return nullptr;
  }
  // Content streams deflated; images keep their own G4 or DCT coding.
  HPDF_SetCompressionMode(impl->doc, HPDF_COMP_ALL);
  HPDF_SetInfoAttr(impl->doc, HPDF_INFO_PRODUCER, "TRX9 imaging (libharu)");
  status = Status::Ok();
  return std::unique_ptr<PdfWriter>(new PdfWriter(std::move(impl)));
}

Status PdfWriter::PlaceImage(void* handle, int width, int height, int xRes, int yRes) {
  auto image = static_cast<HPDF_Image>(handle);
  if (!image || impl_->error != HPDF_OK) return Status::Failed(impl_->Reason("the page image was refused"));
  if (xRes <= 0 || yRes <= 0) return Status::Failed("the page has no resolution");
  // The page is the paper: the image at its resolution, in points.
  const HPDF_REAL w = static_cast<HPDF_REAL>(width * 72.0 / xRes);
  const HPDF_REAL h = static_cast<HPDF_REAL>(height * 72.0 / yRes);
  HPDF_Page page = HPDF_AddPage(impl_->doc);
  if (!page) return Status::Failed(impl_->Reason("the page could not be added"));
  HPDF_Page_SetWidth(page, w);
  HPDF_Page_SetHeight(page, h);
  HPDF_Page_DrawImage(page, image, 0, 0, w, h);
  if (impl_->error != HPDF_OK) return Status::Failed(impl_->Reason("the page could not be laid out"));
  ++pages_;
  return Status::Ok();
}

Status PdfWriter::AddPage(const PageBitmap& page, int jpegQuality) {
  if (page.Empty()) return Status::Failed("the page is empty");
  if (page.IsLineArt()) {
    // libharu's Group 4 coder takes set bits as black when told they are not: its BlackIs1
    // flag describes the coded runs, which it already writes black for set bits.
    const PageBitmap* bits = &page;
    PageBitmap flipped;
    if (!page.OneIsBlack()) {
      flipped = page;
      flipped.Invert();
      bits = &flipped;
    }
    HPDF_Image image = HPDF_Image_LoadRaw1BitImageFromMem(
        impl_->doc, bits->Data(), static_cast<HPDF_UINT>(bits->Width()),
        static_cast<HPDF_UINT>(bits->Height()), static_cast<HPDF_UINT>(bits->BytesPerLine()), HPDF_FALSE,
        HPDF_TRUE);
    return PlaceImage(image, page.Width(), page.Height(), page.xRes, page.yRes);
  }
  std::vector<uint8_t> jpeg;
  Status status = EncodeJpeg(page, jpegQuality, jpeg);
  if (!status) return status;
  HPDF_Image image = HPDF_LoadJpegImageFromMem(impl_->doc, jpeg.data(), static_cast<HPDF_UINT>(jpeg.size()));
  return PlaceImage(image, page.Width(), page.Height(), page.xRes, page.yRes);
}

Status PdfWriter::AddJpegPage(const std::vector<uint8_t>& jpeg, int xRes, int yRes) {
  HPDF_Image image = HPDF_LoadJpegImageFromMem(impl_->doc, jpeg.data(), static_cast<HPDF_UINT>(jpeg.size()));
  if (!image) return Status::Failed(impl_->Reason("the JPEG image was refused"));
  return PlaceImage(image, static_cast<int>(HPDF_Image_GetWidth(image)),
                    static_cast<int>(HPDF_Image_GetHeight(image)), xRes, yRes);
}

Status PdfWriter::Finish() {
  if (!impl_->file) return Status::Failed("the PDF file is closed");
  if (pages_ == 0) {
    Abandon();
    return Status::Failed("the PDF file has no page");
  }
  if (HPDF_SaveToStream(impl_->doc) != HPDF_OK) {
    Abandon();
    return Status::Failed(impl_->Reason("the PDF file could not be built"));
  }
  HPDF_ResetStream(impl_->doc);
  std::vector<HPDF_BYTE> chunk(1 << 20);
  for (;;) {
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(chunk.size());
    const HPDF_STATUS rc = HPDF_ReadFromStream(impl_->doc, chunk.data(), &n);
    if (n > 0 && !impl_->file->Write(chunk.data(), n)) break;
    if (rc == HPDF_STREAM_EOF) break;
    if (rc != HPDF_OK) {
      impl_->file->Fail(EIO);
      break;
    }
  }
  const bool written = impl_->file->Commit();
  const int error = impl_->file->Error();
  impl_->file.reset();
  HPDF_Free(impl_->doc);
  impl_->doc = nullptr;
  if (!written) return Status::Failed(files::ErrorText(error));
  return Status::Ok();
}

void PdfWriter::Abandon() {
  if (impl_->file) impl_->file->Discard();
  impl_->file.reset();
}

}  // namespace imaging
