// SPDX-License-Identifier: MIT
// Where a finished job's files go: the mail client (xdg-email), the printer (Qt Print
// Support), or a program that opens the first file. Programs are started with argument lists,
// never through a shell, and behind ProcessLauncher so tests see the exact arguments.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "imaging/page_bitmap.h"

class QImage;
class QPrinter;

namespace quillet {

// Starts programs without waiting for them. Thread-bound (GUI thread).
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // `program` is a file or a name searched on PATH; false when it could not be started.
  virtual bool StartDetached(const QString& program, const QStringList& arguments) = 0;
  // The real one (QProcess).
  static ProcessLauncher& System();
};

// The mail client with the files attached (one --attach each); the files stay on disk.
void SendByMail(ProcessLauncher& launcher, const QStringList& files);

// `application` with the file as its one argument; with no application, the desktop's
// program for the file (xdg-open).
void OpenWithApplication(ProcessLauncher& launcher, const QString& application, const QString& file);

// A page file (TIFF or JPEG) as the printer gets it; nothing when it cannot be read.
std::optional<imaging::PageBitmap> LoadPageFile(const QString& file);
// A view of the page as a QImage (shares the page's memory).
QImage ImageOf(const imaging::PageBitmap& page);

// Prints each page file as one page on `printer` (at its own size, made smaller only when the
// paper is smaller), skipping files that cannot be read; then deletes every file. The number of
// pages printed.
int PrintPageFiles(QPrinter& printer, const QStringList& files);

}  // namespace quillet
