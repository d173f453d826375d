// SPDX-License-Identifier: MIT
// quillet: turns a press of one of the scanner's buttons into a scan job; started without a
// button event it shows the settings of the nine function items.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/event_id.h"
#include "app/instance_channel.h"
#include "app/main_form.h"
#include "app/ui_prompts.h"
#include "job/scan_job.h"

namespace {

// Turns the command line into a run or stop message and offers it to an instance that is already
// running. If one accepts it, this process ends without opening a window. Otherwise the process
// becomes the first instance: it listens on the channel, sets up the prompts, the form and the
// job, and enters the event loop. Later messages then reach the form through the server's signal.
constexpr const char* kHelp =
    "Usage: quillet [OPTION-WORD] [EVENT]\n"
    "\n"
    "The push-button utility of the Tarnquill scanner. The scanner's button events start it\n"
    "with an event identifier in the second argument, for example\n"
    "  quillet /StiEvent {9A41E572-2F6C-4B13-8D07-51B8E2C3A402}\n"
    "and it runs that button's function item: scan every page in the feeder, save the pages,\n"
    "deliver them, and end. Only the text from the argument's last '{' counts; case does not.\n"
    "Started without an event it shows the settings window of the nine function items.\n"
    "If quillet is already running, a second start hands its event to the first one and ends.\n"
    "\n"
    "Settings:    PRST.ini in your pictures folder\n"
    "Unattended:  QUILLET_ANSWERS=FILE answers the dialogs from FILE (lines save=PATH,\n"
    "             print=FILE.pdf, replace=yes to replace earlier page files, messages=LOGFILE)\n"
    "Driver:      $TRX9_WINDIR/twain_32/Velmora/Tarnquill/Tarnquill.so\n"
    "\n"
    "  -h, --help  show this text and exit\n";

// Takes an exact match at any position after the program name. It needs no QApplication, so the
// help text also prints where no display is available.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// An error that escapes a handler is shown and the program goes on, as the message loop of the
// original framework did.
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  // Only exceptions derived from std::exception stop here; others pass on. Returning false reports
  // the event as not handled.
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      QMessageBox::critical(activeWindow(), applicationDisplayName(), QString::fromLocal8Bit(e.what()));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Application app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quillet"));
  QApplication::setDesktopFileName(QStringLiteral("quillet"));
  QApplication::setWindowIcon(
      QIcon::fromTheme(QStringLiteral("quillet"), QIcon::fromTheme(QStringLiteral("scanner"))));

  const QString argument = quillet::EventArgument(QApplication::arguments());
  const bool stop =
      quillet::IdentifyEvent(quillet::ComparisonText(argument)).kind == quillet::ButtonEvent::Kind::Stop;
  // Whatever is not a stop event, a missing argument included, becomes a run request. The form
  // checks lParam too, so 3 and 2 must stay paired with their messages.
  const quillet::InstanceMessage message = stop ? quillet::InstanceMessage{quillet::kStopMessage, 0, 3}
                                                : quillet::InstanceMessage{quillet::kRunMessage, 0, 2};
  if (quillet::SendToRunningInstance(message)) return 0;

  quillet::InstanceServer server;
  server.Listen();
  quillet::UiPrompts prompts = quillet::UiPrompts::Standard();
  const QString answers = qEnvironmentVariable("QUILLET_ANSWERS");
  // The standard prompts are handed over to FromAnswers, and its result takes their place.
  if (!answers.isEmpty()) prompts = quillet::UiPrompts::FromAnswers(answers, std::move(prompts));
  quillet::TMainForm form(std::move(prompts));
  // The form and the job refer to each other. Declared second, the job is destroyed first, while
  // the form still exists.
  quillet::TMailForm job(form);
  form.SetScanActions(&job);
  form.SetEventArgument(argument);
  // Queued, so a job started by a message runs from the event loop and not inside the server's
  // emit.
  QObject::connect(&server, &quillet::InstanceServer::MessageReceived, &form,
                   &quillet::TMainForm::HandleInstanceMessage, Qt::QueuedConnection);
  form.show();
  return app.exec();
}
