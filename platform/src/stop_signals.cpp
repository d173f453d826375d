// SPDX-License-Identifier: MIT
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform::signals {

void WatchStopSignals(std::function<void(int)> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits for the process's whole life and holds nothing that needs ending.
  std::thread([set, onStop = std::move(onStop)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) onStop(signal);
    }
  }).detach();
}

}  // namespace platform::signals
