// SPDX-License-Identifier: MIT
// Gamma tables, colour matrix, convolution and calibration commands.
//
// The white reference is laid out so that a host following the calibration formula gets
// known gains: pixel p of a colour sits at target × 256 shifted right by p mod 3 (unity,
// double and clamped gain), the last pixel of a line is dead (level 0), and the first line
// of every pixel is dark while the last two are bright, outliers a trimmed mean drops.
#include <algorithm>

#include "command_table.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::sim {
namespace {

constexpr uint8_t kCalibrationLines = 30;  // ten per colour in the colour layout
constexpr uint16_t kTargets[3] = {200, 180, 160};
constexpr uint16_t kMonoTarget = 190;
constexpr uint8_t kGeometryLines = 6;  // two readings per colour
constexpr uint8_t kPlaneOrder = 0x40;

uint16_t Be16(const InquiryData& q, size_t at) {
  return protocol::Be16(&q[at]);
}

bool Calibrates(const DeviceState& s) {
  return protocol::HasCapability(s.inquiry, protocol::capability::kCalibration);
}
bool HasColourMatrix(const DeviceState& s) {
  return protocol::HasCapability(s.inquiry, protocol::capability::kColourMatrix);
}
// The wide-path ASICs sample with 16 bits and shade each colour plane on its own.
bool WidePath(const DeviceState& s) {
  return s.inquiry[91] != 128 && s.inquiry[91] != 129;
}

// Sensor pixels per line: the widest document at the optical resolution.
uint32_t SensorPixels(const DeviceState& s) {
  return uint32_t{Be16(s.inquiry, 77)} * Be16(s.inquiry, 40) / 300;
}
uint32_t SampleBytes(const DeviceState& s) {
  return WidePath(s) ? 2 : 1;
}

Reply SendGammaTable(DeviceState& s, const Request& r) {
  if (r.Qualifier() > 2) return Reply::Check(sense::kInvalidParameter);
  std::vector<uint16_t> curve(256);
  if (r.dataOut.size() == 256) {
    for (size_t i = 0; i < 256; ++i) curve[i] = static_cast<uint16_t>(r.dataOut[i] * 257);
  } else if (r.dataOut.size() == 512) {
    for (size_t i = 0; i < 256; ++i)
      curve[i] = static_cast<uint16_t>(r.dataOut[2 * i] << 8 | r.dataOut[2 * i + 1]);
  } else {
    return Reply::Check(sense::kParameterLength);
  }
  s.colour.gamma[r.Qualifier()] = std::move(curve);
  return Reply::Good();
}

Reply SendColourMatrix(DeviceState& s, const Request& r) {
  if (!HasColourMatrix(s)) return Reply::Check(sense::kInvalidCommand);
  if (r.dataOut.size() != 18) return Reply::Check(sense::kParameterLength);
  std::array<uint16_t, 9> matrix;
  for (size_t i = 0; i < 9; ++i) {
    matrix[i] = static_cast<uint16_t>(r.dataOut[2 * i] << 8 | r.dataOut[2 * i + 1]);
    if (matrix[i] & 0xE000) return Reply::Check(sense::kInvalidParameter);
  }
  s.colour.matrix = matrix;
  return Reply::Good();
}

Reply ReadColourMatrix(DeviceState& s, const Request&) {
  std::vector<uint8_t> data;
  for (uint16_t w : s.colour.matrix) {
    data.push_back(static_cast<uint8_t>(w >> 8));
    data.push_back(static_cast<uint8_t>(w));
  }
  return Reply::Good(std::move(data));
}

Reply SendConvolution(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != s.colour.convolution.size()) return Reply::Check(sense::kParameterLength);
  std::copy(r.dataOut.begin(), r.dataOut.end(), s.colour.convolution.begin());
  return Reply::Good();
}

Reply ReadCalibrationFormat(DeviceState& s, const Request&) {
  if (!Calibrates(s)) return Reply::Check(sense::kInvalidCommand);
  std::vector<uint8_t> f(32, 0);
  uint32_t width = SensorPixels(s);
  f[0] = static_cast<uint8_t>(width >> 8);
  f[1] = static_cast<uint8_t>(width);
  f[2] = static_cast<uint8_t>(SampleBytes(s));
  f[3] = kCalibrationLines;
  f[4] = s.colour.calibrationState;
  f[5] = WidePath(s) ? 1 : 0;
  for (size_t c = 0; c < 3; ++c) {
    f[9 + 2 * c] = static_cast<uint8_t>(kTargets[c] >> 8);
    f[10 + 2 * c] = static_cast<uint8_t>(kTargets[c]);
  }
  f[22] = static_cast<uint8_t>(kMonoTarget >> 8);
  f[23] = static_cast<uint8_t>(kMonoTarget);
  return Reply::Good(std::move(f));
}

