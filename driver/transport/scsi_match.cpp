// SPDX-License-Identifier: MIT
#include "transport/scsi_match.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "diag/log.h"

namespace trx9 {

namespace {

// A fixed-width text field up to its first NUL, without trailing blanks.
std::string_view Field(const char* text, size_t width) {
  // Cuts at the NUL first and trims blanks after: "ABC" padded with blanks to 8 gives n = 8, then
  // 3. An all-blank field gives an empty view.
  size_t n = 0;
  while (n < width && text[n] != '\0') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  return {text, n};
}

// The views carry no NUL of their own, so the sizes are compared first and then bound strncasecmp.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The device's text as the log shows it: what a device sends is not trusted to be printable.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Catches bytes from 0x80 up for either kind of char: signed, they are negative and fall below
    // 0x20; unsigned, they exceed 0x7E.
    if (c < 0x20 || c > 0x7E) c = '.';
  }
  return out;
}

}  // namespace

// Reads inquiry up to byte 31 and walks the table until a row with both ids 0xFFFF, so the caller
// must provide both.
const DeviceConfig* MatchScsiDevice(const uint8_t* inquiry, const DeviceConfig* table,
                                    const ScsiIdentity* identities, const char* prefix) {
  if (inquiry[0] != 6) return nullptr;
  const std::string_view vendor = Field(reinterpret_cast<const char*>(inquiry + 8), 8);
  const std::string_view product = Field(reinterpret_cast<const char*>(inquiry + 16), 16);
  DebugPrintf(1, "%sFind Scsi Device Vendor=%s", prefix, Printable(vendor).c_str());
  DebugPrintf(1, "%sFind Scsi Device Model=%s", prefix, Printable(product).c_str());
  for (const DeviceConfig* row = table; !(row->VendorId == kTerminatorId && row->ProductId == kTerminatorId);
       ++row) {
    if (row->VendorId != kScsiRowVendor) continue;
    // Accepts a scanner whatever its texts are, so SCSI rows placed after this one are never
    // reached.
    if (row->ProductId == kGenericScsiEntry) {
      DebugPrintf(1, "%sMatching Generic Scanner", prefix);
      return row;
    }
    const ScsiIdentity* identity = FindScsiIdentity(identities, row->ProductId);
    if (identity == nullptr) continue;
    const std::string_view wantVendor = Field(identity->Vendor, sizeof identity->Vendor);
    const std::string_view wantProduct = Field(identity->Product, sizeof identity->Product);
    if (EqualIgnoringCase(vendor, wantVendor) && EqualIgnoringCase(product, wantProduct)) {
      // The views need not end in a NUL, which %s requires, hence the string copies.
      DebugPrintf(1, "%sMatch--> Scanner Vendor=%s Product=%s ", prefix, std::string(wantVendor).c_str(),
                  std::string(wantProduct).c_str());
      return row;
    }
  }
  return nullptr;
}

}  // namespace trx9
