// SPDX-License-Identifier: MIT
// CR4Scanner: the scanner of this device family, over one transport found at
// construction. Construction throws DriverError when no device is found or a resource
// cannot be had (LastStatus holds the code).
#pragma once

#include <memory>

#include "api/scanner.h"
#include "engine/scan_engine.h"
#include "scanner/panel.h"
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

  // Scan setup and the page cycle (r4_scanner_scan.cpp, over the scan engine).
  bool SetScanParameter(ScanParameter* parameter) override;
  bool StartScan() override;
  bool ReadScan(BYTE* status, BYTE* buffer, DWORD bytes) override;
  bool StopScan() override;
  bool GetEOPStatus() override;
  // Reads through the (virtual) ReadScan and counts the real lines among those read.
  bool ReadScanEx(ReadScanExParam* parameter);
  // The batch scanner's exchange of a page buffer for the stored rear page.
  bool ExchangeRearPage(std::unique_ptr<PageBuffer>& page);
  const engine::ScanEngine& Engine() const { return *engine_; }

  // Gamma, colour and calibration (r4_scanner_colour.cpp).
  bool SetGammaTable(BYTE* table, BYTE color, DWORD length) override;
  bool SetGamma16BitTable(WORD* table, BYTE color, DWORD length) override;
  bool SetColorMatrix(ColorMatrix* matrix) override;
  bool GetColorMatrix(ColorMatrix* matrix) override;
  bool SetConvolution(int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, BYTE k6) override;
  bool DoCalibration() override;
  bool ReadCaliFormat(BYTE* format32) override;
  bool ReadPRNURaw(BYTE* buffer, DWORD size) override;
  bool GetBackgroundRaster(BYTE* buffer, DWORD size) override;
  bool GetRawDataInfo(RawDataInfo* info) override;
  virtual bool EraseIRBaseValue();

  // Device memory, front panel and mechanics (r4_scanner_services.cpp).
  bool ReadNVMData(NVMData* data) override;
  bool WriteNVMData(NVMData* data) override;
  bool TestNVM() override;
  bool InitializeNVM(InitNVMData* data) override;
  virtual bool CheckNVMData(InitNVMData* data);
  bool ReadFlashRAMInfo(BYTE* info40) override;
  bool ReadFlashRAMData(BYTE* buffer, DWORD size, BYTE type) override;
  bool WriteFlashRAMData(BYTE* buffer, DWORD size, BYTE type) override;
  virtual bool SaveFirmDebug();
  bool ReadPushButton(BYTE* record8) override;
  bool InitialButton(ButtonInfo* info) override;
  bool ResetPushButton() override;
  bool CheckPushButton(WORD* state) override;
  virtual bool SetLEDNumber(BYTE number);
  virtual bool ReadLEDNumber(BYTE* number);
  bool GetLightStatus(BYTE* status) override;
  bool LampSwitch(BYTE on) override;
  bool SetPowerSaveTime(WORD minutes) override;
  bool DetectOtherAccessories(BYTE* record, WORD size) override;
  bool DoPaperFeed() override;
  bool DoCancel() override;
  bool SendEdgeData(EdgeData* edges, BYTE scanMethod) override;
  bool LeadingSideEdge(DWORD leading, DWORD side) override;
  virtual bool TuneScanLength(WORD direction, WORD lines, BYTE byPortion);
  virtual bool SwitchStrip(WORD qualifier);
  virtual bool SendOpticalUnitControl(BYTE* record8);
  bool SendRawDataControl(RawDataControl* control) override;
  virtual bool SendControlRawData(BYTE* control16, BYTE* answer32);
  virtual bool ReadRawData(BYTE* buffer, DWORD size);
  bool ReadAsicRegister(WORD reg, BYTE* value) override;
  bool WriteAsicRegister(WORD reg, BYTE value) override;

  ScannerState& State() { return state_; }

 protected:
  ScannerState state_;
  RawDataKeep rawData_;  // the last raw-data control block and its answer
  std::unique_ptr<engine::ScanEngine> engine_;  // uses state_; stopped first on destruction
};

// Fills the capability records from an INQUIRY block; the transport names, the device's
// option bits and the debug bounds come from the arguments. FALSE for the extended
// record when INQUIRY byte 39 bit 2 is clear (the record is filled up to that point).
void FillScannerAbility(const uint8_t* inquiry, bool optionSeamOn, ScannerAbility& out);
bool FillScannerAbilityEx(const uint8_t* inquiry, const char* interfaceName, const char* portName,
                          uint32_t deviceOptions, bool optionSeamOn, ScannerAbilityEx& out);

}  // namespace trx9
