// Device memory, front panel and mechanics operations of the scanner object.
#include "api/r4_scanner.h"

namespace trx9 {

bool CR4Scanner::ReadNVMData(NVMData*) { return false; }
bool CR4Scanner::WriteNVMData(NVMData*) { return false; }
bool CR4Scanner::TestNVM() { return false; }
bool CR4Scanner::InitializeNVM(InitNVMData*) { return false; }
bool CR4Scanner::CheckNVMData(InitNVMData*) { return false; }
bool CR4Scanner::ReadFlashRAMInfo(BYTE*) { return false; }
bool CR4Scanner::ReadFlashRAMData(BYTE*, DWORD, BYTE) { return false; }
bool CR4Scanner::WriteFlashRAMData(BYTE*, DWORD, BYTE) { return false; }
bool CR4Scanner::SaveFirmDebug() { return false; }
bool CR4Scanner::ReadPushButton(BYTE*) { return false; }
bool CR4Scanner::InitialButton(ButtonInfo*) { return false; }
bool CR4Scanner::ResetPushButton() { return false; }
bool CR4Scanner::CheckPushButton(WORD*) { return false; }
bool CR4Scanner::SetLEDNumber(BYTE) { return false; }
bool CR4Scanner::ReadLEDNumber(BYTE*) { return false; }
bool CR4Scanner::GetLightStatus(BYTE*) { return false; }
bool CR4Scanner::LampSwitch(BYTE) { return false; }
bool CR4Scanner::SetPowerSaveTime(WORD) { return false; }
bool CR4Scanner::DetectOtherAccessories(BYTE*, WORD) { return false; }
bool CR4Scanner::DoPaperFeed() { return false; }
bool CR4Scanner::DoCancel() { return false; }
bool CR4Scanner::SendEdgeData(EdgeData*, BYTE) { return false; }
bool CR4Scanner::LeadingSideEdge(DWORD, DWORD) { return false; }
bool CR4Scanner::TuneScanLength(WORD, WORD, BYTE) { return false; }
bool CR4Scanner::SwitchStrip(WORD) { return false; }
bool CR4Scanner::SendOpticalUnitControl(BYTE*) { return false; }
bool CR4Scanner::SendRawDataControl(RawDataControl*) { return false; }
bool CR4Scanner::SendControlRawData(BYTE*, BYTE*) { return false; }
bool CR4Scanner::ReadRawData(BYTE*, DWORD) { return false; }
bool CR4Scanner::ReadAsicRegister(WORD, BYTE*) { return false; }
bool CR4Scanner::WriteAsicRegister(WORD, BYTE) { return false; }

}  // namespace trx9
