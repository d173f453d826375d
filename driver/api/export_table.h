// SPDX-License-Identifier: MIT
// The fixed ordinals of the exports (126 slots; unlisted ones are empty), kept for a
// Windows export file and checked by the tests against the library's symbols.
#pragma once

#include <cstdint>

namespace trx9 {

// Pairs each exported function's name with its fixed ordinal, as data that a test or an export
// file generator can walk. The rows are in ascending order with gaps, and the names are the plain
// C names of the extern "C" functions. The driver's own additional export is kept in a separate
// list, so it takes up no ordinal.
struct ExportOrdinal {
  uint16_t ordinal;
  const char* name;
};

// Programs may link by ordinal, so a row's number must not shift when others are added. Gaps stay
// gaps: after 4 comes 8, which leaves slots 5 to 7 empty.
inline constexpr ExportOrdinal kExportTable[] = {
    {1, "InitializeDriver"},
    {2, "InitializeScanner"},
    {3, "TerminateDriver"},
    {4, "ResetScanner"},
    {8, "GetScannerAbility"},
    {9, "GetScannerAbilityEx"},
    {13, "GetScannerStatus"},
    {14, "GetScannerStatusEx"},
    {17, "SetGammaTable"},
    {18, "SetGamma16BitTable"},
    {23, "SetScanParameter"},
    {24, "StartScan"},
    {25, "ReadScan"},
    {26, "ReadScanEx"},
    {27, "StopScan"},
    {28, "GetADFStatus"},
    {31, "DoCalibration"},
    {32, "ShadingCalibration"},
    {36, "GetLightStatus"},
    {37, "LampOn"},
    {38, "LampOff"},
    {39, "FlatbedTransLightSwitch"},
    {43, "DetectFirmwareStatus"},
    {44, "DownLoadFirmware"},
    {48, "TestNVM"},
    {49, "ReadNVMData"},
    {50, "WriteNVMData"},
    {51, "InitializeNVM"},
    {52, "CheckNVMData"},
    {55, "ReadAsicRegister"},
    {56, "SendAsicRegister"},
    {57, "WriteAsicRegister"},
    {60, "InitialButton"},
    {61, "ResetPushButton"},
    {62, "ReadPushButton"},
    {63, "CheckPushButton"},
    {67, "DoCancel"},
    {68, "DoHousekeeping"},
    {69, "DoPaperFeed"},
    {70, "GetRawDataInfo"},
    {71, "LeadingSideEdge"},
    {72, "SendRawDataControl"},
    {73, "SetConvolution"},
    {74, "SendEdgeData"},
    {75, "ReadPRNURaw"},
    {76, "GetBackgroundRaster"},
    {77, "TuneScanLength"},
    {78, "ReadCaliFormat"},
    {79, "EraseIRBaseValue"},
    {80, "ReadRawData"},
    {81, "SaveFirmDebug"},
    {82, "SendControlRawData"},
    {83, "SendOpticalUnitControl"},
    {84, "SwitchStrip"},
    {89, "SpeedUpScanSpeed"},
    {90, "SlowDownScanSpeed"},
    {91, "SetSpeedMode"},
    {94, "ReadFlashRAMData"},
    {95, "ReadFlashRAMInfo"},
    {96, "WriteFlashRAMData"},
    {100, "GetColorMatrix"},
    {101, "GetLCD_String"},
    {102, "SetLCD_String"},
    {103, "DetectOtherAccessories"},
    {104, "SetColorMatrix"},
    {108, "GetEOPStatus"},
    {117, "SetPowerSaveTime"},
    {118, "SetPowerSavingTime"},
    {125, "ReadLEDNumber"},
    {126, "SetLEDNumber"},
};
// Stops the build when a row is lost or added by accident; a deliberate change must alter this
// number too. With 126 slots and 70 rows, 56 slots are empty.
static_assert(sizeof(kExportTable) / sizeof(kExportTable[0]) == 70);

// This driver's own exports beside the table's (trx9driver.h), without an ordinal.
inline constexpr const char* kExtensionExports[] = {"TRX9SetRegistryString"};

}  // namespace trx9
