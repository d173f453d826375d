// SPDX-License-Identifier: MIT
#include "job/status_form.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet {
namespace {
// Builds the progress window and remembers the newest one, so that code without a pointer to it
// can reach it through Current(). The pointer empties itself when that window is destroyed, so
// Current() then gives null, even if an older window is still alive. Cancel only leaves a flag for
// the running job to poll.
QPointer<TStatusForm> g_current;
}

TStatusForm::TStatusForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("StatusForm"));
  setWindowTitle(QStringLiteral("Information"));
  StatusLabel = new QLabel(QStringLiteral("Save File Please wait...."), this);
  StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
  StatusText = new QLabel(this);
  StatusText->setObjectName(QStringLiteral("StatusText"));
  QFont bold = StatusText->font();
  bold.setBold(true);
  StatusText->setFont(bold);
  StatusText->setAlignment(Qt::AlignCenter);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(8);
  layout->addWidget(StatusLabel);
  layout->addWidget(StatusText);
  layout->addWidget(ProgressBar1);
  layout->addWidget(CancelButton, 0, Qt::AlignHCenter);
  setMinimumWidth(320);

  connect(CancelButton, &QPushButton::clicked, this, &TStatusForm::CancelButtonClick);
  CancelPressed = false;
  g_current = this;
}

TStatusForm::~TStatusForm() = default;

TStatusForm* TStatusForm::Current() {
  return g_current.data();
}

// Call before showing the window: changing a window flag hides a visible one.
void TStatusForm::ShowLabelsOnly() {
  // The window ends where the progress bar would begin.
  setWindowFlag(Qt::FramelessWindowHint, true);
  // Without a title bar the window needs an edge of its own against the one behind it.
  setAttribute(Qt::WA_StyledBackground, true);
  // The name selector matches the object name set in the constructor and keeps the border off the
  // child labels.
  setStyleSheet(QStringLiteral("#StatusForm { border: 1px solid palette(shadow); }"));
  ProgressBar1->hide();
  CancelButton->hide();
  // The layout must take in the hidden widgets first, or adjustSize could use the old height.
  layout()->activate();
  adjustSize();
}

void TStatusForm::PaintNow() {
  repaint();
  // Excluded input stays queued, so a click on Cancel is handled at a later, unrestricted event
  // pass.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
}

void TStatusForm::CancelButtonClick() {
  CancelPressed = true;
  // Closing only hides the window, as no delete-on-close is set here, so the flag can still be
  // read.
  close();
}

}  // namespace quillet
