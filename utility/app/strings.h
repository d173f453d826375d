// SPDX-License-Identifier: MIT
// The program's numbered string table: every caption, list text and message text that the
// forms and jobs show comes from here by number, so a translation replaces one table.
#pragma once

#include <QString>

namespace quillet {

// The text of string `id`, cut to at most `maxChars` characters the way a fixed load buffer
// holds it; empty for an unknown number.
QString LoadStr(int id, int maxChars = 255);

}  // namespace quillet
