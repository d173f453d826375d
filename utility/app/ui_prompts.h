// The modal questions the settings window and the binding ask the user. Kept behind
// functions so that the forms run under tests without anyone to answer a dialog.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace quillet {

struct UiPrompts {
  // A message box with an OK button, the application title as caption.
  std::function<void(QWidget* owner, const QString& text)> message;
  // An input box; nothing when cancelled.
  std::function<std::optional<QString>(QWidget* owner, const QString& caption, const QString& prompt,
                                       const QString& preset)>
      inputText;
  // The folder picker; empty when cancelled.
  std::function<QString(QWidget* owner, const QString& title)> pickFolder;
  // The program picker; empty when cancelled.
  std::function<QString(QWidget* owner)> pickProgram;

  // Qt's standard dialogs.
  static UiPrompts Standard();
};

}  // namespace quillet
