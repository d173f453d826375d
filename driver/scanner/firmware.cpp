// SPDX-License-Identifier: MIT
#include "scanner/firmware.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "protocol/commands.h"
#include "scanner/commands.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {

// The SEND length field is 24 bits wide and carries the image plus its checksum.
constexpr size_t kMaxImageBytes = 0xFFFFFF - 4;

// The result is checked only after the lamp wait, so devices with that option get their three
// seconds even when the command failed.
bool FinishWithTestUnitReady(ScannerState& s) {
  uint32_t error = TestUnitReady(*s.io);
  if (DeviceHasOption(option::kLampWait)) platform::SleepMs(3000);
  Check(error);
  return true;
}

// The download could not be made: the scanner still works with the firmware it has, so
// start-up goes on with the reason left in LastStatus, unless memory ran out.
bool Fallback(ScannerState& s, uint32_t error) {
  // If the scanner is not ready, the check inside this call reports that error and the download's
  // own reason is not recorded.
  FinishWithTestUnitReady(s);
  if (error == status::kOutOfMemory) Raise(error);
  SetLastStatus(error);
  return true;
}

}  // namespace

// Turns "1.23" into 123. Any other shape gives 0, which therefore means "no version"; four bytes
// must be readable at t.
int16_t FirmwareVersion(const uint8_t* t) {
  if (t[1] != '.') return 0;
  if (!std::isdigit(t[0]) || !std::isdigit(t[2]) || !std::isdigit(t[3])) return 0;
  return static_cast<int16_t>((t[0] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0'));
}

// Builds the image path from the blank-padded product field of the inquiry. An empty result means
// there is no usable name.
std::string FirmwareFileName(const uint8_t* product16) {
  std::string product(reinterpret_cast<const char*>(product16), 16);
  product = product.c_str();  // a NUL ends the field
  while (!product.empty() && product.back() == ' ') product.pop_back();
  if (product.empty() || product == "." || product == "..") return {};
  // The name becomes part of a path, so separators and control characters rule it out. The
  // unsigned type matters: as signed char, bytes from 0x80 up would be negative and fall under the
  // < 0x20 test.
  for (unsigned char c : product) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return {};
  }
  return platform::folders::Join(platform::folders::SystemDir(), product + ".bin");
}

bool DetectFirmwareStatus(ScannerState& s, uint8_t* status8) {
  if (status8 == nullptr) Raise(status::kBadParameter);
  uint32_t length = 8;
  uint32_t error = ScsiRead(*s.io, protocol::dtc::kFirmware, length, 0, status8, nullptr);
  Check(error);
  return true;
}

// Asks the device whether it wants firmware, finds the file named after its product, compares
// versions, and sends the image with its checksum. Most obstacles end in Fallback, which still
// answers true, so callers have to read LastStatus to learn whether a download took place.
bool DownLoadFirmware(ScannerState& s) {
  uint8_t firmwareStatus[8] = {};
  DebugPrint(3, "Read for firmware status");
  uint32_t length = 8;
  uint32_t error = ScsiRead(*s.io, protocol::dtc::kFirmware, length, 0, firmwareStatus, nullptr);
  DebugPrint(3, "out Read for firmware status");
  Check(error);
  if (firmwareStatus[0] == 0) {
    DebugPrint(1, "Firmware return don't download firmware");
    SetLastStatus(status::kNoDownload);
    return true;
  }
  uint8_t inquiry[96] = {};
  error = Inquiry(*s.io, inquiry);
  Check(error);
  std::string fileName = FirmwareFileName(inquiry + 16);
  DebugPrintf(1, "The download firmware filename = \"%s\"", fileName.c_str());
  std::optional<std::string> image;
  if (!fileName.empty() && platform::files::FileExists(fileName)) image = platform::files::ReadFile(fileName);
  if (!image) {
    // A missing image has two causes, told apart here: no such file, or a file that exists but
    // could not be read.
    if (fileName.empty() || !platform::files::FileExists(fileName)) {
      DebugPrint(
          1,
          "Open firmware file error. Send Test Unit Ready and do nothing.  (Do not have or access problem)");
      return Fallback(s, status::kNoFirmwareFile);
    }
    return Fallback(s, status::kSystem);
  }
  if (image->size() > kMaxImageBytes) return Fallback(s, status::kSystem);

  if (platform::profile::GetInt(platform::profile::WinIniPath(), "CALI_INFO", "CheckFirmVersion", 1) != 0) {
    std::string product(reinterpret_cast<const char*>(inquiry + 16), 16);
    product = product.c_str();
    while (!product.empty() && product.back() == ' ') product.pop_back();
    // The product name without its last character is searched for, ignoring case, so "ABC-105"
    // also matches an image that contains "ABC-100".
    std::string needle = product.substr(0, product.empty() ? 0 : product.size() - 1);
    auto equalNoCase = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    auto at = std::search(image->begin(), image->end(), needle.begin(), needle.end(), equalNoCase);
    int16_t fileVersion = 0;
    size_t position = static_cast<size_t>(at - image->begin());
    // The version text is expected 16 bytes after the match, the same distance as between product
    // (16) and version (32) in the inquiry data. The bound makes sure its four characters lie
    // inside the image.
    if (at != image->end() && position + 16 + 4 <= image->size()) {
      fileVersion = FirmwareVersion(reinterpret_cast<const uint8_t*>(image->data()) + position + 16);
    }
    int16_t boardVersion = FirmwareVersion(inquiry + 32);
    DebugPrintf(1, "Firmware file version : File=%i Board=%i", fileVersion, boardVersion);
    // Equal versions are not sent again. An image without a readable version counts as 0 and so
    // never passes, while a board version of 0 lets any higher file version through.
    if (fileVersion <= boardVersion) return FinishWithTestUnitReady(s);
  }

  uint32_t checksum = 0;
  for (unsigned char c : *image) checksum += c;
  DebugPrintf(1, "firmware checksum = %08x", checksum);
  std::vector<uint8_t> buffer(image->begin(), image->end());
  // The byte sum, modulo 2^32, follows the image low byte first: 0x00012345 is appended as 45 23
  // 01 00.
  for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<uint8_t>(checksum >> (8 * i)));
  // The device answers the download on its own terms; what counts is that it is ready after.
  ScsiSend(*s.io, protocol::dtc::kFirmware, 0, static_cast<uint32_t>(buffer.size()), buffer.data());
  return FinishWithTestUnitReady(s);
}

}  // namespace trx9
