// SPDX-License-Identifier: MIT
#include "api/r4_scanner.h"
#include "diag/operation.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "api/device_search.h"
#include "api/option_entry.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "pages/page_buffer.h"
#include "protocol/byte_order.h"
#include "scanner/commands.h"
#include "scanner/firmware.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {

uint16_t Be16(const uint8_t* inq, int n) {
  return protocol::Be16(inq + n);
}

}  // namespace

// Raise leaves by exception, and a constructor that throws gets no destructor call, so the failure
// path below has to undo the setup itself.
CR4Scanner::CR4Scanner() {
  state_.inquiry = Inquiry();
  state_.debugLevel = DebugLevel();
  state_.Stopped = true;
  // Decided before the device search, because SearchDevice and the choice of engine hooks both
  // depend on it.
  state_.optionSeamOn = OptionSeamGate(Settings().IoOptionHas('o'));
  state_.RearPageBuffer.reset(new (std::nothrow) PageBuffer());
  if (!state_.RearPageBuffer) {
    SetLastStatus(status::kOutOfMemory);
    Raise(status::kOutOfMemory);
  }
  state_.multiThreadEnabled = Settings().IoOptionHas('M');
  DebugPrint(1, state_.multiThreadEnabled ? "CR4Scanner : Multi thread enabled"
                                          : "CR4Scanner : Multi thread disabled");
  try {
    // A code left by an earlier call must not pass for this search's result.
    SetLastStatus(0);
    ReloadDeviceTable();
    state_.io = SearchDevice(state_.optionSeamOn);
    state_.RearDataReadyEvent = std::make_unique<platform::Event>(true, false);
    state_.IoReadyEvent = std::make_unique<platform::Event>(false, false);
    engine::EngineHooks hooks;
    hooks.mediaCheck = [this](uint8_t* paper) { return MediaCheck(paper); };
    if (state_.optionSeamOn) {
      // With the seam off this hook stays empty. Code 24 writes a single byte through p1, and the
      // answer stays 0 if the entry refuses the call.
      hooks.optionMultiThread = [] {
        uint8_t answer = 0;
        OptionEntry(kOptionVersion, 24, &answer, nullptr);
        return answer;
      };
    }
    engine_ = std::make_unique<engine::ScanEngine>(state_, std::move(hooks));
  } catch (...) {
    // The engine goes first because it works on state_ and the resources released after it. The
    // current device config lives outside this object, so destroying the members would not clear
    // it.
    engine_.reset();
    state_.RearPageBuffer.reset();
    state_.io.reset();
    state_.RearDataReadyEvent.reset();
    state_.IoReadyEvent.reset();
    SetCurrentDeviceConfig(nullptr);
    // The status was zeroed before the search, so zero here means that no step recorded a reason;
    // the failure is then reported as a missing device.
    if (LastStatus() == 0) SetLastStatus(status::kNoDevice);
    Raise(LastStatus());
  }
}

CR4Scanner::~CR4Scanner() {
  // The stage threads use the transport and the events: they stop before anything goes.
  if (engine_) engine_->Shutdown();
  // The release command needs the transport, so it is sent before io is reset. While Stopped is
  // still true, as the constructor set it, nothing is sent.
  if (!state_.Stopped && state_.io) ReleaseUnit(*state_.io, true);
  if (state_.io) {
    DebugPrint(2, "  ~CR4Scanner delete IO object");
    state_.io.reset();
  }
  if (state_.RearPageBuffer) {
    DebugPrint(2, "  ~CR4Scanner delete rear page buffer");
    state_.RearPageBuffer.reset();
  }
  DebugPrint(2, "  ~CR4Scanner close Events");
  state_.RearDataReadyEvent.reset();
  state_.IoReadyEvent.reset();
  DebugPrint(2, "  ~CR4Scanner delete thread");
  engine_.reset();
  if (!state_.BackgroundRaster.empty()) {
    DebugPrint(2, "  ~CR4Scanner delete background raw");
    state_.BackgroundRaster.clear();
  }
  state_.RearPageInMemory = false;
  SetCurrentDeviceConfig(nullptr);
}

