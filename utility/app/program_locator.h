// SPDX-License-Identifier: MIT
// Finds the image editor and PDF viewer that new function items open their results with:
// installed programs on PATH, in order of preference. Pure functions; thread-safe.
#pragma once

#include <QString>
#include <optional>

namespace quillet {

// The first executable of `names` in the folders of `pathVariable` (a PATH value).
std::optional<QString> FindOnPath(const QStringList& names, const QString& pathVariable);

// An image editor; with none installed, "xdg-open" (the desktop's default application for
// the file), as a full path when it is on PATH.
QString FindImageEditor(const QString& pathVariable);

// A PDF viewer, or nothing: then the items keep the image editor and a TIFF format.
std::optional<QString> FindPdfViewer(const QString& pathVariable);

}  // namespace quillet
