// SPDX-License-Identifier: MIT
// The outcome of an image file operation: success, or the reason in words the user can act on.
#pragma once

#include <functional>
#include <string>

namespace imaging {

struct Status {
  bool ok = true;
  std::string reason;  // empty when ok

  static Status Ok() { return {}; }
  static Status Failed(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

// Called after each row a writer has encoded, with the rows done so far and the page height.
// Returning false abandons the page.
using RowProgress = std::function<bool(int rowsDone, int height)>;

}  // namespace imaging
