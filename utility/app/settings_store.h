// SPDX-License-Identifier: MIT
// PRST.ini: the nine function items, the last selection and the two helper programs, kept
// through the Windows profile functions so every write reaches the file at once and every
// read sees its current content. Stateless apart from the file name; thread-compatible.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "app/function_item.h"

namespace quillet {

// Which default a key that is absent or not a number takes: the item table's, or the one
// used when filling ActiveSettings ("Save Format" 1, "Ap Path" empty).
enum class KeyDefaults { ItemTable, Active };

class SettingsStore {
 public:
  explicit SettingsStore(std::string file) : file_(std::move(file)) {}

  // The user's pictures folder followed by "/PRST.ini"; the home folder when there is none.
  static std::string DefaultFile();

  const std::string& File() const { return file_; }
  bool Exists() const;
  // Something other than a regular file (a FIFO, a device, a folder) holds the file's name: it
  // reads as an empty store and cannot be saved.
  bool NotAFile() const;

  // First start: the default table, with the image editor in every item and, when a PDF viewer
  // was found, that viewer and the PDF format in items 5 to 8.
  void WriteDefaults(const QString& paintPath, const std::optional<QString>& pdfPath) const;

  QString PaintPath() const;
  QString PdfPath() const;
  int Selection() const;                 // [Settings] "Items", default 0
  QString ItemCaption(int index) const;  // "Name" for the list of items, default empty
  FunctionItem ReadItem(int index, KeyDefaults defaults = KeyDefaults::ItemTable) const;
  ItemTable ReadItems() const;

  // "Apply": per item the selection, then its 15 keys in record order, then our own keys
  // ("Both Sides", "Auto Name", "PDF/A", the page steps' keys) when they differ from their
  // default or are already present. False when the file could not be
  // written.
  bool Save(const ItemTable& items, int selection) const;

 private:
  int ReadInt(const std::string& section, const char* key, int def) const;
  QString ReadText(const std::string& section, const char* key, const QString& def) const;
  bool Write(const std::string& section, const char* key, const QString& value) const;
  bool Write(const std::string& section, const char* key, int value) const;
  void WriteOwnKey(const std::string& section, const char* key, int value, int def = 0) const;
  void WriteOwnKey(const std::string& section, const char* key, const QString& value) const;

  std::string file_;
};

// Integer text as the settings store reads it: optional sign, decimal digits or a 0x/$ hex
// number, the whole text, within 32 bits; anything else is `def`.
int ParseIntOr(const QString& text, int def);

// Windows literals in stored paths take their Linux counterparts: "c:\temp" the temporary
// folder, "c:\" the home folder. Other texts are unchanged.
QString LinuxPath(const QString& stored);

// The default scan folder ("c:\temp" on Windows).
QString DefaultScanFolder();

}  // namespace quillet
