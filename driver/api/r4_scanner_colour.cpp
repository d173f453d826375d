// Gamma, colour and calibration operations of the scanner object.
#include "api/r4_scanner.h"

namespace trx9 {

bool CR4Scanner::SetGammaTable(BYTE*, BYTE, DWORD) { return false; }
bool CR4Scanner::SetGamma16BitTable(WORD*, BYTE, DWORD) { return false; }
bool CR4Scanner::SetColorMatrix(ColorMatrix*) { return false; }
bool CR4Scanner::GetColorMatrix(ColorMatrix*) { return false; }
bool CR4Scanner::SetConvolution(int8_t, int8_t, int8_t, int8_t, int8_t, BYTE) { return false; }
bool CR4Scanner::DoCalibration() { return false; }
bool CR4Scanner::ReadCaliFormat(BYTE*) { return false; }
bool CR4Scanner::ReadPRNURaw(BYTE*, DWORD) { return false; }
bool CR4Scanner::GetBackgroundRaster(BYTE*, DWORD) { return false; }
bool CR4Scanner::GetRawDataInfo(RawDataInfo*) { return false; }
bool CR4Scanner::EraseIRBaseValue() { return false; }

}  // namespace trx9
