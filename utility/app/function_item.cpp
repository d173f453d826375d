// SPDX-License-Identifier: MIT
#include "app/function_item.h"

#include <algorithm>

namespace quillet {

int ResolutionDpi(int index) {
  static constexpr int kDpi[] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 1200};
  // The bound matches the eleven entries of kDpi, so an index of -1 or 11 never reads outside it.
  if (index < 0 || index > 10) return 200;
  return kDpi[index];
}

imaging::process::Steps PageSteps(const ActiveSettings& active, bool pdf) {
  imaging::process::Steps steps;
  steps.crop = active.cropToSheet != 0;
  steps.deskew = active.deskew != 0;
  steps.dropBlank = active.dropBlank != 0;
  steps.blankSensitivity = std::clamp(active.blankSensitivity, 1, 100);
  steps.autoColour = active.autoColour != 0;
  // Trimming makes a setting of blanks alone count as empty, which means no text layer.
  if (pdf) steps.ocrLanguages = active.ocrLanguages.trimmed().toStdString();
  return steps;
}

}  // namespace quillet
