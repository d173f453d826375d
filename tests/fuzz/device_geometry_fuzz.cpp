// SPDX-License-Identifier: MIT
// What a device answers about its sensor, as the driver decodes it: the calibration
// format record and its raw lines for DoCalibration, the geometry record (0x70) with the
// firmware status and a PRNU block for GetRawDataInfo, the raw-data control answer for
// ReadRawData, and sense data into the transport that keeps its information field. The
// input is consumed in that order; what is missing reads as zeros. Each call runs inside
// the operation boundary, as the driver's entry points run it: a raised status is an
// answer, anything else escaping is a finding.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../driver/fake_transport.h"
#include "diag/operation.h"
#include "pages/page_buffer.h"
#include "scanner/calibration.h"
#include "scanner/commands.h"
#include "scanner/panel.h"
#include "scanner/scanner_state.h"
#include "transport/command_block.h"
#include "transport/device_table.h"

namespace {

// Takes bytes off the front of the input.
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

struct Input {
  const uint8_t* data;
  size_t size;
  std::vector<uint8_t> Take(size_t n) {
    std::vector<uint8_t> out(n, 0);
    const size_t k = std::min(n, size);
    if (k) std::memcpy(out.data(), data, k);
    data += k;
    size -= k;
    return out;
  }
  uint8_t Byte() { return Take(1)[0]; }
};

// Blocks the driver would allocate from what the device claims. The driver zeroes the
// whole block and calibration sorts every sample of it, so a claim costs its size on each
// execution: above this the harness runs at hundreds of executions a second instead of
// tens of thousands. Larger claims are left to the unit tests of the bounds; everything
// below it is fuzzed.
constexpr uint64_t kLargestClaim = 4 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trx9::test::FakeTransport;
  Input in{data, size};
  std::vector<trx9::test::Sent> sent;
  auto io = std::make_unique<FakeTransport>(&sent);
  FakeTransport& fake = *io;
  trx9::ScannerState s;
  s.io = std::move(io);
  std::vector<uint8_t> inquiry = in.Take(96);
  s.inquiry = inquiry.data();
  trx9::DeviceConfig row{0x1209, 0x0001, 256, static_cast<uint32_t>(in.Byte()) << 8 | in.Byte()};
  trx9::SetCurrentDeviceConfig(&row);

  // DoCalibration: the scan's mode and filter, the format record, the raw lines.
  s.fw.ScanMode = s.ap.ScanMode = in.Byte() % 8;
  s.fw.ColorFilter = in.Byte() % 4;
  s.ap.ColorFilter = in.Byte() % 4;
  s.fw.ExtScanParam = in.Byte() & 1 ? 0x4000 : 0;
  std::vector<uint8_t> format = in.Take(32);
  const uint64_t formatClaim = uint64_t{Be16(format.data())} * format[2] * format[3];
  fake.answers[FakeTransport::Key(0x28, 0x60)] = {0, format};
  const size_t rawLength = in.Byte() << 4;
  fake.answers[FakeTransport::Key(0x28, 0x61)] = {0, in.Take(rawLength)};
  fake.answers[FakeTransport::Key(0x28, 0x62)] = fake.answers[FakeTransport::Key(0x28, 0x61)];
  if (formatClaim <= kLargestClaim) trx9::Operation([&] { return trx9::DoCalibration(s); });

  // GetRawDataInfo: geometry, firmware status, the extended capability record, the PRNU block.
  std::vector<uint8_t> geometry = in.Take(32);
  const uint64_t geometryClaim = uint64_t{Be16(geometry.data())} * geometry[2] * geometry[3];
  fake.answers[FakeTransport::Key(0x28, 0x70)] = {0, geometry};
  fake.answers[FakeTransport::Key(0x28, 0x90)] = {0, in.Take(8)};
  std::vector<uint8_t> abilityBytes = in.Take(sizeof(ScannerAbilityEx));
  ScannerAbilityEx ability;
  std::memcpy(&ability, abilityBytes.data(), sizeof ability);
  RawDataInfo info{};
  info.byMode = in.Byte() % 4;
  const size_t prnuLength = in.Byte() << 8 | in.Byte();
  fake.answers[FakeTransport::Key(0x28, 0x71)] = {0, in.Take(prnuLength)};
  if (geometryClaim <= kLargestClaim)
    trx9::Operation([&] { return trx9::GetRawDataInfo(s, &ability, &info); });
  uint8_t readBack[32];
  trx9::Operation([&] { return trx9::ReadCaliFormat(s, readBack); });

  // ReadRawData: the caller's control block, the device's answer and data.
  std::vector<uint8_t> control = in.Take(16);
  fake.answers[FakeTransport::Key(0x28, 0x99)] = {0, in.Take(32)};
  uint8_t answer[32];
  trx9::RawDataKeep keep;
  if (trx9::Operation([&] { return trx9::SendControlRawData(s, keep, control.data(), answer); })) {
    const uint32_t rawSize = in.Byte() << 4;
    fake.answers[FakeTransport::Key(0x28, 0x9A)] = {0, in.Take(rawSize)};
    std::vector<uint8_t> raw(rawSize);
    trx9::Operation([&] { return trx9::ReadRawData(s, keep, raw.data(), rawSize); });
  }

  // Sense data, into the transport that keeps the end-of-page information.
  std::vector<uint8_t> sense = in.Take(trx9::kSenseBytes);
  trx9::MapSense(sense.data(), &fake);
  trx9::SetCurrentDeviceConfig(nullptr);
  return 0;
}
