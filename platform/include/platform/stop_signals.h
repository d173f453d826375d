// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM as stop requests of a front end: taken by a thread of their own, so the
// handler may do what a signal handler cannot (ask the driver to cancel). Thread-safe.
#pragma once

#include <functional>

namespace platform::signals {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later:
// call it first thing in main, before any thread exists. Each signal that arrives then runs
// `onStop` on the watching thread. Once per process.
void WatchStopSignals(std::function<void(int signal)> onStop);

}  // namespace platform::signals
