// SPDX-License-Identifier: MIT
// The automatic document feeder: a stack of sheets, taken from the top.
// Not thread-safe; the firmware guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace trx9::sim {

struct Sheet {
  uint32_t number = 0;  // 1 for the first sheet ever loaded; names the page in rendered images
};

class Feeder {
 public:
  static constexpr uint32_t kCapacity = 10000;

  // Sheets beyond the capacity are not taken.
  void Load(uint32_t sheets) {
    for (uint32_t i = 0; i < sheets && stack_.size() < kCapacity; ++i) stack_.push_back(Sheet{++loaded_});
  }
  void RemoveAll() { stack_.clear(); }
  bool PaperPresent() const { return !stack_.empty(); }
  uint32_t Count() const { return static_cast<uint32_t>(stack_.size()); }
  std::optional<Sheet> Take() {
    if (stack_.empty()) return std::nullopt;
    Sheet s = stack_.front();
    stack_.pop_front();
    return s;
  }

 private:
  std::deque<Sheet> stack_;
  uint32_t loaded_ = 0;
};

}  // namespace trx9::sim
