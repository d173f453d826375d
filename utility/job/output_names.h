// SPDX-License-Identifier: MIT
// Names of a job's output: the page files an earlier job left that this one would replace, and
// automatic names (item name, date, next free counter) for items that skip the save dialog.
// Functions over the file system only; thread-compatible.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include "job/driver_binding.h"

namespace quillet {

// True when the scanner reads both sides of a sheet (the duplex bit of the flag word at 0x72).
bool ReadsBothSides(const AbilityExRecord& capabilities);

// Files of `base`'s folder named as this job's pages would be: the base's file name, a page
// number of at least 1 as PageFileName writes it, then `extension`. Sorted.
QStringList ExistingPageFiles(const QString& base, const QString& extension);

// An item name made safe as a file name: no folder separators, control characters or leading
// dots; at most 80 characters; "scan" when nothing is left.
QString SafeFileStem(const QString& itemName);

// The automatic output of an item in `folder` on `date`: "<name>_<YYYY-MM-DD>_<NNN>" with the
// counter one above the highest that any file of the folder already uses for that name and
// date. A PDF job gets that stem + ".pdf"; a page-file job the stem + "-", which the page
// numbers follow.
QString AutomaticBase(const QString& folder, const QString& itemName, const QDate& date, bool pdf);

}  // namespace quillet
