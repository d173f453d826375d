// SPDX-License-Identifier: MIT
#include "app/program_locator.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace quillet {

// Picks helper programs by scanning the folders of a PATH value. FindOnPath loops over names first
// and folders second, so preference beats folder order: for {"gimp", "krita"}, a krita in the
// first folder loses to a gimp in the last. Both finders give it a fixed list, and FindImageEditor
// adds xdg-open as a last resort.
std::optional<QString> FindOnPath(const QStringList& names, const QString& pathVariable) {
  const QStringList folders = pathVariable.split(u':', Qt::SkipEmptyParts);
  for (const QString& name : names) {
    for (const QString& folder : folders) {
      // Relative PATH entries would make the result depend on the current folder.
      if (!QDir::isAbsolutePath(folder)) continue;
      // The isFile test matters because folders normally carry the execute bit too and would pass
      // isExecutable alone.
      const QFileInfo candidate(QDir(folder).filePath(name));
      if (candidate.isFile() && candidate.isExecutable()) return candidate.absoluteFilePath();
    }
  }
  return std::nullopt;
}

QString FindImageEditor(const QString& pathVariable) {
  static const QStringList kEditors = {"gimp", "krita", "kolourpaint", "pinta", "drawing", "mtpaint"};
  if (auto found = FindOnPath(kEditors, pathVariable)) return *found;
  return FindOnPath({"xdg-open"}, pathVariable).value_or(QStringLiteral("xdg-open"));
}

std::optional<QString> FindPdfViewer(const QString& pathVariable) {
  static const QStringList kViewers = {"evince",  "okular", "atril", "qpdfview",
                                       "zathura", "mupdf",  "xpdf",  "epdfview"};
  return FindOnPath(kViewers, pathVariable);
}

}  // namespace quillet