bool CR4Scanner::InitialScanner() {
  DebugPrint(1, "CR4Scanner::InitialScanner()");
  // Returns true or leaves through Raise, never false. The INQUIRY block is read after the
  // firmware download, so it describes the unit as it runs with that firmware.
  if (!trx9::DownLoadFirmware(state_)) Raise(LastStatus());
  state_.colorMatrix[0] = {3, {{10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}}};
  // Each row of both matrices adds up to 10000. The first keeps the three channels apart; the
  // second gives all three rows the same 6000/3000/1000 mix, so the outputs are equal.
  state_.colorMatrix[1] = {3, {{6000, 3000, 1000}, {6000, 3000, 1000}, {6000, 3000, 1000}}};
  state_.colorMatrixSent = false;
  state_.RearPageInMemory = false;
  state_.ScanFromMemory = false;
  uint32_t error = trx9::Inquiry(*state_.io, MutableInquiry());
  if (error != 0) {
    SetLastStatus(error);
    Raise(error);
  }
  return true;
}

bool CR4Scanner::GetScannerAbility(ScannerAbility* ability) {
  if (ability == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  FillScannerAbility(Inquiry(), state_.optionSeamOn, *ability);
  return true;
}

bool CR4Scanner::GetScannerAbilityEx(ScannerAbilityEx* ability) {
  if (ability == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // With no config row the option bits count as 0, and with no transport both names are empty
  // strings, since the fill function calls strlen on them and cannot take null.
  const DeviceConfig* row = CurrentDeviceConfig();
  return FillScannerAbilityEx(Inquiry(), state_.io ? state_.io->InterfaceName : "",
                              state_.io ? state_.io->PortName : "", row ? row->Options : 0,
                              state_.optionSeamOn, *ability);
}

bool CR4Scanner::MediaCheck(BYTE* status) {
  if (status == nullptr) {
    SetLastStatus(status::kBadParameter);
    return false;
  }
  // The rear side of a duplex sheet is already held in memory, so paper is reported without asking
  // the device, whose own answer would concern the next sheet.
  if (state_.RearPageInMemory) {
    DebugPrint(1, "Application scan rear page of duplex , return has paper");
    *status = 1;
    return true;
  }
  uint8_t answer = 0;
  // The answer goes to a local first, so the caller's byte is left untouched when the command
  // fails.
  uint32_t error = MediaCheckCommand(*state_.io, &answer);
  if (error != 0) {
    SetLastStatus(error);
    return false;
  }
  *status = answer;
  // The cast makes the log show a signed value: an answer of 0xFF prints as -1, while the caller
  // still receives 0xFF.
  DebugPrintf(1, "Media check return value = %i", static_cast<int8_t>(answer));
  return true;
}

bool CR4Scanner::DetectFirmwareStatus(BYTE* status8) {
  // The trx9:: prefix is needed: inside the class the plain name finds this member and hides the
  // free function.
  return Operation([&] { return trx9::DetectFirmwareStatus(state_, status8); });
}

bool CR4Scanner::DownLoadFirmware(DWORD) {
  return Operation([&] { return trx9::DownLoadFirmware(state_); });
}

void FillScannerAbility(const uint8_t* inq, bool optionSeamOn, ScannerAbility& a) {
  std::memset(&a, 0, sizeof a);
  std::memcpy(a.ProductName, inq + 16, 7);
  std::memcpy(a.Revision, inq + 32, 3);
  if (optionSeamOn) {
    uint32_t length = 8;
    OptionEntry(kOptionVersion, 21, a.ProductName, &length);
  }
  a.wInquiry89 = Be16(inq, 89);
  // Bit 5 of byte 39 selects 16-bit resolutions at bytes 44 and 46. Otherwise byte 38 counts
  // hundreds, so 6 gives 600 for both axes; the largest, 25500, still fits a WORD.
  bool explicitRes = inq[39] & 0x20;
  a.wOpticalXRes = explicitRes ? Be16(inq, 44) : static_cast<WORD>(inq[38] * 100);
  a.wOpticalYRes = explicitRes ? Be16(inq, 46) : static_cast<WORD>(inq[38] * 100);
  a.byTypeCode = (inq[60] & 0x40) ? 0x89 : 0x88;
  a.byOne = 1;
  // Only bits 4 to 6 matter: 0x10 gives 0xC0, 0x20 and 0x50 give 0xA0, the rest 0x80.
  // FillScannerAbilityEx builds the same values by OR, so change both together.
  uint8_t colour = inq[36] & 0x70;
  a.byColorType = colour == 0x10 ? 0xC0 : (colour == 0x20 || colour == 0x50) ? 0xA0 : 0x80;
  a.byInquiry62 = inq[62];
  a.wMaxXRes = Be16(inq, 81);
  a.wMaxYRes = Be16(inq, 83);
  a.wMaxWidth = Be16(inq, 85);
  a.wMaxLength = Be16(inq, 87);
  a.byInquiry63 = inq[63];
  a.byFlag20 = (inq[50] & 0x08) ? 0 : 1;
  a.byFlag21 = a.byFlag20;
  a.wInquiry77 = Be16(inq, 77);
  a.wInquiry79 = Be16(inq, 79);
}

bool FillScannerAbilityEx(const uint8_t* inq, const char* interfaceName, const char* portName,
                          uint32_t options, bool optionSeamOn, ScannerAbilityEx& a) {
  std::memset(&a, 0, sizeof a);
  // The flag words are gathered in locals and reach the record only through store(), so each
  // return after this point must call it first. f48 starts with bits that are set for every
  // device.
  DWORD f44 = 0, f48 = 0x82410BF7, f72 = 0, f76 = 0;
  auto store = [&] {
    a.dwFlags44 = f44;
    a.dwFlags48 = f48;
    a.dwFlags72 = f72;
    a.dwFlags76 = f76;
  };
  std::memcpy(a.Vendor, inq + 8, 7);
  std::memcpy(a.Product, inq + 16, 15);
  std::memcpy(a.Revision, inq + 32, 4);
  if (optionSeamOn) {
    uint32_t vendorLength = 8;
    uint32_t productLength = 20;
    OptionEntry(kOptionVersion, 20, a.Vendor, &vendorLength);
    OptionEntry(kOptionVersion, 21, a.Product, &productLength);
  }
  uint8_t colour = inq[36] & 0x70;
  a.wColorFlags = 0x80 | (colour == 0x10 ? 0x40 : (colour == 0x20 || colour == 0x50) ? 0x20 : 0);
  a.wInquiry89 = Be16(inq, 89);
  for (int i = 0; i < 4; ++i) {
    // Entries 2 and 3 come from bytes 44 and 46, the same X and Y pair that FillScannerAbility
    // reports.
    a.wOpticalRes[i] = (inq[39] & 0x20) ? Be16(inq, 40 + 2 * i) : static_cast<WORD>(inq[38] * 100);
  }
  const uint8_t b39 = inq[39];
  // Bits 7, 6 and 2 of byte 39 act when clear, bits 4, 1 and 0 when set. Words 77 and 79 stay zero
  // here if bit 7 is set, whereas FillScannerAbility copies them regardless.
  if (!(b39 & 0x80)) {
    f44 |= 0x5;
    f48 |= 0x01000000;
    a.wInquiry77 = Be16(inq, 77);
    a.wInquiry79 = Be16(inq, 79);
  }
  if (!(b39 & 0x40)) f44 |= 0x00100000;
  if (b39 & 0x10) f72 |= 0x2;
  // On this early return the bounds, maximum sizes and transport names stay zero, and the flags
  // set unconditionally further down are absent.
  if (!(b39 & 0x04)) {
    store();
    return false;
  }
  if (b39 & 0x03) f72 |= 0x200;

  const uint8_t b50 = inq[50];
  // The comma operator keeps both assignments under the one if; splitting them into two statements
  // without braces would make the second unconditional.
  if (b50 & 0x80) f44 |= 0x10000000, f48 |= 0x00300000;
  if (b50 & 0x40) f44 |= 0x00800000, f48 |= 0x78000000;
  if (b50 & 0x10) f72 |= 0x2, f48 |= 0x2000;
  if (!(b50 & 0x08)) f44 |= 0x004C0000;
  f44 |= 0x03000000;
  if (b50 & 0x01) f44 |= 0x04000000;

  const uint8_t b51 = inq[51];
  if (b51 & 0x80) f44 |= 0x2;
  if (b51 & 0x40) f44 |= 0x200;
  if (b51 & 0x20) f44 |= 0x100;
  if (b51 & 0x10) f44 |= 0x20000000;
  if (b51 & 0x08) f44 |= 0x9;
  if (b51 & 0x02) f72 |= 0x800, f76 |= 0x1000;
  if (b51 & 0x01) f72 |= 0x8;

  const uint8_t b52 = inq[52];
  if (b52 & 0x80) f44 |= 0x10;
  if (b52 & 0x40) f44 |= 0x80;
  if (b52 & 0x10) f44 |= 0x1000, f76 |= 0x1;
  if (b52 & 0x08) f44 |= 0x2000;
  if (b52 & 0x04) f72 |= 0x20;
  if (b52 & 0x02) f44 |= 0x4000, f76 |= 0x80000000;
  if (b52 & 0x01) f76 |= 0x4, f72 |= 0x80;

  const uint8_t b93 = inq[93];
  // Some flags have two sources: f72 bit 0x20 also comes from byte 52 bit 2, and f44 bit 0x10
  // below from byte 52 bit 7. A set flag therefore does not identify one INQUIRY bit.
  if (b93 & 0x80) f72 |= 0x20, f76 |= 0x8;
  if (b93 & 0x20) f44 |= 0x10;
  if (b93 & 0x10) f76 |= 0x430;
  if (b93 & 0x08) f72 |= 0x40, f76 |= 0x40;
  if (b93 & 0x04) f72 |= 0x100;
  if (b93 & 0x02) f72 |= 0x400, f76 |= 0x10;
  if (b93 & 0x01) f72 |= 0x1000;

  const uint8_t b94 = inq[94];
  if (b94 & 0x40) f72 |= 0x10;
  if ((b94 & 0x20) || (options & option::kSingleStreamDuplex)) f72 |= 0x2000;
  if (b94 & 0x10) f72 |= 0x4000;
  if (b94 & 0x08) f72 |= 0x8000;
  if (b94 & 0x04) f76 |= 0x80;
  if (b94 & 0x02) f76 |= 0x100;
  f44 |= 0x8000;
  f76 |= 0x800;

  const uint8_t b95 = inq[95];
  if (b95 & 0x40) f76 |= 0x4000;
  if (b95 & 0x20) f72 |= 0x20000;
  if (b95 & 0x04) f72 |= 0x40000;
  f72 |= 0x80000;

  a.byLineArtBound = inq[57];
  a.byGrayBound = inq[55];
  a.byColorBound = inq[54];
  a.byHalftoneBound = inq[58];
  a.byBound70 = inq[59];
  a.byBound71 = inq[56];
  // The order decides who wins: INQUIRY values first, then this option, then nonzero debug values,
  // and last the copy of the gray bound.
  if (options & option::kByteBounds) {
    a.byLineArtBound = 8;
    a.byGrayBound = 1;
    a.byBound71 = 8;
    a.byColorBound = 1;
    a.byHalftoneBound = 8;
    a.byBound70 = 8;
  }
  if (int v = QueryDebugValue("ColorBound"); v != 0) a.byColorBound = static_cast<BYTE>(v);
  if (int v = QueryDebugValue("GrayBound"); v != 0) a.byGrayBound = static_cast<BYTE>(v);
  if (int v = QueryDebugValue("MonoBound"); v != 0) {
    a.byHalftoneBound = static_cast<BYTE>(v);
    a.byBound70 = static_cast<BYTE>(v);
  }
  // Tests the gray bound left by the steps above. A value of 8 or 32 is copied to the other three;
  // the 1 set by kByteBounds is not a multiple of 8, so they keep theirs.
  if ((options & option::kCalibrationColour) && a.byGrayBound % 8 == 0) {
    a.byLineArtBound = a.byGrayBound;
    a.byHalftoneBound = a.byGrayBound;
    a.byBound70 = a.byGrayBound;
  }
  a.byInquiry60 = inq[60];
  a.byInquiry61 = inq[61];
  a.wInquiry62 = inq[62];
  if (inq[62] & 0x64) f48 |= 0x8;
  a.byInquiry63 = inq[63];
  a.byInquiry64 = inq[64];
  // Copied byte for byte in the order the device sent them, unlike the 16-bit fields, which go
  // through Be16.
  std::memcpy(&a.dwInquiry65, inq + 65, 4);
  std::memcpy(&a.dwInquiry69, inq + 69, 4);
  a.wInquiry75 = Be16(inq, 75);
  a.wMaxXRes = Be16(inq, 81);
  a.wMaxYRes = Be16(inq, 83);
  a.wMaxWidth = Be16(inq, 85);
  a.wMaxLength = Be16(inq, 87);
  // A maximum length of 0xFFFF is also marked by a flag of its own, while wMaxLength still reports
  // 65535.
  if (inq[87] == 0xFF && inq[88] == 0xFF) f44 |= 0x400;
  a.byButtons = inq[92];
  f44 |= 0x00210000;
  // The first 12 and 8 bytes of the names: fixed fields, not necessarily terminated.
  std::memcpy(a.InterfaceName, interfaceName, std::min(std::strlen(interfaceName), sizeof a.InterfaceName));
  std::memcpy(a.PortName, portName, std::min(std::strlen(portName), sizeof a.PortName));
  store();
  return true;
}

}  // namespace trx9
