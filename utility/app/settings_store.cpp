// SPDX-License-Identifier: MIT
#include "app/settings_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <limits>

#include "platform/folders.h"
#include "platform/profile.h"

namespace quillet {
namespace {

namespace profile = platform::profile;

// Turns function items into keys of a profile file and back. Reads go through ReadText and writes
// through the two Write overloads, and both turn away a path held by something other than a
// regular file. Integers are stored as text and come back through ParseIntOr, which replaces
// malformed text with the caller's default. The object holds only the file name, so there is no
// state to refresh after a write. On a first start WriteDefaults has to run before ReadItems, or
// the items come back with bare fallbacks instead of the seeded table.
constexpr const char* kImageType = "Image Type";
constexpr const char* kSize = "Size";
constexpr const char* kResolution = "Resolution";
constexpr const char* kScanMethod = "Scan Method";
constexpr const char* kBrightness = "Brightness";
constexpr const char* kContrast = "Contrast";
constexpr const char* kPath = "Path";
constexpr const char* kSaveFormat = "Save Format";
constexpr const char* kFilter = "Filter";
constexpr const char* kPdf = "pdf";
constexpr const char* kInvert = "Invert";
constexpr const char* kDuplex = "Duplex";
constexpr const char* kFunc = "Func";
constexpr const char* kApPath = "Ap Path";
constexpr const char* kName = "Name";
constexpr const char* kBothSides = "Both Sides";
constexpr const char* kAutoName = "Auto Name";
constexpr const char* kPdfA = "PDF/A";
constexpr const char* kCropToSheet = "Crop To Sheet";
constexpr const char* kDeskew = "Deskew";
constexpr const char* kDropBlank = "Drop Blank";
constexpr const char* kBlankSensitivity = "Blank Sensitivity";
constexpr const char* kAutoColour = "Auto Colour";
constexpr const char* kOcrLanguages = "OCR Languages";

// PRST.ini is a few kilobytes; a file far beyond that is not one this program wrote, and every
// profile read parses the whole file again, so it reads as absent keys instead.
constexpr qint64 kMaxSettingsBytes = 1 << 20;

// Two separate sections despite the near-identical names: "Settings" holds the selection,
// "Setting" the helper program paths. Swapping or merging them would orphan keys in existing
// files.
const std::string kSettings = "Settings";
const std::string kSetting = "Setting";

std::string Section(int index) {
  return std::to_string(index);
}

struct DefaultRow {
  const char* name;
  int imageType;
  int saveFormat;
  int func;
};
// Covers items 0 to 4 only. Items 5 to 8 are seeded with just a name and a program path, plus a
// save format when a PDF viewer exists; their other keys stay absent and read as defaults.
constexpr DefaultRow kDefaultRows[5] = {
    {"Simplex", 0, 0, 0}, {"Simply2", 0, 0, 0}, {"JPEG", 2, 2, 0}, {"Copy", 0, 1, 2}, {"Email", 0, 0, 1},
};

}  // namespace

// Removes the sign, then the base prefix, and checks each remaining character before converting,
// because toLongLong alone would accept a second sign. "-0x10" gives -16, "$1F" gives 31, and
// "12a" or "--5" gives `def`.
int ParseIntOr(const QString& text, int def) {
  QString t = text.trimmed();
  bool negative = false;
  if (t.startsWith(u'-') || t.startsWith(u'+')) {
    negative = t.startsWith(u'-');
    t = t.mid(1);
  }
  int base = 10;
  if (t.startsWith(u'$')) {
    base = 16;
    t = t.mid(1);
  } else if (t.size() > 2 && t.startsWith(u'0') && (t.at(1) == u'x' || t.at(1) == u'X')) {
    // Taken only when something follows the prefix; a bare "0x" stays in base 10 and is rejected
    // at the x.
    base = 16;
    t = t.mid(2);
  }
  if (t.isEmpty()) return def;
  for (QChar c : t) {
    const bool ok =
        base == 10 ? (c >= u'0' && c <= u'9') : QStringLiteral("0123456789abcdefABCDEF").contains(c);
    if (!ok) return def;
  }
  bool ok = false;
  const qlonglong v = t.toLongLong(&ok, base);
  if (!ok) return def;
  // The sign is applied in 64 bits, before the range check, so "-2147483648" is accepted while
  // "2147483648" gives `def`.
  const qlonglong s = negative ? -v : v;
  if (s < std::numeric_limits<int>::min() || s > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(s);
}

// Matches the whole text without regard to case: "C:\TEMP" is mapped, but "c:\temp\scans" comes
// back as stored.
QString LinuxPath(const QString& stored) {
  if (stored.compare(QLatin1String("c:\\temp"), Qt::CaseInsensitive) == 0) return DefaultScanFolder();
  if (stored.compare(QLatin1String("c:\\"), Qt::CaseInsensitive) == 0)
    return QString::fromStdString(platform::folders::HomeDir());
  return stored;
}

QString DefaultScanFolder() {
  return QString::fromStdString(platform::folders::TempDir());
}

std::string SettingsStore::DefaultFile() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (dir.isEmpty()) dir = QString::fromStdString(platform::folders::HomeDir());
  // The pictures folder is where the file belongs even on a fresh account without one.
  QDir().mkpath(dir);
  return QDir(dir).filePath(QStringLiteral("PRST.ini")).toStdString();
}

// Also true when a folder or FIFO holds the name, so it does not promise a readable store;
// NotAFile makes that distinction.
bool SettingsStore::Exists() const {
  return QFileInfo::exists(QString::fromStdString(file_));
}

// Reading with an empty default sends absent, blank and non-numeric values down one path:
// ParseIntOr returns `def` for all of them.
int SettingsStore::ReadInt(const std::string& section, const char* key, int def) const {
  return ParseIntOr(ReadText(section, key, QString()), def);
}

bool SettingsStore::NotAFile() const {
  const QFileInfo info(QString::fromStdString(file_));
  return info.exists() && !info.isFile();
}

// A missing file has size 0 and passes both checks, so the profile lookup still runs and is handed
// `def`.
QString SettingsStore::ReadText(const std::string& section, const char* key, const QString& def) const {
  const QFileInfo info(QString::fromStdString(file_));
  // A FIFO or device in the file's place would block the profile functions' open(); it reads
  // as absent keys and is never written.
  if ((info.exists() && !info.isFile()) || info.size() > kMaxSettingsBytes) return def;
  return QString::fromStdString(profile::GetString(file_, section, key, def.toStdString()));
}

bool SettingsStore::Write(const std::string& section, const char* key, const QString& value) const {
  if (NotAFile()) return false;
  return profile::WriteString(file_, section, key, value.toStdString());
}

bool SettingsStore::Write(const std::string& section, const char* key, int value) const {
  if (NotAFile()) return false;
  return profile::WriteString(file_, section, key, std::to_string(value));
}

// Skips the write only when the value is the default and the key is absent or blank. A key holding
// "1" must still be overwritten when the option goes back to 0, or the old 1 would return on the
// next read.
void SettingsStore::WriteOwnKey(const std::string& section, const char* key, int value, int def) const {
  if (value == def && ReadText(section, key, QString()).isEmpty()) return;
  Write(section, key, value);
}

// Here the default is empty text. Clearing a stored value writes an empty one over it; after that
// the key reads as empty and later saves leave it alone.
void SettingsStore::WriteOwnKey(const std::string& section, const char* key, const QString& value) const {
  if (value.isEmpty() && ReadText(section, key, QString()).isEmpty()) return;
  Write(section, key, value);
}

// Write results are dropped here, so a caller that needs to know whether the file was written must
// read it back or rely on Save.
void SettingsStore::WriteDefaults(const QString& paintPath, const std::optional<QString>& pdfPath) const {
  Write(kSettings, "VELMORA", 0);
  const QString folder = DefaultScanFolder();
  for (int i = 0; i < 5; ++i) {
    const DefaultRow& row = kDefaultRows[i];
    const std::string s = Section(i);
    Write(s, kImageType, row.imageType);
    Write(s, kSize, 0);
    Write(s, kResolution, 2);
    Write(s, kScanMethod, 0);
    Write(s, kBrightness, 0);
    Write(s, kContrast, 0);
    Write(s, kPath, folder);
    Write(s, kSaveFormat, row.saveFormat);
    Write(s, kFilter, 0);
    Write(s, kPdf, 0);
    Write(s, kInvert, 0);
    Write(s, kDuplex, i == 1 ? 1 : 0);
    Write(s, kFunc, row.func);
    // Item 1 has always been written with duplex on and then off again; the file holds 0.
    if (i == 1) Write(s, kDuplex, 0);
    Write(s, kName, QString::fromLatin1(row.name));
  }
  Write(kSetting, "PaintPath", paintPath);
  // Gives all nine items the image editor. This has to come before the PDF block, which replaces
  // the path in items 5 to 8.
  for (int i = 0; i < 9; ++i) Write(Section(i), kApPath, paintPath);
  // Sections count from 0 and captions from 1, so section "5" is named "Custom 6" and section "8"
  // "Custom 9".
  for (int i = 5; i < 9; ++i) Write(Section(i), kName, QStringLiteral("Custom %1").arg(i + 1));
  if (pdfPath) {
    Write(kSetting, "PdfPath", *pdfPath);
    for (int i = 5; i < 9; ++i) {
      Write(Section(i), kApPath, *pdfPath);
      // Items 5 to 8 have no save format from the loops above; without this key they would read
      // back as 2, or as 1 when filling ActiveSettings.
      Write(Section(i), kSaveFormat, 0);
    }
  }
}

QString SettingsStore::PaintPath() const {
  return ReadText(kSetting, "PaintPath", QString());
}
QString SettingsStore::PdfPath() const {
  return ReadText(kSetting, "PdfPath", QString());
}
int SettingsStore::Selection() const {
  return ReadInt(kSettings, "Items", 0);
}
QString SettingsStore::ItemCaption(int index) const {
  return ReadText(Section(index), kName, QString());
}

// `defaults` changes just two fallbacks: an absent "Save Format" reads as 2 for the item table and
// 1 for ActiveSettings, and an absent "Ap Path" as "0" or empty. Keys that are present read the
// same in both modes.
FunctionItem SettingsStore::ReadItem(int index, KeyDefaults defaults) const {
  const std::string s = Section(index);
  const bool active = defaults == KeyDefaults::Active;
  FunctionItem it;
  it.imageType = ReadInt(s, kImageType, 0);
  it.size = ReadInt(s, kSize, 0);
  it.resolution = ReadInt(s, kResolution, 2);
  it.scanMethod = ReadInt(s, kScanMethod, 0);
  it.brightness = ReadInt(s, kBrightness, 0);
  it.contrast = ReadInt(s, kContrast, 0);
  // The fallback is the Windows literal on purpose of the mapping: it passes through LinuxPath
  // like a stored value, so an item without a path gets the temporary folder.
  it.path = LinuxPath(ReadText(s, kPath, QStringLiteral("c:\\temp")));
  it.saveFormat = static_cast<SaveFormat>(ReadInt(s, kSaveFormat, active ? 1 : 2));
  it.filter = ReadInt(s, kFilter, 0);
  it.pdf = ReadInt(s, kPdf, 0);
  it.invert = ReadInt(s, kInvert, 0);
  it.duplex = ReadInt(s, kDuplex, 0);
  it.func = ReadInt(s, kFunc, 0);
  it.apPath = ReadText(s, kApPath, active ? QString() : QStringLiteral("0"));
  // An absent name becomes the text "0" here, while ItemCaption returns it as empty; the two are
  // not interchangeable.
  it.name = ReadText(s, kName, QStringLiteral("0"));
  it.bothSides = ReadInt(s, kBothSides, 0);
  it.autoName = ReadInt(s, kAutoName, 0);
  it.pdfA = ReadInt(s, kPdfA, 0);
  it.cropToSheet = ReadInt(s, kCropToSheet, 0);
  it.deskew = ReadInt(s, kDeskew, 0);
  it.dropBlank = ReadInt(s, kDropBlank, 0);
  it.blankSensitivity = ReadInt(s, kBlankSensitivity, imaging::process::kDefaultBlankSensitivity);
  it.autoColour = ReadInt(s, kAutoColour, 0);
  it.ocrLanguages = ReadText(s, kOcrLanguages, QString());
  return it;
}

ItemTable SettingsStore::ReadItems() const {
  ItemTable items;
  for (int i = 0; i < 9; ++i) items[i] = ReadItem(i);
  return items;
}

bool SettingsStore::Save(const ItemTable& items, int selection) const {
  bool ok = true;
  for (int i = 0; i < 9; ++i) {
    const std::string s = Section(i);
    const FunctionItem& it = items[i];
    // The Write call stands before `&& ok` so that it still runs after an earlier failure. The
    // returned result is built from this write and the "Name" write of each item.
    ok = Write(kSettings, "Items", selection) && ok;
    Write(s, kImageType, it.imageType);
    Write(s, kSize, it.size);
    Write(s, kResolution, it.resolution);
    Write(s, kScanMethod, it.scanMethod);
    Write(s, kBrightness, it.brightness);
    Write(s, kContrast, it.contrast);
    Write(s, kPath, it.path);
    Write(s, kSaveFormat, static_cast<int>(it.saveFormat));
    Write(s, kFilter, it.filter);
    Write(s, kPdf, it.pdf);
    Write(s, kInvert, it.invert);
    Write(s, kDuplex, it.duplex);
    Write(s, kFunc, it.func);
    Write(s, kApPath, it.apPath);
    ok = Write(s, kName, it.name) && ok;
    // Our own keys only once used: a store of the original program stays as it wrote it.
    WriteOwnKey(s, kBothSides, it.bothSides);
    WriteOwnKey(s, kAutoName, it.autoName);
    WriteOwnKey(s, kPdfA, it.pdfA);
    WriteOwnKey(s, kCropToSheet, it.cropToSheet);
    WriteOwnKey(s, kDeskew, it.deskew);
    WriteOwnKey(s, kDropBlank, it.dropBlank);
    // This default must be the same constant ReadItem falls back to. With a different one,
    // untouched items would gain the key, or a chosen value equal to the wrong default would not
    // be stored.
    WriteOwnKey(s, kBlankSensitivity, it.blankSensitivity, imaging::process::kDefaultBlankSensitivity);
    WriteOwnKey(s, kAutoColour, it.autoColour);
    WriteOwnKey(s, kOcrLanguages, it.ocrLanguages);
  }
  return ok;
}

}  // namespace quillet
