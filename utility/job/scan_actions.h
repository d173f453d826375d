// SPDX-License-Identifier: MIT
// The three item actions that RunItemAction dispatches to. The scan job implements them; the
// main window only borrows an implementation. Thread-bound (GUI thread).
#pragma once

#include "app/function_item.h"

namespace quillet {

class ScanActions {
 public:
  virtual ~ScanActions() = default;
  virtual void ScanToPdf() = 0;
  virtual void ScanToTif() = 0;
  virtual void ScanToJpeg() = 0;
};

enum class ItemAction { ScanToPdf, ScanToTif, ScanToJpeg };

// The action of an item by its save format and image type: PDF; TIFF; for Jpeg TIFF for line
// art, JPEG for grey and colour; any other format JPEG.
constexpr ItemAction ChooseItemAction(SaveFormat saveFormat, int imageType) {
  if (saveFormat == SaveFormat::Pdf) return ItemAction::ScanToPdf;
  if (saveFormat == SaveFormat::Tiff) return ItemAction::ScanToTif;
  if (saveFormat == SaveFormat::Jpeg) return imageType == 0 ? ItemAction::ScanToTif : ItemAction::ScanToJpeg;
  return ItemAction::ScanToJpeg;
}

}  // namespace quillet