// The white reference: 0x62 interleaves red, green and blue per pixel, ten lines of each;
// 0x61 is one channel (seen through the green filter) over all the lines.
Reply ReadCalibrationRaw(DeviceState& s, const Request& r) {
  const uint32_t width = SensorPixels(s), bytes = SampleBytes(s);
  if (!Calibrates(s) || width == 0) return Reply::Check(sense::kInvalidCommand);
  const bool colour = r.DataType() == dtc::kCalibrationRawColour;
  const uint32_t perLine = colour ? 3 * width : width;
  const uint32_t lines = colour ? kCalibrationLines / 3 : kCalibrationLines;
  std::vector<uint8_t> data(r.length);
  for (uint32_t at = 0; at + bytes <= r.length; at += bytes) {
    uint32_t sample = at / bytes, x = sample % perLine, line = (sample / perLine) % lines;
    uint32_t pixel = colour ? x / 3 : x;
    uint32_t target = colour ? kTargets[x % 3] : kTargets[1];
    uint32_t level = pixel == width - 1 ? 0 : (target * 256) >> (pixel % 3);
    if (line == 0) level /= 2;
    if (line + 2 >= lines) level = 0xFFFF;
    if (bytes == 1) {
      data[at] = static_cast<uint8_t>(level >> 8);
    } else {
      data[at] = static_cast<uint8_t>(level);
      data[at + 1] = static_cast<uint8_t>(level >> 8);
    }
  }
  return Reply::Good(std::move(data));
}

Reply SendGains(DeviceState& s, const Request& r) {
  if (!Calibrates(s)) return Reply::Check(sense::kInvalidCommand);
  if (r.Qualifier() > 2) return Reply::Check(sense::kInvalidParameter);
  if (r.dataOut.size() != 2 * SensorPixels(s)) return Reply::Check(sense::kParameterLength);
  std::vector<uint16_t> gains(r.dataOut.size() / 2);
  for (size_t i = 0; i < gains.size(); ++i) {
    gains[i] = static_cast<uint16_t>(r.dataOut[2 * i] | r.dataOut[2 * i + 1] << 8);  // the host's order
    if (gains[i] < 0x4000) return Reply::Check(sense::kInvalidParameter);
  }
  s.colour.gains[r.Qualifier()] = std::move(gains);
  // Blue is the last plane of a three-plane set and the only plane of a single one.
  if (r.Qualifier() == 2) s.colour.calibrationState = 3;
  return Reply::Good();
}

Reply ReadGeometry(DeviceState& s, const Request&) {
  std::vector<uint8_t> g(32, 0);
  uint32_t width = SensorPixels(s);
  g[0] = static_cast<uint8_t>(width >> 8);
  g[1] = static_cast<uint8_t>(width);
  g[2] = 1;
  g[3] = kGeometryLines;
  g[5] = kPlaneOrder;
  return Reply::Good(std::move(g));
}

// Raw sensor lines, one colour plane after another: a slow ramp per plane, so every
// pixel and colour reads differently.
Reply ReadPrnuRaw(DeviceState& s, const Request& r) {
  const uint32_t width = std::max<uint32_t>(SensorPixels(s), 1);
  std::vector<uint8_t> data(r.length);
  for (uint32_t i = 0; i < r.length; ++i) {
    uint32_t plane = (i / width) % 3, pixel = i % width;
    data[i] = static_cast<uint8_t>(64 + plane * 32 + pixel % 128);
  }
  return Reply::Good(std::move(data));
}

Reply EraseIrBase(DeviceState& s, const Request& r) {
  if (r.dataOut.size() != 8) return Reply::Check(sense::kParameterLength);
  ++s.colour.irBaseErasures;
  return Reply::Good();
}

}  // namespace

void AddColourCommands(CommandTable& t) {
  t.AddSend(dtc::kGammaTable, SendGammaTable);
  t.AddSend(dtc::kColourMatrix, SendColourMatrix);
  t.AddRead(dtc::kColourMatrix, ReadColourMatrix);
  t.AddSend(dtc::kConvolution, SendConvolution);
  t.AddRead(dtc::kCalibrationFormat, ReadCalibrationFormat);
  t.AddRead(dtc::kCalibrationRaw, ReadCalibrationRaw);
  t.AddRead(dtc::kCalibrationRawColour, ReadCalibrationRaw);
  t.AddSend(dtc::kGains, SendGains);
  t.AddRead(dtc::kGeometry, ReadGeometry);
  t.AddRead(dtc::kPrnuRaw, ReadPrnuRaw);
  t.AddSend(dtc::kEraseIrBase, EraseIrBase);
}

}  // namespace trx9::sim
