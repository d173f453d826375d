#include "app/event_id.h"

#include <array>

namespace quillet {
namespace {

constexpr std::array<const char*, kItemCount> kItemIds = {
    "{3E0F7A21-9C4B-4E58-B1D2-7A60C4E9F301}", "{3E0F7A22-9C4B-4E58-B1D2-7A60C4E9F301}",
    "{3E0F7A23-9C4B-4E58-B1D2-7A60C4E9F301}", "{9A41E570-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E571-2F6C-4B13-8D07-51B8E2C3A402}", "{9A41E572-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E573-2F6C-4B13-8D07-51B8E2C3A402}", "{9A41E574-2F6C-4B13-8D07-51B8E2C3A402}",
    "{9A41E575-2F6C-4B13-8D07-51B8E2C3A402}",
};
constexpr const char* kStopId = "{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}";

}  // namespace

QString ComparisonText(const QString& argument) {
  const qsizetype brace = argument.lastIndexOf(u'{');
  if (brace < 0) return {};
  return argument.mid(brace).toUpper();
}

ButtonEvent IdentifyEvent(const QString& comparisonText) {
  if (comparisonText == QLatin1String(kStopId)) return {ButtonEvent::Kind::Stop, -1};
  for (int i = 0; i < kItemCount; ++i) {
    if (comparisonText == QLatin1String(kItemIds[i])) return {ButtonEvent::Kind::Item, i};
  }
  return {};
}

QString EventArgument(const QStringList& arguments) {
  return arguments.size() > 2 ? arguments.at(2) : QString();
}

}  // namespace quillet
