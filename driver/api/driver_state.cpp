// SPDX-License-Identifier: MIT
#include "api/driver_state.h"

#include "api/bsr4_scan.h"
#include "api/call_guard.h"
#include "diag/cpu_info.h"
#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "platform/folders.h"
#include "platform/shared_section.h"

namespace trx9 {

namespace {

// Sets up and takes down what the driver needs for as long as the library is loaded. ProcessAttach
// loads the settings, starts the log, joins the shared section and its event, and binds both for
// the call guard; if it gets no event it marks the process inert. ProcessDetach undoes this in
// reverse, destroying a leftover scanner first and stopping the log last. SectionLock only borrows
// the section, so it must be deleted before it.
class SectionLock : public AccessLock {
 public:
  explicit SectionLock(platform::SharedSection* section) : section_(section) {}
  bool Wait(uint32_t timeoutMs) override { return section_->WaitEvent(timeoutMs); }
  void Set() override { section_->SetEvent(); }

 private:
  platform::SharedSection* section_;
};

// Owned by attach, released by detach; raw so that exit handlers never destroy them early.
platform::SharedSection* g_section = nullptr;
SectionLock* g_sectionLock = nullptr;

}  // namespace

DriverProcess& Process() {
  static DriverProcess* process = new DriverProcess();
  return *process;
}

const char* CurrentDumpFile() {
  return Process().rearDumpToggle.load() ? "APRear.raw" : "APFront.raw";
}

bool DumpsEnabled() {
  // Level 4 gives no dumps, level 5 does, and so does a negative level such as -1.
  int32_t level = Process().debugLevel;
  return level >= 5 || level < 0;
}

void ProcessAttach() {
  DriverProcess& process = Process();
  const DriverSettings& settings = LoadSettings();
  process.debugLevel = settings.debugLevel;
  LoggerStart(settings.savePath + "TRX9Dbg.txt", 1, settings.debugLevel, settings.bufferedLog);
  DebugPrint(1, "Process attached");
  // The problem was met while the settings were loaded, before the log was running, so it is
  // reported here.
  if (!settings.registryProblem.empty()) {
    DebugPrintf(1, "Process attach: %s", settings.registryProblem.c_str());
  }

  auto section = platform::SharedSection::Attach(kAccessEventName, sizeof(SharedData), [](void* data) {
    InitialiseSharedImage(static_cast<SharedData*>(data));
  });
  if (const std::string notice = platform::folders::RuntimeDirNotice(); !notice.empty())
    DebugPrintf(1, "Process attach: the call guard's folder: %s", notice.c_str());
  bool haveEvent = false;
  if (section) {
    auto* shared = static_cast<SharedData*>(section->Data());
    BindShared(shared);
    // fetch_add answers the old count: 0 gives 1, and this process creates the event and sets the
    // state to 1; 1 gives 2, and it opens the existing event.
    int32_t count = shared->AttachCount.fetch_add(1) + 1;
    if (count == 1) {
      DebugPrint(1, "One process attach --> Create event");
      haveEvent = section->CreateEvent(true);
      if (haveEvent) shared->CallState.exchange(1);
    } else {
      DebugPrintf(1, "%i process attached --> Open event", count);
      haveEvent = section->OpenEvent();
    }
    section->EndAttach();
  }
  if (!haveEvent) {
    DebugPrint(1, "NULL access control event");
    SetLastStatus(status::kSystem);
    process.inert = true;
    if (section) {
      // The count goes down while the section is still bound; the binding is then dropped before
      // the unique_ptr destroys the section on return.
      Shared().AttachCount.fetch_sub(1);
      BindShared(nullptr);
    }
    return;
  }
  g_section = section.release();
  g_sectionLock = new SectionLock(g_section);
  BindAccessLock(g_sectionLock);
  LogCpuReport();
}

void TerminateScanner() {
  DebugPrint(1, "TerminateDriver");
  DebugPrint(1, "TerminateDriver delete scanner");
  Process().scanner.Replace(nullptr);
  DebugPrint(1, "TerminateDriver return true");
}

void ProcessDetach() {
  DriverProcess& process = Process();
  DebugPrint(1, "Process Detach");
  // The scanner goes before the section, because ending its batch thread clears BatchScanActive,
  // which lives in the shared data.
  if (process.scanner.Present()) {
    DebugPrint(1, "AP does not terminate driver, we do it.");
    TerminateScanner();
  }
  if (g_section != nullptr) {
    Shared().AttachCount.fetch_sub(1);
    // Lock and data are unbound before their objects are deleted, so nothing reached through the
    // bindings can point to freed memory.
    BindAccessLock(nullptr);
    BindShared(nullptr);
    delete g_sectionLock;
    g_sectionLock = nullptr;
    delete g_section;
    g_section = nullptr;
  }
  LoggerStop();
}

}  // namespace trx9
