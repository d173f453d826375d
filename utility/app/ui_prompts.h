// SPDX-License-Identifier: MIT
// The modal questions the settings window and the binding ask the user. Kept behind
// functions so that the forms run under tests without anyone to answer a dialog.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QPrinter;
class QWidget;

namespace quillet {

struct UiPrompts {
  // A message box with an OK button, the application title as caption.
  std::function<void(QWidget* owner, const QString& text)> message;
  // A question with Yes and No (No the default); true for Yes.
  std::function<bool(QWidget* owner, const QString& text)> ask;
  // An input box; nothing when cancelled.
  std::function<std::optional<QString>(QWidget* owner, const QString& caption, const QString& prompt,
                                       const QString& preset)>
      inputText;
  // The folder picker; empty when cancelled.
  std::function<QString(QWidget* owner, const QString& title)> pickFolder;
  // The program picker; empty when cancelled.
  std::function<QString(QWidget* owner)> pickProgram;

  // The save dialog: a path, or empty when cancelled. `filter` in Qt's form ("PDF File (*.pdf)").
  std::function<QString(QWidget* owner, const QString& title, const QString& filter, const QString& folder)>
      saveFile;
  // The print dialog, which sets up `printer`; false when cancelled.
  std::function<bool(QWidget* owner, QPrinter& printer)> choosePrinter;

  // Qt's standard dialogs.
  static UiPrompts Standard();
  // Unattended runs: the answers come from a file of "key=value" lines instead of dialogs:
  // "save=PATH" answers the save dialog (a relative name lands in the dialog's folder),
  // "print=FILE.pdf" prints into that PDF file, "messages=FILE" appends every message text to
  // FILE, "replace=yes" answers Yes to replacing earlier page files (questions are logged with
  // the messages). A question without an answer is cancelled (No). Other prompts stay as in
  // `base`.
  static UiPrompts FromAnswers(const QString& answersFile, UiPrompts base);
};

}  // namespace quillet
