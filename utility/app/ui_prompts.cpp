// SPDX-License-Identifier: MIT
#include "app/ui_prompts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextStream>

namespace quillet {

// Builds the callbacks through which forms question the user, in an interactive and an unattended
// variant. Standard backs each one with a modal Qt dialog. FromAnswers reads its file once, while
// building the set, and captures the answers by value, so later edits to that file have no effect.
// It starts from `base` but replaces every present callback; a callback added to the struct later
// would carry over from `base` until it is given an answer here.
UiPrompts UiPrompts::Standard() {
  UiPrompts p;
  p.message = [](QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                    owner);
    box.exec();
  };
  p.ask = [](QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(), text,
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  };
  p.inputText = [](QWidget* owner, const QString& caption, const QString& prompt,
                   const QString& preset) -> std::optional<QString> {
    bool ok = false;
    const QString answer = QInputDialog::getText(owner, caption, prompt, QLineEdit::Normal, preset, &ok);
    // Keeps cancelling apart from accepting a blank field: the first gives nullopt, the second an
    // empty string.
    if (!ok) return std::nullopt;
    return answer;
  };
  p.pickFolder = [](QWidget* owner, const QString& title) {
    return QFileDialog::getExistingDirectory(owner, title, QDir::homePath());
  };
  p.pickProgram = [](QWidget* owner) {
    // Programs carry no extension here, so the picker lists every file.
    return QFileDialog::getOpenFileName(owner, QString(), QStringLiteral("/usr/bin"),
                                        QStringLiteral("All files (*)"));
  };
  p.saveFile = [](QWidget* owner, const QString& title, const QString& filter, const QString& folder) {
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectNameFilter(filter);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().constFirst();
  };
  p.choosePrinter = [](QWidget* owner, QPrinter& printer) {
    QPrintDialog dialog(&printer, owner);
    return dialog.exec() == QDialog::Accepted;
  };
  return p;
}

UiPrompts UiPrompts::FromAnswers(const QString& answersFile, UiPrompts base) {
  QMap<QString, QString> answers;
  QFile file(answersFile);
  // If the file cannot be opened the map stays empty, which means messages are dropped and every
  // question counts as cancelled.
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream in(&file);
    while (!in.atEnd()) {
      const QString line = in.readLine();
      const qsizetype eq = line.indexOf(u'=');
      // Drops lines with no "=" or nothing before it. Only the first "=" splits, so "save=a=b.pdf"
      // stores "a=b.pdf". Keys are trimmed but values are not, and a repeated key keeps its last
      // value.
      if (eq > 0) answers.insert(line.left(eq).trimmed(), line.mid(eq + 1));
    }
  }
  UiPrompts p = std::move(base);
  const QString log = answers.value(QStringLiteral("messages"));
  p.message = [log](QWidget*, const QString& text) {
    QFile out(log);
    // The log is reopened for each text and closed on return, so messages and questions land in
    // one file in the order they were raised.
    if (!log.isEmpty() && out.open(QIODevice::Append | QIODevice::Text)) out.write(text.toUtf8() + "\n");
  };
  const bool replace =
      answers.value(QStringLiteral("replace")).trimmed().compare(QLatin1String("yes"), Qt::CaseInsensitive) ==
      0;
  p.ask = [log, replace](QWidget*, const QString& text) {
    QFile out(log);
    if (!log.isEmpty() && out.open(QIODevice::Append | QIODevice::Text)) out.write(text.toUtf8() + "\n");
    // One answer serves every question, whatever its text. Only "yes", in any letter case, makes
    // it true; "y" or "1" means No.
    return replace;
  };
  const QString save = answers.value(QStringLiteral("save"));
  p.saveFile = [save](QWidget*, const QString&, const QString&, const QString& folder) {
    if (save.isEmpty()) return QString();
    // With the folder "/data", "out.pdf" becomes "/data/out.pdf", while "/tmp/out.pdf" is returned
    // unchanged.
    return QDir::isAbsolutePath(save) ? save : QDir(folder).filePath(save);
  };
  const QString print = answers.value(QStringLiteral("print"));
  p.choosePrinter = [print](QWidget*, QPrinter& printer) {
    if (print.isEmpty()) return false;
    // Set explicitly so that a file name without a .pdf suffix still produces PDF output.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(print);
    return true;
  };
  p.inputText = [](QWidget*, const QString&, const QString&, const QString&) {
    return std::optional<QString>();
  };
  p.pickFolder = [](QWidget*, const QString&) { return QString(); };
  p.pickProgram = [](QWidget*) { return QString(); };
  return p;
}

}  // namespace quillet
