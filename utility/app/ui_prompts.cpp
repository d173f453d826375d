#include "app/ui_prompts.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace quillet {

UiPrompts UiPrompts::Standard() {
  UiPrompts p;
  p.message = [](QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                    owner);
    box.exec();
  };
  p.inputText = [](QWidget* owner, const QString& caption, const QString& prompt,
                   const QString& preset) -> std::optional<QString> {
    bool ok = false;
    const QString answer = QInputDialog::getText(owner, caption, prompt, QLineEdit::Normal, preset, &ok);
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
  return p;
}

}  // namespace quillet
