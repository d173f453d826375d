// The scanner object model: CScanner fixes the 44 operations (in slot order) and answers
// each with FALSE; CR4Scanner implements them over a transport; CBSR4Scan adds batch
// scanning. The driver keeps one object per process. Not thread-safe by itself: the
// call guard admits one guarded call at a time; DoCancel may come from any thread.
#pragma once

#include <cstdint>

#include "trx9driver.h"

namespace trx9 {

class CScanner {
 public:
  CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  virtual bool InitialScanner() { return false; }                                   // 0
  virtual bool GetScannerAbilityEx(ScannerAbilityEx*) { return false; }             // 1
  virtual bool GetScannerAbility(ScannerAbility*) { return false; }                 // 2
  virtual bool SetGammaTable(BYTE*, BYTE, DWORD) { return false; }                  // 3
  virtual bool SetGamma16BitTable(WORD*, BYTE, DWORD) { return false; }             // 4
  virtual bool SetScanParameter(ScanParameter*) { return false; }                   // 5
  virtual bool StopScan() { return false; }                                         // 6
  virtual bool ReadScan(BYTE*, BYTE*, DWORD) { return false; }                      // 7
  virtual bool StartScan() { return false; }                                        // 8
  virtual bool MediaCheck(BYTE*) { return false; }                                  // 9
  virtual bool DoCalibration() { return false; }                                    // 10
  virtual bool GetLightStatus(BYTE*) { return false; }                              // 11
  virtual bool LampSwitch(BYTE) { return false; }                                   // 12
  virtual bool DetectFirmwareStatus(BYTE*) { return false; }                        // 13
  virtual bool DownLoadFirmware(DWORD) { return false; }                            // 14
  virtual bool ReadNVMData(NVMData*) { return false; }                              // 15
  virtual bool WriteNVMData(NVMData*) { return false; }                             // 16
  virtual bool TestNVM() { return false; }                                          // 17
  virtual bool InitializeNVM(InitNVMData*) { return false; }                        // 18
  virtual bool ReadPushButton(BYTE*) { return false; }                              // 19
  virtual bool InitialButton(ButtonInfo*) { return false; }                         // 20
  virtual bool ResetPushButton() { return false; }                                  // 21
  virtual bool CheckPushButton(WORD*) { return false; }                             // 22
  virtual bool DoCancel() { return false; }                                         // 23
  virtual bool DoPaperFeed() { return false; }                                      // 24
  virtual bool GetRawDataInfo(RawDataInfo*) { return false; }                       // 25
  virtual bool LeadingSideEdge(DWORD, DWORD) { return false; }                      // 26
  virtual bool SendEdgeData(EdgeData*, BYTE) { return false; }                      // 27
  virtual bool SendRawDataControl(RawDataControl*) { return false; }                // 28
  virtual bool SetConvolution(int8_t, int8_t, int8_t, int8_t, int8_t, BYTE) { return false; }  // 29
  virtual bool ReadPRNURaw(BYTE*, DWORD) { return false; }                          // 30
  virtual bool GetBackgroundRaster(BYTE*, DWORD) { return false; }                  // 31
  virtual bool SetPowerSaveTime(WORD) { return false; }                             // 32
  virtual bool WriteFlashRAMData(BYTE*, DWORD, BYTE) { return false; }              // 33
  virtual bool ReadFlashRAMData(BYTE*, DWORD, BYTE) { return false; }               // 34
  virtual bool ReadFlashRAMInfo(BYTE*) { return false; }                            // 35
  virtual bool SetColorMatrix(ColorMatrix*) { return false; }                       // 36
  virtual bool GetColorMatrix(ColorMatrix*) { return false; }                       // 37
  virtual bool DetectOtherAccessories(BYTE*, WORD) { return false; }                // 38
  virtual bool GetEOPStatus() { return false; }                                     // 39
  virtual bool ReadAsicRegister(WORD, BYTE*) { return false; }                      // 40
  virtual bool WriteAsicRegister(WORD, BYTE) { return false; }                      // 41
  virtual bool ReadCaliFormat(BYTE*) { return false; }                              // 42
  virtual ~CScanner();                                                              // 43

  const uint8_t* Inquiry() const { return inquiry_.bytes; }
  uint8_t* MutableInquiry() { return inquiry_.bytes; }
  int32_t DebugLevel() const { return debugLevel_; }

 private:
  // The device's 96-byte INQUIRY answer, kept from start-up.
  struct InquiryBlock {
    virtual ~InquiryBlock() = default;
    uint8_t bytes[96] = {};
  };
  InquiryBlock inquiry_;
  int32_t debugLevel_ = 1;
};

}  // namespace trx9
