// SPDX-License-Identifier: MIT
// The utility's binding of the driver library: loaded at run time from the Windows folder,
// 14 exports resolved by name, driver and scanner initialised behind a progress window, the
// lamp warm-up waited out, the capability record kept for the jobs. Thread-bound (GUI thread).
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "trx9driver.h"

class QLibrary;
class QWidget;

namespace quillet {

// Entries of the exports the utility uses; an export missing in the library stays null and is
// never called.
struct DriverFunctions {
  decltype(&::TerminateDriver) TerminateDriver = nullptr;
  decltype(&::InitializeDriver) InitializeDriver = nullptr;
  decltype(&::InitializeScanner) InitializeScanner = nullptr;
  decltype(&::GetScannerAbility) GetScannerAbility = nullptr;
  decltype(&::GetScannerAbilityEx) GetScannerAbilityEx = nullptr;
  decltype(&::SetGammaTable) SetGammaTable = nullptr;
  decltype(&::SetScanParameter) SetScanParameter = nullptr;
  decltype(&::GetScannerStatus) GetScannerStatus = nullptr;
  decltype(&::ReadScan) ReadScan = nullptr;
  decltype(&::StopScan) StopScan = nullptr;
  decltype(&::StartScan) StartScan = nullptr;
  decltype(&::GetADFStatus) GetADFStatus = nullptr;
  decltype(&::SetPowerSaveTime) SetPowerSaveTime = nullptr;
  decltype(&::DoCancel) DoCancel = nullptr;
  // Beyond the original program's fourteen: the buttons, read between blocks when the scan
  // service names a stop button (TRX9_STOP_BUTTON).
  decltype(&::ReadPushButton) ReadPushButton = nullptr;
};

inline constexpr size_t kAbilitySize = 44;
inline constexpr size_t kAbilityExSize = 142;
using AbilityRecord = std::array<uint8_t, kAbilitySize>;
using AbilityExRecord = std::array<uint8_t, kAbilityExSize>;
static_assert(sizeof(ScannerAbility) == kAbilitySize && sizeof(ScannerAbilityEx) == kAbilityExSize);

// The text for a driver status code: the built-in table, else the data-source file that the
// registry value DSLOC names ("Err<code>" in the section its LANGUAGE key names); may be empty.
QString ErrorText(uint8_t code);
// The text part of an "Error Code" message: ErrorText, or when that has none, the sentence of
// the front ends' shared table (what happened and what to do). Never empty.
QString StatusMessageText(uint8_t code);
// "Error Code" [" "] code " : " text.
QString ErrorCodeMessage(uint8_t code, bool spaced);

// How long a call that another program holds up (status 150 or 162) is tried again, and how
// often; and what the user hears when it stays held.
inline constexpr int kHeldWaitMs = 30000;
inline constexpr int kHeldPollMs = 200;
QString HeldElsewhereMessage();
inline const char* const kWaitingForOtherProgram =
    "Another program is using the scanner.\nWaiting for it to finish...";

// Converts the short capability record into the long one when the driver has no long one.
void ConvertAbility(const AbilityRecord& ability, AbilityExRecord& ex);

// Returns after `ms` have passed on the platform clock, showing the elapsed whole seconds in the
// current progress window. Processes no window messages.
void WaitWithCountdown(int ms);

class DriverBinding {
 public:
  using MessageFn = std::function<void(const QString& text)>;

  // `owner` owns the message boxes and progress window; `message` shows a message box.
  DriverBinding(QWidget* owner, MessageFn message);
  // Leaves a bound library loaded: its own unload handling ends the driver.
  ~DriverBinding();

  // <Windows folder>/twain_32/Velmora/Tarnquill/Tarnquill.so
  static QString DriverPath();

  // 1 when driver and scanner are ready, else 0.
  int BindDriver();
  int LoadDriverLibrary(const QString& path);
  // TerminateDriver, unload, forget (after a stop event, before a new binding).
  void Release();

  bool IsBound() const { return library_ != nullptr; }
  const DriverFunctions& Functions() const { return fn_; }
  const AbilityExRecord& Capabilities() const { return capabilities_; }

  // The lamp wait between attempts; 30 s in use, shorter in tests.
  void SetWarmUpWaitMs(int ms) { warmUpWaitMs_ = ms; }
  int WarmUpWaitMs() const { return warmUpWaitMs_; }

 private:
  // False with `status` when the driver answered FALSE (held up by another program past the
  // bound, or refused); a missing export leaves the record empty, as it always has.
  bool ReadCapabilities(uint8_t& status);
  bool CallWhileHeld(const std::function<bool()>& call, uint8_t& status);
  uint8_t ReadStatus();
  bool WarmUpWait(bool driverReady, bool& capabilitiesFailed, uint8_t& status);

  QWidget* owner_;
  MessageFn message_;
  std::unique_ptr<QLibrary> library_;
  DriverFunctions fn_;
  AbilityExRecord capabilities_{};
  int warmUpWaitMs_ = 30000;
};

}  // namespace quillet
