// SPDX-License-Identifier: MIT
#include "app/function_item.h"

namespace quillet {

int ResolutionDpi(int index) {
  static constexpr int kDpi[] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 1200};
  if (index < 0 || index > 10) return 200;
  return kDpi[index];
}

}  // namespace quillet
