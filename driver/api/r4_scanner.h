// CR4Scanner: the scanner of this device family, over one transport found at
// construction. Construction throws DriverError when no device is found or a resource
// cannot be had (LastStatus holds the code).
#pragma once

#include "api/scanner.h"
#include "scanner/scanner_state.h"

namespace trx9 {

class CR4Scanner : public CScanner {
 public:
  CR4Scanner();
  ~CR4Scanner() override;

  bool InitialScanner() override;
  bool GetScannerAbilityEx(ScannerAbilityEx* ability) override;
  bool GetScannerAbility(ScannerAbility* ability) override;
  bool MediaCheck(BYTE* status) override;
  bool DetectFirmwareStatus(BYTE* status8) override;
  bool DownLoadFirmware(DWORD reserved) override;

  // Operations reached by one export each, outside the slot table.
  virtual bool CheckNVMData(InitNVMData*) { return false; }
  virtual bool EraseIRBaseValue() { return false; }
  virtual bool ReadRawData(BYTE*, DWORD) { return false; }
  virtual bool SaveFirmDebug() { return false; }
  virtual bool SendControlRawData(BYTE*, BYTE*) { return false; }
  virtual bool SendOpticalUnitControl(BYTE*) { return false; }
  virtual bool ReadLEDNumber(BYTE*) { return false; }
  virtual bool SetLEDNumber(BYTE) { return false; }
  virtual bool TuneScanLength(WORD, WORD, BYTE) { return false; }
  virtual bool SwitchStrip(WORD) { return false; }

  ScannerState& State() { return state_; }

 protected:
  ScannerState state_;
};

// Fills the capability records from an INQUIRY block; the transport names, the device's
// option bits and the debug bounds come from the arguments. FALSE for the extended
// record when INQUIRY byte 39 bit 2 is clear (the record is filled up to that point).
void FillScannerAbility(const uint8_t* inquiry, bool optionSeamOn, ScannerAbility& out);
bool FillScannerAbilityEx(const uint8_t* inquiry, const char* interfaceName, const char* portName,
                          uint32_t deviceOptions, bool optionSeamOn, ScannerAbilityEx& out);

}  // namespace trx9
