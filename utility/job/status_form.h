// SPDX-License-Identifier: MIT
// TStatusForm: the progress window of the driver binding and of every scan job. A fresh one
// is made for each; the newest living one is Current(), so that a stop message can reach it.
// Thread-bound (GUI thread).
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillet {

class TStatusForm : public QDialog {
  Q_OBJECT
 public:
  explicit TStatusForm(QWidget* owner = nullptr);
  ~TStatusForm() override;

  static TStatusForm* Current();

  QLabel* StatusLabel;
  QLabel* StatusText;
  QProgressBar* ProgressBar1;
  QPushButton* CancelButton;

  // Set by Cancel and by a stop message; the page loop polls it and clears it when it acts.
  bool CancelPressed = false;

  // Labels only: the window ends just above the progress bar.
  void ShowLabelsOnly();
  // Repaints and lets the window system show it, without handling input or other messages:
  // the caller blocks and nothing else may run meanwhile.
  void PaintNow();
  void CancelButtonClick();
};

}  // namespace quillet
