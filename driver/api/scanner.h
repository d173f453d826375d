// SPDX-License-Identifier: MIT
// The scanner object model: CScanner fixes the 44 operations (in slot order) and answers
// each with FALSE and LastStatus kBadParameter (not supported); CR4Scanner implements them over a transport;
// CBSR4Scan adds batch scanning. The driver keeps one object per process. Not thread-safe by itself: the call
// guard admits one guarded call at a time; DoCancel may come from any thread.
#pragma once

#include <cstdint>

#include "trx9driver.h"

namespace trx9 {

// Serves as the base of the scanner object: a fixed table of virtual operations that each refuse
// by default, plus the INQUIRY bytes and debug level common to derived scanners. A derived class
// overrides what its device can do, and a call to anything else ends in Unsupported, which sets
// the last status and returns false. The declaration order sets the slot numbers, so inserting,
// removing or moving a virtual function shifts the slots after it.
class CScanner {
 public:
  CScanner();
  // Deleting the copy operations also keeps the compiler from supplying moves, so the object stays
  // where it was built and pointers to its INQUIRY bytes hold for its whole life.
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  virtual bool InitialScanner() { return Unsupported(); }                                              // 0
  virtual bool GetScannerAbilityEx(ScannerAbilityEx*) { return Unsupported(); }                        // 1
  virtual bool GetScannerAbility(ScannerAbility*) { return Unsupported(); }                            // 2
  // Unnamed parameters keep the refusing bodies free of unused-parameter warnings; an override
  // must repeat the types exactly, or it becomes a separate function and this refusal stays in the
  // slot.
  virtual bool SetGammaTable(BYTE*, BYTE, DWORD) { return Unsupported(); }                             // 3
  virtual bool SetGamma16BitTable(WORD*, BYTE, DWORD) { return Unsupported(); }                        // 4
  // The record is lent for the call only: CR4Scanner copies it before use and refuses null. Slots
  // 5 to 8 do not follow the order of use, which is SetScanParameter, StartScan, ReadScan, then
  // StopScan.
  virtual bool SetScanParameter(ScanParameter*) { return Unsupported(); }                              // 5
  virtual bool StopScan() { return Unsupported(); }                                                    // 6
  // In CR4Scanner the arguments are the status byte to fill, the image buffer and the number of
  // bytes requested.
  virtual bool ReadScan(BYTE*, BYTE*, DWORD) { return Unsupported(); }                                 // 7
  virtual bool StartScan() { return Unsupported(); }                                                   // 8
  virtual bool MediaCheck(BYTE*) { return Unsupported(); }                                             // 9
  virtual bool DoCalibration() { return Unsupported(); }                                               // 10
  virtual bool GetLightStatus(BYTE*) { return Unsupported(); }                                         // 11
  virtual bool LampSwitch(BYTE) { return Unsupported(); }                                              // 12
  virtual bool DetectFirmwareStatus(BYTE*) { return Unsupported(); }                                   // 13
  virtual bool DownLoadFirmware(DWORD) { return Unsupported(); }                                       // 14
  virtual bool ReadNVMData(NVMData*) { return Unsupported(); }                                         // 15
  virtual bool WriteNVMData(NVMData*) { return Unsupported(); }                                        // 16
  virtual bool TestNVM() { return Unsupported(); }                                                     // 17
  virtual bool InitializeNVM(InitNVMData*) { return Unsupported(); }                                   // 18
  virtual bool ReadPushButton(BYTE*) { return Unsupported(); }                                         // 19
  virtual bool InitialButton(ButtonInfo*) { return Unsupported(); }                                    // 20
  virtual bool ResetPushButton() { return Unsupported(); }                                             // 21
  virtual bool CheckPushButton(WORD*) { return Unsupported(); }                                        // 22
  // CR4Scanner answers this one by setting a flag, so it returns true even when no operation is
  // there to cancel.
  virtual bool DoCancel() { return Unsupported(); }                                                    // 23
  virtual bool DoPaperFeed() { return Unsupported(); }                                                 // 24
  virtual bool GetRawDataInfo(RawDataInfo*) { return Unsupported(); }                                  // 25
  // The first value is the leading edge and the second the side edge. Both are DWORD, so the
  // compiler does not notice a swap.
  virtual bool LeadingSideEdge(DWORD, DWORD) { return Unsupported(); }                                 // 26
  virtual bool SendEdgeData(EdgeData*, BYTE) { return Unsupported(); }                                 // 27
  virtual bool SendRawDataControl(RawDataControl*) { return Unsupported(); }                           // 28
  virtual bool SetConvolution(int8_t, int8_t, int8_t, int8_t, int8_t, BYTE) { return Unsupported(); }  // 29
  virtual bool ReadPRNURaw(BYTE*, DWORD) { return Unsupported(); }                                     // 30
  virtual bool GetBackgroundRaster(BYTE*, DWORD) { return Unsupported(); }                             // 31
  virtual bool SetPowerSaveTime(WORD) { return Unsupported(); }                                        // 32
  // The arguments are the buffer, its size and a type byte, in the same order as for the read in
  // the next slot.
  virtual bool WriteFlashRAMData(BYTE*, DWORD, BYTE) { return Unsupported(); }                         // 33
  virtual bool ReadFlashRAMData(BYTE*, DWORD, BYTE) { return Unsupported(); }                          // 34
  virtual bool ReadFlashRAMInfo(BYTE*) { return Unsupported(); }                                       // 35
  virtual bool SetColorMatrix(ColorMatrix*) { return Unsupported(); }                                  // 36
  virtual bool GetColorMatrix(ColorMatrix*) { return Unsupported(); }                                  // 37
  virtual bool DetectOtherAccessories(BYTE*, WORD) { return Unsupported(); }                           // 38
  virtual bool GetEOPStatus() { return Unsupported(); }                                                // 39
  // Takes the register number first. The read returns its value through the pointer, while the
  // write in slot 41 takes the value itself.
  virtual bool ReadAsicRegister(WORD, BYTE*) { return Unsupported(); }                                 // 40
  virtual bool WriteAsicRegister(WORD, BYTE) { return Unsupported(); }                                 // 41
  virtual bool ReadCaliFormat(BYTE*) { return Unsupported(); }                                         // 42
  // Virtual, so deleting a scanner through a CScanner pointer runs the derived destructor too. It
  // holds the last slot, and a new operation placed before it would move it.
  virtual ~CScanner();                                                                                 // 43

  // Points into the object, not to a copy: the 96 bytes are valid only while the scanner lives and
  // change when they are written through MutableInquiry.
  const uint8_t* Inquiry() const { return inquiry_.bytes; }
  // Gives write access to the same 96 bytes. The length is not passed along, so the writer has to
  // keep to it.
  uint8_t* MutableInquiry() { return inquiry_.bytes; }
  // Not 0, since the constructor turns a configured 0 into 1; nothing in this class changes it
  // afterwards.
  int32_t DebugLevel() const { return debugLevel_; }

 protected:
  // Static because it needs no object state. Returning false itself lets each default body be a
  // single return statement.
  static bool Unsupported();

 private:
  // The device's 96-byte INQUIRY answer, kept from start-up.
  struct InquiryBlock {
    // A virtual destructor gives the block a hidden table pointer, so it is larger than 96 bytes
    // and `bytes` does not normally start at its address. Copy to and from `bytes`, not over the
    // whole struct.
    virtual ~InquiryBlock() = default;
    // Zeroed at construction, so a reader that comes before the device's answer sees zeros rather
    // than stray memory.
    uint8_t bytes[96] = {};
  };
  InquiryBlock inquiry_;
  int32_t debugLevel_ = 1;
};

}  // namespace trx9
