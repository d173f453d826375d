// SPDX-License-Identifier: MIT
// The exported functions. Each logs its entry, passes the call-sequence guard, reaches
// one operation of the process's scanner object, leaves the guard and logs its result.
// No exception ever crosses this boundary.
#include <new>

#include "api/bsr4_scan.h"
#include "api/call_guard.h"
#include "api/driver_state.h"
#include "diag/log.h"
#include "diag/operation.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "trx9driver.h"

using namespace trx9;

namespace {

// Turns flat C calls into operations on the one scanner object. Most exports hand a Texts record,
// a null check and a lambda to General or Guarded, which runs the lambda through RunOperation
// between the two phases of CheckCallSequence. The call class chosen there decides in which
// states, and whether during a batch job, an export is admitted. A few skip the guard or answer
// without touching the scanner. Beside this, SetScanParameter, StartScan, the read calls and
// StopScan share the dump flags that pick the front or rear dump file.
struct Texts {
  const char* entry;
  const char* exit;  // printed with "%s%i" when withValue, else as it is
  // False for InitialButton, SetColorMatrix and ReadLEDNumber, whose exit line then shows no
  // result.
  bool withValue = true;
  int level = 1;
};

// Runs one operation on the scanner object, which stays alive for the call whatever
// another thread does; anything raised becomes FALSE with LastStatus.
template <typename Op>
bool RunOperation(Op&& op) {
  // The Use object is held until the return, so a TerminateDriver on another thread can't destroy
  // the scanner in the middle of the operation.
  ScannerSlot::Use scanner = Process().scanner.Acquire();
  if (!scanner) {
    SetLastStatus(status::kNoDevice);  // InitializeDriver has not succeeded: no scanner
    return false;
  }
  return Operation([&] { return op(*scanner); });
}

void LogExit(const Texts& t, bool result) {
  if (t.withValue) {
    DebugPrintf(t.level, "%s%i", t.exit, result ? 1 : 0);
  } else {
    DebugPrint(t.level, t.exit);
  }
}

// Checked before the guard and the scanner, since a failed attach leaves neither the shared
// section nor its event bound. The status is set again on each refused call.
bool Inert() {
  if (!Process().inert) return false;
  SetLastStatus(status::kSystem);
  return true;
}

// A required record pointer that is null: a clear status, nothing done.
bool MissingRecord(const Texts& t, bool missing) {
  if (!missing) return false;
  SetLastStatus(status::kBadParameter);
  LogExit(t, false);
  return true;
}

// The order of the checks matters. A null record is turned away before the guard, so it neither
// waits for the lock nor changes CallState. Once admitted, the call has to reach phase 1, or the
// lock stays taken for every process; this works because RunOperation answers false instead of
// raising. The leave phase runs whatever the result, so a StartScan that failed still leaves state
// 4 and needs a StopScan.
template <typename Op>
BOOL Guarded(const Texts& t, uint32_t enterClass, uint32_t leaveClass, bool missingRecord, Op&& op) {
  if (Inert()) return FALSE;
  DebugPrint(t.level, t.entry);
  if (MissingRecord(t, missingRecord)) return FALSE;
  if (!CheckCallSequence(enterClass, 0)) return FALSE;
  bool result = RunOperation(op);
  CheckCallSequence(leaveClass, 1);
  LogExit(t, result);
  return result ? TRUE : FALSE;
}

// For calls that need the scanner to themselves: GENERALIO is admitted only in state 1 with no
// batch job active, as the batch thread is then the one using the device.
template <typename Op>
BOOL General(const Texts& t, bool missingRecord, Op&& op) {
  return Guarded(t, GENERALIO, GENERALIO, missingRecord, op);
}

// Like Guarded but without lock or state check, so the operation may run beside a guarded call of
// another thread.
template <typename Op>
BOOL Unguarded(const Texts& t, bool missingRecord, Op&& op) {
  if (Inert()) return FALSE;
  DebugPrint(t.level, t.entry);
  if (MissingRecord(t, missingRecord)) return FALSE;
  bool result = RunOperation(op);
  LogExit(t, result);
  return result ? TRUE : FALSE;
}

// A null buffer is skipped here because ReadScan does not refuse one itself.
void AppendToDump(const BYTE* data, DWORD length) {
  if (DumpsEnabled() && data != nullptr)
    DumpToFile(CurrentDumpFile(), data, length, kDumpAppend | kDumpInSavePath);
}

}  // namespace

