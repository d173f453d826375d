// SPDX-License-Identifier: MIT
// Button event identifiers: which of the nine function items (or the stop event) the event
// source named on the command line. Pure functions; thread-safe.
#pragma once

#include <QString>
#include <QStringList>

#include "app/event_identifiers.h"

namespace quillet {

struct ButtonEvent {
  enum class Kind { None, Item, Stop };
  Kind kind = Kind::None;
  int item = -1;  // 0..8 for Kind::Item
};

// The text that is compared: the argument from its last '{' to the end, upper-cased; empty
// when it holds no '{'.
QString ComparisonText(const QString& argument);

// Exact match of a comparison text against the ten identifiers.
ButtonEvent IdentifyEvent(const QString& comparisonText);

// The second command-line argument: the first after the program path is ignored. Empty if
// absent.
QString EventArgument(const QStringList& arguments);

}  // namespace quillet
