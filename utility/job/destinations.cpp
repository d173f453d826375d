// SPDX-License-Identifier: MIT
#include "job/destinations.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QProcess>

#include "imaging/jpeg_file.h"
#include "imaging/tiff_file.h"

namespace quillet {
namespace {

// Passes a finished job's files on to a mail program, an opening program or a printer. Mailing and
// opening only build an argument list and start a program through the launcher, without waiting
// for it. Printing turns each file into a page bitmap, wraps that as an image, draws it to scale,
// and removes the files once the print job has ended.
class SystemLauncher : public ProcessLauncher {
 public:
  bool StartDetached(const QString& program, const QStringList& arguments) override {
    return QProcess::startDetached(program, arguments);
  }
};

}  // namespace

ProcessLauncher& ProcessLauncher::System() {
  static SystemLauncher launcher;
  return launcher;
}

void SendByMail(ProcessLauncher& launcher, const QStringList& files) {
  QStringList arguments;
  for (const QString& file : files) arguments << QStringLiteral("--attach") << file;
  // No mail client is no message: the job ends as it would after sending.
  launcher.StartDetached(QStringLiteral("xdg-email"), arguments);
}

void OpenWithApplication(ProcessLauncher& launcher, const QString& application, const QString& file) {
  if (application.isEmpty()) {
    launcher.StartDetached(QStringLiteral("xdg-open"), {file});
  } else {
    launcher.StartDetached(application, {file});
  }
}

std::optional<imaging::PageBitmap> LoadPageFile(const QString& file) {
  const std::string path = QFile::encodeName(file).toStdString();
  // The reader is chosen by trying, not by the file's extension: JPEG is read only when the TIFF
  // reader returns nothing.
  if (auto page = imaging::ReadTiff(path)) return page;
  return imaging::ReadJpeg(path);
}

QImage ImageOf(const imaging::PageBitmap& page) {
  QImage::Format format = QImage::Format_Invalid;
  switch (page.BitsPerPixel()) {
    case 1:
      format = QImage::Format_Mono;
      break;
    case 8:
      format = QImage::Format_Grayscale8;
      break;
    case 16:
      format = QImage::Format_Grayscale16;
      break;
    case 24:
      format = QImage::Format_RGB888;
      break;
    default:
      return {};  // 48-bit colour has no QImage layout
  }
  // The image is built over the page's own buffer, so the page must outlive it. The row length is
  // passed because Qt would otherwise assume rows padded to 32 bits.
  QImage image(page.Data(), page.Width(), page.Height(), page.BytesPerLine(), format);
  if (format == QImage::Format_Mono) {
    const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0);
    // Entry 0 colours the 0 bits, so the order of the two entries follows the page's polarity.
    image.setColorTable(page.OneIsBlack() ? QList<QRgb>{white, black} : QList<QRgb>{black, white});
  }
  if (page.xRes > 0 && page.yRes > 0) {
    // Dots per inch become dots per metre: 300 / 0.0254 gives 11811.
    image.setDotsPerMeterX(qRound(page.xRes / 0.0254));
    image.setDotsPerMeterY(qRound(page.yRes / 0.0254));
  }
  return image;
}

int PrintPageFiles(QPrinter& printer, const QStringList& files) {
  int printed = 0;
  {
    QPainter painter;
    for (const QString& file : files) {
      const auto page = LoadPageFile(file);
      if (!page) continue;
      if (printed == 0) {
        // Begun only at the first readable file, so no print job starts when there is none.
        if (!painter.begin(&printer)) break;
      } else {
        printer.newPage();
      }
      const QImage image = ImageOf(*page);
      if (image.isNull()) continue;
      const QRectF paper = printer.pageRect(QPrinter::DevicePixel);
      // The page at its own size, made smaller (never larger) to fit the paper.
      const double xRes = page->xRes > 0 ? page->xRes : printer.resolution();
      const double yRes = page->yRes > 0 ? page->yRes : printer.resolution();
      // Pixels scale by printer over page resolution: 2480 pixels at 300 dpi become 4960 on a 600
      // dpi printer.
      QSizeF size(page->Width() * printer.resolution() / xRes, page->Height() * printer.resolution() / yRes);
      if (size.width() > paper.width() || size.height() > paper.height())
        size.scale(paper.size(), Qt::KeepAspectRatio);
      painter.drawImage(QRectF(QPointF(0, 0), size), image);
      ++printed;
    }
    if (painter.isActive()) painter.end();
  }
  for (const QString& file : files) QFile::remove(file);
  return printed;
}

}  // namespace quillet
