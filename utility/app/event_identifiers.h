// SPDX-License-Identifier: MIT
// The button event identifiers that the event source puts on quillet's command line: one per
// function item, and the stop event. Plain data, shared with the button watcher.
#pragma once

#include <array>

namespace quillet {

inline constexpr int kItemCount = 9;

inline constexpr std::array<const char*, kItemCount> kItemEventIds = {
    "{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}", "{3E0F7A22-9C4B-4E58-B1D2-7A60C4E9F301}",
    "{3E0F7A23-9C4B-4E58-B1D2-7A60C4E9F301}", "{9A41E570-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E571-2F6C-4B13-8D07-51B8E2C3A402}", "{9A41E572-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E573-2F6C-4B13-8D07-51B8E2C3A402}", "{9A41E574-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E575-2F6C-4B13-8D07-51B8E2C3A402}",
};
inline constexpr const char* kStopEventId = "{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}";

}  // namespace quillet
