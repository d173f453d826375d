// SPDX-License-Identifier: MIT
// The utility's item record and the settings of the running job. Plain values.
#pragma once

#include <QString>
#include <array>

#include "imaging/process.h"

namespace quillet {

// The stored "Save Format" value, which is also the index in the save-format list of the
// settings window. What each writes depends on the image type (line art / grey or colour):
// Tiff is a Group 4 TIFF / an uncompressed TIFF, Jpeg an uncompressed TIFF / a JPEG file.
// JpegToo is not in the list but a store may hold it; it writes as Jpeg. Any other value
// writes nothing.
enum class SaveFormat : int { Pdf = 0, Tiff = 1, Jpeg = 2, JpegToo = 3 };

// One button's recipe; fields in the order they are written to PRST.ini.
struct FunctionItem {
  int imageType = 0;  // 0 line art, 1 grey, 2 colour
  int size = 0;       // page size index
  int resolution = 2;
  int scanMethod = 0;
  int brightness = 0;
  int contrast = 0;
  QString path;  // scan folder
  SaveFormat saveFormat = SaveFormat::Jpeg;
  int filter = 0;  // carried only
  int pdf = 0;     // carried only
  int invert = 0;
  int duplex = 0;
  int func = 0;  // 0 file, 1 e-mail, 2 printer, 3 application
  QString apPath;
  QString name;
  // Our own keys, after the 15 above; absent in a store the original program wrote.
  int bothSides = 0;  // "Both Sides": scan front and rear on a scanner that reads both
  int autoName = 0;   // "Auto Name": name the files without the save dialog
  int pdfA = 0;       // "PDF/A": PDF files as PDF/A-2b
  // The page steps, each off unless its key says otherwise.
  int cropToSheet = 0;  // "Crop To Sheet": cut away the background band around a short sheet
  int deskew = 0;       // "Deskew": straighten a page fed in at a slant
  int dropBlank = 0;    // "Drop Blank": leave blank pages out
  int blankSensitivity = imaging::process::kDefaultBlankSensitivity;  // "Blank Sensitivity": 1..100
  int autoColour = 0;                                                 // "Auto Colour": grey without colour
  QString ocrLanguages;  // "OCR Languages": "eng", "eng+deu"; empty: no text layer (PDF only)
  bool operator==(const FunctionItem&) const = default;
};

using ItemTable = std::array<FunctionItem, 9>;

// The copy of the selected item a job reads. Destination and invert are not kept here: the
// job reads them from the settings window.
struct ActiveSettings {
  int imageType = 0;
  int size = 0;
  int resolution = 2;
  int brightness = 0;
  int contrast = 0;
  SaveFormat saveFormat = SaveFormat::Tiff;
  int scanMethod = 0;
  int bothSides = 0;
  int autoName = 0;
  int pdfA = 0;
  int cropToSheet = 0;
  int deskew = 0;
  int dropBlank = 0;
  int blankSensitivity = imaging::process::kDefaultBlankSensitivity;
  int autoColour = 0;
  QString ocrLanguages;
  QString scanFolder;
  QString applicationPath;
  QString itemName;  // the base of automatic names
};

// Dots per inch of a resolution index: 0..9 are 100..600 in steps of 50 (350 included), 10 is
// 1200, anything else 200.
int ResolutionDpi(int index);

// The page steps the settings ask for, in the form the imaging steps take. Text recognition
// only for PDF output (the other formats have no text layer); a sensitivity outside 1..100 is
// taken at the nearest end.
imaging::process::Steps PageSteps(const ActiveSettings& active, bool pdf);

}  // namespace quillet
