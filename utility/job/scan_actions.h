// The three item actions that RunItemAction dispatches to. The scan job implements them; the
// main window only borrows an implementation. Thread-bound (GUI thread).
#pragma once

namespace quillet {

class ScanActions {
 public:
  virtual ~ScanActions() = default;
  virtual void ScanToPdf() = 0;
  virtual void ScanToTif() = 0;
  virtual void ScanToJpeg() = 0;
};

enum class ItemAction { ScanToPdf, ScanToTif, ScanToJpeg };

// The action of an item by its save format and image type: 0 PDF; 1 TIFF; 2 TIFF for line
// art, JPEG for grey and colour; any other format JPEG.
constexpr ItemAction ChooseItemAction(int saveFormat, int imageType) {
  if (saveFormat == 0) return ItemAction::ScanToPdf;
  if (saveFormat == 1) return ItemAction::ScanToTif;
  if (saveFormat == 2) return imageType == 0 ? ItemAction::ScanToTif : ItemAction::ScanToJpeg;
  return ItemAction::ScanToJpeg;
}

}  // namespace quillet