extern "C" {

BOOL InitializeDriver(void) {
  if (Inert()) return FALSE;
  DebugPrint(1, "InitializeDriver");
  if (!CheckCallSequence(GENERALIO, 0)) return FALSE;
  // One scanner object per process: a second InitializeDriver replaces the first.
  Process().scanner.Replace(nullptr);
  // Whatever is raised inside ends as false with LastStatus set, so the leave phase below is
  // reached after a failed search too.
  bool result = Operation([] {
    DebugPrint(1, "Search Regisistry for LLDCustomModule");
    // A new scanner object searches with the registry as it is now: a server or device row
    // added while an application keeps the library loaded takes effect at its next start.
    const DriverSettings& settings = LoadSettings();
    DebugPrintf(1, "Rigistry value=\"%s\"", settings.customModule.c_str());
    auto scanner = std::make_unique<CBSR4Scan>();
    scanner->InitialScanner();  // raises on failure; the object is then destroyed here
    // The object goes into the slot only once it is initialised. Until then other exports find the
    // slot empty and answer kNoDevice, and after a failure it stays empty.
    Process().scanner.Replace(std::move(scanner));
    return true;
  });
  CheckCallSequence(GENERALIO, 1);
  DebugPrintf(1, "Initiailize Driver out = %i", result ? 1 : 0);
  return result ? TRUE : FALSE;
}

BOOL TRX9SetRegistryString(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') {
    SetLastStatus(status::kBadParameter);
    return FALSE;
  }
  DebugPrintf(1, "TRX9SetRegistryString %s", name);
  // A null value passes nullopt, which is different from an empty string: that one is passed on as
  // a present but empty value.
  SetRegistryOverride(name, value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
  return TRUE;
}

// Starts nothing: it answers whether InitializeDriver has left a scanner in the slot, without
// entering the guard.
BOOL InitializeScanner(void) {
  if (Inert()) return FALSE;
  DebugPrint(1, "InitializeScanner");
  return Process().scanner.Present() ? TRUE : FALSE;
}

// Answers TRUE even when there was no scanner to destroy.
BOOL TerminateDriver(void) {
  if (Inert()) return FALSE;
  TerminateScanner();
  return TRUE;
}

BOOL ResetScanner(DWORD) {
  if (Inert()) return FALSE;
  DebugPrint(1, "ResetScanner");
  return TRUE;
}

BOOL GetScannerAbility(ScannerAbility* a) {
  return General({"GetScannerAbility in", "Get ScannerAbility out = "}, a == nullptr,
                 [&](CBSR4Scan& s) { return s.GetScannerAbility(a); });
}

BOOL GetScannerAbilityEx(ScannerAbilityEx* a) {
  return General({"GetScannerAbilityEx in", "GetScannerAbilityEx out = "}, a == nullptr,
                 [&](CBSR4Scan& s) { return s.GetScannerAbilityEx(a); });
}

// Hands out only the low byte of the status, so 0x0105 would read as 0x05; GetScannerStatusEx
// gives the whole value. Neither checks for an inert process, so the kSystem left by a failed
// attach can still be read.
BOOL GetScannerStatus(void*, void*, void*, BYTE* status) {
  if (status == nullptr) return FALSE;
  *status = static_cast<BYTE>(LastStatus());
  return TRUE;
}

BOOL GetScannerStatusEx(void*, void*, void*, DWORD* status) {
  if (status == nullptr) return FALSE;
  *status = LastStatus();
  return TRUE;
}

// SETUPIO, unlike GENERALIO, is admitted in state 1 while a batch job is active, so this call
// reaches the scanner object between two pages.
BOOL SetGammaTable(BYTE* table, BYTE color, DWORD length) {
  return Guarded({"SetGammaTable in", "SetGammaTable out = "}, SETUPIO, SETUPIO, table == nullptr,
                 [&](CBSR4Scan& s) { return s.SetGammaTable(table, color, length); });
}

// As a GENERALIO call this one is refused during a batch job, where SetGammaTable is admitted.
BOOL SetGamma16BitTable(WORD* table, BYTE color, DWORD length) {
  return General({"SetGamma16BitTable in", "SetGamma16BitTable out = "}, table == nullptr,
                 [&](CBSR4Scan& s) { return s.SetGamma16BitTable(table, color, length); });
}

BOOL SetScanParameter(ScanParameter* p) {
  BOOL result = Guarded({"SetScanParameter in", "SetScanParameter out = "}, SETUPIO, SETUPIO, p == nullptr,
                        [&](CBSR4Scan& s) { return s.SetScanParameter(p); });
  if (p != nullptr) {
    // Both flags follow p whatever the guarded call answered. The toggle restarts at 0, so the
    // first page after a SetScanParameter is dumped as a front side.
    Process().rearDumpToggle = 0;
    Process().duplexDumpFlag = p->ScanMethod == TRX9_METHOD_ADF_DUPLEX ? 1 : 0;
  }
  return result;
}

BOOL StartScan(void) {
  // Guarded would refuse an inert process as well, but without this early return the dump file
  // below would still be replaced.
  if (Inert()) return FALSE;
  BOOL result = Guarded({"StartScan in", "StartScan out = "}, STARTSCANIO, STARTSCANIO, false,
                        [&](CBSR4Scan& s) { return s.StartScan(); });
  // Writing no bytes in replace mode empties the current side's file, so that the reads after it
  // append to a fresh one. In a duplex job the third page therefore overwrites the dump of the
  // first.
  if (DumpsEnabled()) DumpToFile(CurrentDumpFile(), nullptr, 0, kDumpReplace | kDumpInSavePath);
  return result;
}

// A null flag or buffer is not refused here but handed to the scanner object. Entry and exit are
// logged at level 2, as a page may take many such calls. The dump gets the full count, and only
// after a successful read.
BOOL ReadScan(BYTE* flag, BYTE* buffer, DWORD count) {
  BOOL result = Guarded({"API:ReadScan", "API:ReadScan out ret=", true, 2}, READSCANIO, READSCANIO, false,
                        [&](CBSR4Scan& s) { return s.ReadScan(flag, buffer, count); });
  if (result) AppendToDump(buffer, count);
  return result;
}

BOOL ReadScanEx(ReadScanExParam* p) {
  BOOL result = Guarded({"API:ReadScanEx in", "API:ReadScanEx out = ", true, 2}, READSCANIO, READSCANIO,
                        p == nullptr, [&](CBSR4Scan& s) { return s.ReadScanEx(p); });
  // p can be read without a check, because a null p has made Guarded answer FALSE.
  if (result) AppendToDump(p->pBuffer, p->dwRequestBytes);
  return result;
}

// Tries the stop twice under different classes. After StartScan or ReadScan the state is 4 and the
// first try is admitted. With no scan open the state is 1, STOPSCANIO is refused, and the stop
// runs as a GENERALIO call, which is possible only outside a batch job. So a second StopScan in a
// row still reaches the scanner, while during a batch job it ends with FALSE and kCallSequence.
BOOL StopScan(void) {
  if (Inert()) return FALSE;
  DebugPrint(1, "StopScan in");
  if (CheckCallSequence(STOPSCANIO, 0)) {
    bool result = RunOperation([](CBSR4Scan& s) { return s.StopScan(); });
    CheckCallSequence(STOPSCANIO, 1);
    DebugPrintf(1, "StopScan out = %i", result ? 1 : 0);
    // In duplex the dump side flips with each stop that closes a scan: page 1 goes to APFront.raw,
    // the toggle becomes 1 and page 2 goes to APRear.raw, then it is 0 again. The second path
    // below leaves it alone, since no page was open there.
    if (Process().duplexDumpFlag == 1) Process().rearDumpToggle ^= 1;
    return result ? TRUE : FALSE;
  }
  // Clears the kCallSequence the refused first try has left, so a successful second try does not
  // end with that old status.
  SetLastStatus(0);
  DebugPrint(1, "Try do stopscan in GENERALIO");
  if (!CheckCallSequence(GENERALIO, 0)) return FALSE;
  bool result = RunOperation([](CBSR4Scan& s) { return s.StopScan(); });
  CheckCallSequence(GENERALIO, 1);
  DebugPrintf(1, "StopScan out = %i", result ? 1 : 0);
  return result ? TRUE : FALSE;
}

// Entered as SETUPIO so that it can be asked between the pages of a batch job, when the answer
// comes from the ring.
BOOL GetADFStatus(BYTE* status) {
  return Guarded({"GetADFStatus in", "GetADFStatus out = "}, SETUPIO, SETUPIO, status == nullptr,
                 [&](CBSR4Scan& s) { return s.GetADFStatus(status); });
}

// The three arguments are ignored.
BOOL DoCalibration(DWORD, DWORD, DWORD) {
  return General({"DoCablibration in", "DoCalibration out = "}, false,
                 [](CBSR4Scan& s) { return s.DoCalibration(); });
}

BOOL ShadingCalibration(DWORD) {
  if (Inert()) return FALSE;
  DebugPrint(1, "ShadingCalibration");
  DebugPrint(1, "Nothing to do...");
  return TRUE;
}

BOOL GetLightStatus(BYTE* status) {
  return General({"GetLightStatus in", "GetLightStatus out = "}, status == nullptr,
                 [&](CBSR4Scan& s) { return s.GetLightStatus(status); });
}

BOOL LampOn(void) {
  return General({"LampOn in", "LampON out = "}, false, [](CBSR4Scan& s) { return s.LampSwitch(1); });
}

BOOL LampOff(void) {
  return General({"LampOff in", "Lamp Off out = "}, false, [](CBSR4Scan& s) { return s.LampSwitch(0); });
}

// FALSE here is a fixed answer and leaves LastStatus as it was.
BOOL FlatbedTransLightSwitch(DWORD) {
  if (Inert()) return FALSE;
  DebugPrint(1, "FlatbedTransLightSwitch");
  DebugPrint(1, "Because RM51 is not a flatbed scanner we return false");
  return FALSE;
}

BOOL DetectFirmwareStatus(BYTE* status8) {
  return General({"DetectFirmwareStatus in", "DetectFirmwareStatus out = "}, status8 == nullptr,
                 [&](CBSR4Scan& s) { return s.DetectFirmwareStatus(status8); });
}

BOOL DownLoadFirmware(DWORD reserved) {
  return General({"DownLoadFirmware in", "DownloadFirmware out = "}, false,
                 [&](CBSR4Scan& s) { return s.DownLoadFirmware(reserved); });
}

BOOL TestNVM(void) {
  return General({"TestNVM in", "TestNVM out = "}, false, [](CBSR4Scan& s) { return s.TestNVM(); });
}

BOOL ReadNVMData(NVMData* d) {
  return General({"ReadNVMData in", "ReadNVMData out = "}, d == nullptr,
                 [&](CBSR4Scan& s) { return s.ReadNVMData(d); });
}

BOOL WriteNVMData(NVMData* d) {
  return General({"WriteNVMData in", "WriteNVMData out = "}, d == nullptr,
                 [&](CBSR4Scan& s) { return s.WriteNVMData(d); });
}

BOOL InitializeNVM(InitNVMData* d) {
  return General({"InitializeNVM in", "InitializeNVM out = "}, d == nullptr,
                 [&](CBSR4Scan& s) { return s.InitializeNVM(d); });
}

BOOL CheckNVMData(InitNVMData* d) {
  return General({"CheckNVMData in", "CheckNVMData out = "}, d == nullptr,
                 [&](CBSR4Scan& s) { return s.CheckNVMData(d); });
}

BOOL ReadAsicRegister(WORD reg, BYTE* value) {
  return General({"ReadAsicRegister in", "ReadASic Register out = "}, value == nullptr,
                 [&](CBSR4Scan& s) { return s.ReadAsicRegister(reg, value); });
}

// A fixed FALSE: nothing is sent, logged or written to LastStatus.
BOOL SendAsicRegister(DWORD, DWORD) {
  return FALSE;
}

BOOL WriteAsicRegister(WORD reg, BYTE value) {
  return General({"WriteAsicRegister in", "WriteASIC Register out = "}, false,
                 [&](CBSR4Scan& s) { return s.WriteAsicRegister(reg, value); });
}

BOOL InitialButton(ButtonInfo* info) {
  return General({"InitialButton in", "InitialButton out", false}, info == nullptr,
                 [&](CBSR4Scan& s) { return s.InitialButton(info); });
}

BOOL ResetPushButton(void) {
  return General({"ResetPushbutton in", "ResetPushButton out = "}, false,
                 [](CBSR4Scan& s) { return s.ResetPushButton(); });
}

// Does not enter the guard, so it neither waits for a running call nor depends on CallState, and
// it is let through during a batch job as well.
BOOL ReadPushButton(BYTE* record8) {
  return Unguarded({"ReadPushButton in", "ReadPush button out = "}, record8 == nullptr,
                   [&](CBSR4Scan& s) { return s.ReadPushButton(record8); });
}

BOOL CheckPushButton(WORD* state) {
  return General({"CheckPushButton in", "Check push button out = "}, state == nullptr,
                 [&](CBSR4Scan& s) { return s.CheckPushButton(state); });
}

// Skips the guard on purpose: the call to be cancelled may be holding the lock on another thread,
// and waiting for it would delay the cancel until that call was over. The operation therefore has
// to cope with running beside any other. The result is dropped, as the export returns nothing.
void DoCancel(void) {
  if (Inert()) return;
  DebugPrint(1, "DoCancel");
  RunOperation([](CBSR4Scan& s) { return s.DoCancel(); });
  DebugPrint(1, "DoCancel out");
}

BOOL DoHousekeeping(DWORD) {
  return TRUE;
}

BOOL DoPaperFeed(void) {
  return General({"DoPaperFeed in", "DoPaperFeed out = "}, false,
                 [](CBSR4Scan& s) { return s.DoPaperFeed(); });
}

BOOL GetRawDataInfo(RawDataInfo* info) {
  return General({"GetRawDataInfo in", "GetRawDatainfo out = "}, info == nullptr,
                 [&](CBSR4Scan& s) { return s.GetRawDataInfo(info); });
}

BOOL LeadingSideEdge(DWORD leading, DWORD side) {
  return General({"LeadingSideEdge in", "LeadingSideEdge out = "}, false,
                 [&](CBSR4Scan& s) { return s.LeadingSideEdge(leading, side); });
}

BOOL SendRawDataControl(RawDataControl* control) {
  return General({"SendRawDataControl in", "SendRawDataControl out = "}, control == nullptr,
                 [&](CBSR4Scan& s) { return s.SendRawDataControl(control); });
}

BOOL SetConvolution(int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, BYTE k6) {
  return General({"SetConvolution in", "SetConvolution out = "}, false,
                 [&](CBSR4Scan& s) { return s.SetConvolution(k1, k2, k3, k4, k5, k6); });
}

BOOL SendEdgeData(EdgeData* edges, BYTE scanMethod) {
  return General({"SendEdgeData in", "Send EdgeData out = "}, edges == nullptr,
                 [&](CBSR4Scan& s) { return s.SendEdgeData(edges, scanMethod); });
}

// A null buffer is refused only with a size other than 0; null with size 0 goes on to the scanner
// object. ReadRawData, ReadFlashRAMData and WriteFlashRAMData use the same test.
BOOL ReadPRNURaw(BYTE* buffer, DWORD size) {
  return General({"ReadPRNURaw in", "ReadPRNURaw out = "}, buffer == nullptr && size != 0,
                 [&](CBSR4Scan& s) { return s.ReadPRNURaw(buffer, size); });
}

// SETUPIO on entry lets the call in during a batch job; leaving as GENERALIO changes nothing,
// since both classes lead back to state 1. SwitchStrip uses the same pair.
BOOL GetBackgroundRaster(BYTE* buffer, DWORD size) {
  return Guarded({"GetBackgroundRaster in", "GetBackgroundRaster out = "}, SETUPIO, GENERALIO, false,
                 [&](CBSR4Scan& s) { return s.GetBackgroundRaster(buffer, size); });
}

BOOL TuneScanLength(WORD direction, WORD lines, BYTE byPortion) {
  if (Inert()) return FALSE;
  // During a batch job the request is answered with TRUE and dropped before it gets to the guard,
  // which would refuse a GENERALIO call. The scanner object does not see these arguments.
  if (Shared().BatchScanActive.load() != 0) {
    DebugPrint(1, "TuneScanLength in");
    DebugPrint(1, "Batch Scanning !! return TRUE");
    DebugPrint(1, "TuneScanLength out");
    return TRUE;
  }
  return General({"TuneScanLength in", "TuneScanLength out = "}, false,
                 [&](CBSR4Scan& s) { return s.TuneScanLength(direction, lines, byPortion); });
}

BOOL ReadCaliFormat(BYTE* format32) {
  return General({"ReadCaliFormat in", "ReadCaliFormat out = "}, format32 == nullptr,
                 [&](CBSR4Scan& s) { return s.ReadCaliFormat(format32); });
}

BOOL EraseIRBaseValue(void) {
  return General({"EraseIRBaseValue in", "EraseIRBaseValue out = "}, false,
                 [](CBSR4Scan& s) { return s.EraseIRBaseValue(); });
}

BOOL ReadRawData(BYTE* buffer, DWORD size) {
  return General({"ReadRawData in", "ReadRawData out = "}, buffer == nullptr && size != 0,
                 [&](CBSR4Scan& s) { return s.ReadRawData(buffer, size); });
}

BOOL SaveFirmDebug(void) {
  return General({"SaveFirmDebug in", "SaveFirmDebug out = "}, false,
                 [](CBSR4Scan& s) { return s.SaveFirmDebug(); });
}

BOOL SendControlRawData(BYTE* control16, BYTE* answer32) {
  return General({"SendControlRawData in", "SendControlRawData out = "},
                 control16 == nullptr || answer32 == nullptr,
                 [&](CBSR4Scan& s) { return s.SendControlRawData(control16, answer32); });
}

BOOL SendOpticalUnitControl(BYTE* record8) {
  return General({"SendOpticalUnitControl in", "SendOpticalUnitControl out = "}, record8 == nullptr,
                 [&](CBSR4Scan& s) { return s.SendOpticalUnitControl(record8); });
}

BOOL SwitchStrip(WORD qualifier) {
  return Guarded({"SwitchStrip in", "SwitchStrip out = "}, SETUPIO, GENERALIO, false,
                 [&](CBSR4Scan& s) { return s.SwitchStrip(qualifier); });
}

// This and the next two are fixed answers: the speed calls reach no scanner and leave LastStatus
// alone.
BOOL SpeedUpScanSpeed(void) {
  return FALSE;
}
BOOL SlowDownScanSpeed(void) {
  return FALSE;
}
BOOL SetSpeedMode(DWORD) {
  return TRUE;
}

BOOL ReadFlashRAMData(BYTE* buffer, DWORD size, BYTE type) {
  return General({"ReadFlashRAMData in", "ReadFlashRAMData out = "}, buffer == nullptr && size != 0,
                 [&](CBSR4Scan& s) { return s.ReadFlashRAMData(buffer, size, type); });
}

BOOL ReadFlashRAMInfo(BYTE* info40) {
  return General({"ReadFlashRAMInfo in", "ReadFlashRAMInfo out = "}, info40 == nullptr,
                 [&](CBSR4Scan& s) { return s.ReadFlashRAMInfo(info40); });
}

BOOL WriteFlashRAMData(BYTE* buffer, DWORD size, BYTE type) {
  return General({"WriteFlashRAMData in", "WriteFlashRAMData out = "}, buffer == nullptr && size != 0,
                 [&](CBSR4Scan& s) { return s.WriteFlashRAMData(buffer, size, type); });
}

BOOL GetColorMatrix(ColorMatrix* m) {
  return General({"GetColorMatrix in", "GetColorMatrix out = "}, m == nullptr,
                 [&](CBSR4Scan& s) { return s.GetColorMatrix(m); });
}

// Answers TRUE without using its arguments, so the caller gets no text back; SetLCD_String
// likewise stores nothing.
BOOL GetLCD_String(DWORD, DWORD) {
  return TRUE;
}
BOOL SetLCD_String(DWORD, DWORD) {
  return TRUE;
}

BOOL DetectOtherAccessories(BYTE* record, WORD size) {
  return General({"Detect Other Accessories in", "Detect other accessories out = "}, record == nullptr,
                 [&](CBSR4Scan& s) { return s.DetectOtherAccessories(record, size); });
}

BOOL SetColorMatrix(ColorMatrix* m) {
  return General({"SetColorMatrix in", "SetColorMatrix out", false}, m == nullptr,
                 [&](CBSR4Scan& s) { return s.SetColorMatrix(m); });
}

BOOL GetEOPStatus(void) {
  if (Inert()) return FALSE;
  DebugPrint(1, "GetEOPStatus");
  // In a batch job the batch thread is the one driving the device, so the answer is a plain FALSE
  // and the scanner is not asked. Outside one the operation runs without the guard, in any call
  // state.
  if (Shared().BatchScanActive.load() != 0) return FALSE;
  bool result = RunOperation([](CBSR4Scan& s) { return s.GetEOPStatus(); });
  DebugPrintf(1, "GetEOPStatus out = %i", result ? 1 : 0);
  return result ? TRUE : FALSE;
}

BOOL SetPowerSaveTime(WORD minutes) {
  return General({"SetPowerSaveTime in", "SetPowerSaveTime out = "}, false,
                 [&](CBSR4Scan& s) { return s.SetPowerSaveTime(minutes); });
}

// A second name for SetPowerSaveTime; the log shows the entry and exit lines of that one.
BOOL SetPowerSavingTime(WORD minutes) {
  return SetPowerSaveTime(minutes);
}

BOOL ReadLEDNumber(BYTE* number) {
  return General({"ReadLEDNUmber in", "ReadLEDNumber out", false}, number == nullptr,
                 [&](CBSR4Scan& s) { return s.ReadLEDNumber(number); });
}

BOOL SetLEDNumber(BYTE number) {
  return General({"SetLEDNumber in", "SetLEDNumber out = "}, false,
                 [&](CBSR4Scan& s) { return s.SetLEDNumber(number); });
}

}  // extern "C"
