// SPDX-License-Identifier: MIT
#include "app/event_id.h"

namespace quillet {

QString ComparisonText(const QString& argument) {
  const qsizetype brace = argument.lastIndexOf(u'{');
  if (brace < 0) return {};
  // The identifiers are stored in upper case and compared case-sensitively, so lower-case input
  // matches only after this; text after the closing brace stays and defeats the match.
  return argument.mid(brace).toUpper();
}

ButtonEvent IdentifyEvent(const QString& comparisonText) {
  if (comparisonText == QLatin1String(kStopEventId)) return {ButtonEvent::Kind::Stop, -1};
  for (int i = 0; i < kItemCount; ++i) {
    if (comparisonText == QLatin1String(kItemEventIds[i])) return {ButtonEvent::Kind::Item, i};
  }
  return {};
}

QString EventArgument(const QStringList& arguments) {
  // Index 2 exists only from three entries on.
  return arguments.size() > 2 ? arguments.at(2) : QString();
}

}  // namespace quillet
