// SPDX-License-Identifier: MIT
#include "job/output_names.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace quillet {

// Works out output names from a folder's contents and the item's name, creating and reserving
// nothing. AutomaticBase cleans the item name through SafeFileStem, then scans the folder for the
// next counter. ExistingPageFiles matches page files of a given base, so a caller can ask before
// replacing them.
bool ReadsBothSides(const AbilityExRecord& capabilities) {
  const uint32_t flags = static_cast<uint32_t>(capabilities[0x72]) | (capabilities[0x73] << 8) |
                         (capabilities[0x74] << 16) | (static_cast<uint32_t>(capabilities[0x75]) << 24);
  // Bit 13 of the little-endian word, which is bit 5 of byte 0x73.
  return (flags & 0x2000u) != 0;
}

QStringList ExistingPageFiles(const QString& base, const QString& extension) {
  const QFileInfo info(base);
  const QDir folder = info.absoluteDir();
  // Six digits with leading zeros, or more digits without: what PadNumber gives for 1 and up.
  const QRegularExpression page(
      QStringLiteral("^%1(?:(?!000000)\\d{6}|[1-9]\\d{6,})%2$")
          .arg(QRegularExpression::escape(info.fileName()), QRegularExpression::escape(extension)));
  QStringList found;
  // A base ending in a slash has no name; the pattern would then match bare numbers such as
  // 000001.tif.
  if (info.fileName().isEmpty()) return found;
  for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
    if (page.match(entry.fileName()).hasMatch()) found << entry.filePath();
  }
  return found;
}

QString SafeFileStem(const QString& itemName) {
  QString stem;
  for (const QChar c : itemName) {
    if (c.isLetterOrNumber() || c == u' ' || c == u'-' || c == u'_' || c == u'.' || c == u'(' || c == u')')
      stem += c;
    else
      stem += u'_';
  }
  stem = stem.trimmed();
  while (stem.startsWith(u'.')) stem.remove(0, 1);
  // The cut at 80 can end on a space, and removing dots can bare one in front, so it trims again.
  stem = stem.left(80).trimmed();
  return stem.isEmpty() ? QStringLiteral("scan") : stem;
}

QString AutomaticBase(const QString& folder, const QString& itemName, const QDate& date, bool pdf) {
  const QString prefix = SafeFileStem(itemName) + u'_' + date.toString(QStringLiteral("yyyy-MM-dd")) + u'_';
  // Any file of an earlier job of this item and day holds its counter, whatever its format.
  const QRegularExpression used(QStringLiteral("^%1(\\d{3,9})[.-]").arg(QRegularExpression::escape(prefix)));
  int highest = 0;
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    const auto m = used.match(name);
    // With counters 004 and 007 present, highest is 7 and the next name gets 008. Nine digits at
    // most keep toInt within an int.
    if (m.hasMatch()) highest = std::max(highest, m.captured(1).toInt());
  }
  const QString stem =
      QDir(folder).filePath(prefix + QStringLiteral("%1").arg(highest + 1, 3, 10, QLatin1Char('0')));
  return pdf ? stem + QStringLiteral(".pdf") : stem + u'-';
}

}  // namespace quillet
