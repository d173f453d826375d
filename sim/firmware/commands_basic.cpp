// SPDX-License-Identifier: MIT
// Status, identification, firmware download, buttons, LED and lamp.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "command_table.h"
#include "platform/clock.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::sim {
namespace {

using protocol::kButtonStatusLength;
constexpr size_t kLedByte = 6;

Reply TestUnitReady(DeviceState& s, const Request&) {
  // A lamp that is off does not count as warming up, so the unit then reports ready.
  if (s.WarmingUp(platform::CurrentClock().Now())) return Reply::Check(s.model.warmUpSense);
  return Reply::Good();
}

Reply RequestSense(DeviceState& s, const Request&) {
  // Without a pending sense the host gets a default Sense. The reset makes each sense readable
  // once.
  auto bytes = protocol::EncodeSense(s.pendingSense.value_or(Sense{}));
  s.pendingSense.reset();
  return Reply::Good({bytes.begin(), bytes.end()});
}

Reply Inquiry(DeviceState& s, const Request&) {
  return Reply::Good({s.inquiry.begin(), s.inquiry.end()});
}

Reply ReadFirmwareStatus(DeviceState& s, const Request&) {
  return Reply::Good({s.firmwareStatus.begin(), s.firmwareStatus.end()});
}

bool IsVersionText(std::span<const uint8_t> t) {
  // The size test comes first, so a short span is never indexed. "1.23" passes, "12.3" does not.
  return t.size() >= 4 && std::isdigit(t[0]) && t[1] == '.' && std::isdigit(t[2]) && std::isdigit(t[3]);
}

// The image names the product it is for; its version text stands 16 bytes after the name
// without its last character (the name's last letter varies within a product line).
std::optional<size_t> FindVersion(std::span<const uint8_t> image, const InquiryData& inquiry) {
  std::string_view product(reinterpret_cast<const char*>(&inquiry[protocol::inquiry::kProduct]), 16);
  while (!product.empty() && (product.back() == ' ' || product.back() == '\0')) product.remove_suffix(1);
  // One more character is dropped below; an empty name would match at the very start of any image.
  if (product.size() < 2) return std::nullopt;
  product.remove_suffix(1);
  auto same = [](uint8_t a, char b) {
    return std::tolower(a) == std::tolower(static_cast<unsigned char>(b));
  };
  auto it = std::search(image.begin(), image.end(), product.begin(), product.end(), same);
  if (it == image.end()) return std::nullopt;
  // The 16 bytes count from the start of the match, not its end: a name found at 100 puts the
  // version at 116 to 119. Only the first match is tried.
  size_t at = static_cast<size_t>(it - image.begin()) + 16;
  // The bounds test must precede subspan, which does not check its range.
  if (at + 4 > image.size() || !IsVersionText(image.subspan(at, 4))) return std::nullopt;
  return at;
}

// Data: the image, then the sum of its bytes as a little-endian u32.
Reply DownloadFirmware(DeviceState& s, const Request& r) {
  if (s.firmwareStatus[0] == 0) return Reply::Check(sense::kInvalidCommand);
  // Four bytes or fewer hold a sum at most and no image; the split below relies on this.
  if (r.dataOut.size() <= 4) return Reply::Check(sense::kParameterLength);
  auto image = r.dataOut.first(r.dataOut.size() - 4);
  auto tail = r.dataOut.last(4);
  uint32_t expected = protocol::Le32(tail.data());
  uint32_t sum = 0;
  // The sum wraps modulo 2^32, like the u32 it is compared with.
  for (uint8_t b : image) sum += b;
  if (sum != expected) return Reply::Check(sense::kInvalidParameterValue);
  auto version = FindVersion(image, s.inquiry);
  if (!version) return Reply::Check(sense::kInvalidParameter);
  // Reached only after every check has passed, so a refused download leaves the inquiry data as it
  // was. A later INQUIRY reports the new revision.
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(*version), 4,
              s.inquiry.begin() + protocol::inquiry::kRevision);
  return Reply::Good();
}

Reply ReadButtonStatus(DeviceState& s, const Request&) {
  std::vector<uint8_t> status(kButtonStatusLength, 0);
  status[0] = s.buttonLatch;
  status[kLedByte] = s.ledNumber;
  // Reading consumes the press, so a second read gives 0; the LED number stays.
  s.buttonLatch = 0;
  return Reply::Good(std::move(status));
}

Reply SendLedNumber(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 1) return Reply::Check(sense::kParameterLength);
  s.ledNumber = r.dataOut[0];
  return Reply::Good();
}

Reply ReadLampStatus(DeviceState& s, const Request&) {
  // 0 means either off or still warming up.
  return Reply::Good({static_cast<uint8_t>(s.LampReady(platform::CurrentClock().Now()) ? 1 : 0)});
}

Reply SwitchLamp(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 1) return Reply::Check(sense::kParameterLength);
  // Any value other than 1 switches the lamp off.
  bool on = r.dataOut[0] == 1;
  // Only a change from off to on starts a warm-up; repeating "on" does not extend one already
  // running.
  if (on && !s.lampOn) {
    s.lampOn = true;
    s.StartWarmUp();
  }
  s.lampOn = on;
  return Reply::Good();
}

}  // namespace

// READ and SEND handlers may share a data type code, as firmware and lamp do, because the opcode
// is part of the key.
void AddBasicCommands(CommandTable& t) {
  t.Add(opcode::kTestUnitReady, TestUnitReady);
  t.Add(opcode::kRequestSense, RequestSense);
  t.Add(opcode::kInquiry, Inquiry);
  t.AddRead(dtc::kFirmware, ReadFirmwareStatus);
  t.AddSend(dtc::kFirmware, DownloadFirmware);
  t.AddRead(dtc::kButtonStatus, ReadButtonStatus);
  t.AddSend(dtc::kLedNumber, SendLedNumber);
  t.AddRead(dtc::kLamp, ReadLampStatus);
  t.AddSend(dtc::kLamp, SwitchLamp);
}

}  // namespace trx9::sim
