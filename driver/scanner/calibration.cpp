// SPDX-License-Identifier: MIT
#include "scanner/calibration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/log.h"
#include "diag/status.h"
#include "filters/filters.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "scanner/commands.h"
#include "transport/command_block.h"
#include "transport/device_table.h"

namespace trx9 {

namespace {

namespace dtc = protocol::dtc;
using protocol::Be16;

constexpr uint32_t kMaxTransfer = 0xFFFFFF;  // the 24-bit length field of READ and SEND
constexpr uint16_t kUnityGain = 0x4000;
// Applied per side: GetBackgroundRaster clamps the requested count to 1 to 50, so a request of 0
// still reads one line.
constexpr uint32_t kMaxBackgroundLines = 50;

// Devices that deliver a background raster without saying so in INQUIRY byte 95.
struct DeviceId {
  uint16_t vendor;
  uint16_t product;
};
constexpr DeviceId kBackgroundWithoutInquiryBit[] = {{0x1209, 0x0003}};

// Stores only the low 16 bits of v, which is why PutLe32 can hand it the whole value first and the
// upper half afterwards.
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// A negative level switches the dumps on just as 3 and above do; 0, 1 and 2 leave them off.
bool DumpsOn(const ScannerState& s) {
  return s.debugLevel >= 3 || s.debugLevel < 0;
}

void Dump(const char* name, const void* data, size_t length) {
  DumpToFile(name, data, static_cast<uint32_t>(length), kDumpReplace | kDumpInSavePath);
}

// The front padding value that scan setup measures or chooses for the page.
uint8_t FrontPaddingByte(const ScannerState& s) {
  return s.PaddingFront[0];
}

// The device's calibration format record, decoded from raw bytes. The last field ends at byte 23,
// so the source must hold at least 24 bytes; DoCalibration passes a zeroed 32-byte record.
struct CalibrationFormat {
  uint32_t width;           // W
  uint32_t bytesPerSample;  // B
  uint32_t lines;           // L
  uint8_t state;
  uint8_t flags;
  uint16_t target[3];  // red, green, blue
  uint16_t monoTarget;

  explicit CalibrationFormat(const uint8_t* f)
      : width(Be16(f)),
        bytesPerSample(f[2]),
        lines(f[3]),
        state(f[4]),
        flags(f[5]),
        target{Be16(f + 9), Be16(f + 11), Be16(f + 13)},
        monoTarget(Be16(f + 22)) {}
};

// Writes the raw samples as they came, a text file with their dimensions, and a copy behind a
// 44-byte header. The raw vector must hold whole samples of bytesPerSample bytes, because the
// monochrome loop copies one full sample at a time.
void DumpCalibrationRaw(const CalibrationFormat& f, bool colour, const std::vector<uint8_t>& raw) {
  char text[128];
  int n =
      std::snprintf(text, sizeof text, "CaliRaw\r\nbyte per pixel = %i\r\nWidth = %i\r\nLength = %i\r\n",
                    static_cast<int>(f.bytesPerSample), static_cast<int>(f.width), static_cast<int>(f.lines));
  Dump("CaliRaw.txt", text, static_cast<size_t>(n));
  Dump("Cali.Raw", raw.data(), raw.size());

  // Viewers take three channels; a monochrome sample stands for all three.
  size_t dataSize = colour ? raw.size() : 3 * raw.size();
  // Zero-filled, so the header bytes that no Put call below sets, 24 to 43, are written as 0.
  std::vector<uint8_t> file(44 + dataSize, 0);
  uint32_t bits = f.bytesPerSample == 2 ? 16 : 8;
  PutLe32(&file[0], 0x43414C49);
  PutLe16(&file[4], 3);
  PutLe16(&file[6], bits);
  // In colour, three raster lines make up one line of pixels, so 48 lines are recorded as 16.
  PutLe16(&file[8], colour ? f.lines / 3 : f.lines);
  PutLe16(&file[10], f.width);
  PutLe16(&file[12], 3 * f.width);
  PutLe16(&file[14], bits / 8 * f.width);
  PutLe32(&file[16], static_cast<uint32_t>(dataSize));
  PutLe32(&file[20], f.flags);
  if (colour) {
    std::copy(raw.begin(), raw.end(), file.begin() + 44);
  } else {
    uint8_t* out = &file[44];
    // Each sample is written three times in a row: a two-byte sample becomes six bytes, which
    // gives the 3 × raw.size() reserved above.
    for (size_t i = 0; i < raw.size(); i += f.bytesPerSample) {
      for (int copy = 0; copy < 3; ++copy) {
        out = std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(i), f.bytesPerSample, out);
      }
    }
  }
  Dump("CaliH.Raw", file.data(), file.size());
}

// The raster's lines scaled to the caller's width by the pipeline's resize step (nearest
// neighbour when the caller asks for it, else area averaging), at the caller's bit depth.
bool ScaleBackground(const ScannerState& s, const uint8_t* raster, uint64_t width, uint64_t lines,
                     uint8_t* buffer, uint32_t size) {
  const uint32_t bits = s.ap.BitPerPixel;
  // Input lines are stepped at the device's depth while the output uses the caller's. With 8
  // device bits, 24 caller bits and a width of 2550, a raster line holds 2550 bytes and the resize
  // is given 850 pixels.
  const uint64_t rasterLine = s.fw.BitPerPixel * width / 8;
  const uint64_t outLine = uint64_t{bits} * s.ap.PixelNum / 8;
  // A pixel of the caller's depth may be wider than the device's: read only what a line holds.
  const uint64_t pixels = bits >= 8 ? std::min<uint64_t>(width, rasterLine / (bits / 8)) : width;
  std::vector<uint8_t> scaled(outLine * lines);
  // Either of the two top bits of ExtScanParam is enough to select nearest neighbour.
  const bool nearest = (s.ap.ExtScanParam & 0xC000) != 0;
  for (uint64_t y = 0; y < lines; ++y) {
    uint32_t error = 0;
    const uint8_t* in = raster + y * rasterLine;
    uint8_t* out = scaled.data() + y * outLine;
    const auto w = static_cast<uint32_t>(pixels);
    bool ok =
        nearest ? filters::NearestResize(in, out, w, 1, s.ap.PixelNum, 1, static_cast<uint8_t>(bits), &error)
                : filters::AreaResize(in, out, w, 1, s.ap.PixelNum, 1, static_cast<uint8_t>(bits), &error);
    if (!ok) Raise(error);
  }
  // The smaller of the two sizes wins: a short buffer gets the first lines only, and a longer one
  // keeps its old bytes past the scaled data.
  std::memcpy(buffer, scaled.data(), std::min<uint64_t>(scaled.size(), size));
  return true;
}

}  // namespace

uint32_t LevelOf(std::span<uint32_t> samples) {
  size_t n = samples.size();
  // With 12 samples k is 3 and h is 1: the lowest one and the highest two go, and the sum over
  // indexes 1 to 9 is divided by 9. One to three samples give k = 0, a plain mean. An empty span
  // would make n - 1 wrap around.
  size_t k = (n - 1) / 3;
  size_t h = k / 2;
  std::sort(samples.begin(), samples.end());
  uint64_t sum = 0;
  for (size_t i = h; i < n - (k - h); ++i) sum += samples[i];
  return static_cast<uint32_t>(sum / (n - k));
}

// The level is on a 16-bit scale and must not be 0, since it is the divisor. Target 200 with level
// 40000 gives 16384 × 51200 / 40000 = 20971, about 1.28 times unity; level 51200 gives exactly
// unity. The product fits 32 bits up to target 1023 and wraps from 1024 on.
uint16_t CalibrationGain(uint16_t target, uint32_t level) {
  // 32-bit unsigned, as the firmware's own tools compute it.
  uint32_t gain = (uint32_t{kUnityGain} * (uint32_t{target} * 256)) / level;
  // The lower bound means a pixel brighter than its target is never turned down; the upper one
  // keeps the narrowing cast from dropping high bits.
  return static_cast<uint16_t>(std::clamp<uint32_t>(gain, kUnityGain, 0xFFFF));
}

// Runs the exchange in a fixed order: the format record decides whether calibration is needed and
// how large the raw block is, the raw lines are reduced to one level per sample by LevelOf,
// CalibrationGain turns the levels into gains, and these are sent back. Ending early because
// nothing is needed also counts as success.
bool DoCalibration(ScannerState& s) {
  if (!protocol::HasCapability(s.inquiry, protocol::capability::kCalibration)) Raise(status::kBadParameter);
  CIOInterface& io = *s.io;
  DebugPrint(3, "Calibration format");
  uint8_t record[32] = {};
  uint32_t length = sizeof record;
  Check(ScsiRead(io, dtc::kCalibrationFormat, length, 0, record, nullptr));
  const CalibrationFormat f(record);

  // With bit 0x4000 set only state 1 calibrates; without it every state except 3 does. State 0
  // therefore runs in the second case and is skipped in the first.
  bool needed = (s.fw.ExtScanParam & 0x4000) ? f.state == 1 : f.state != 3;
  if (!needed) {
    DebugPrint(3, "Calibration is no need");
    return true;
  }

  // Two separate routes lead to colour: the device option, which also needs no colour filter and a
  // mode up to grey, or the deep colour mode by itself.
  bool colour = (DeviceHasOption(option::kCalibrationColour) && s.fw.ColorFilter == 0 &&
                 s.fw.ScanMode <= TRX9_MODE_GREY) ||
                s.fw.ScanMode == TRX9_MODE_COLOUR_DEEP;
  const uint32_t W = f.width, B = f.bytesPerSample, L = f.lines;
  const uint32_t samplesPerLine = colour ? 3 * W : W;  // W'
  // Fewer than three lines in colour make this 0. The check below turns that away, as LevelOf
  // would otherwise get an empty span.
  const uint32_t linesPerPixel = colour ? L / 3 : L;   // L'
  // The format comes from the device: only what the gains can be computed from is taken.
  if ((B != 1 && B != 2) || W == 0 || linesPerPixel == 0 || B * W * L > kMaxTransfer) {
    // The test's product cannot overflow before it is compared: even with all fields at their
    // maximum, 255 × 65535 × 255 is still below 2^32.
    Raise(status::kDeviceFailure);
  }

  DebugPrint(3, "Calibration data");
  std::vector<uint8_t> raw(B * W * L);
  length = static_cast<uint32_t>(raw.size());
  uint8_t rawType = colour ? dtc::kCalibrationRawColour : dtc::kCalibrationRaw;
  Check(ScsiRead(io, rawType, length, 0, raw.data(), nullptr));
  if (DumpsOn(s)) DumpCalibrationRaw(f, colour, raw);

  // One spare hundred gains past the end, as the device's buffers are laid out.
  std::vector<uint16_t> gains(samplesPerLine + 100, 0);
  std::vector<uint32_t> samples(linesPerPixel);
  // Green is the fallback. A colour filter of 1, 2 or 3 in the caller's parameters picks the red,
  // green or blue target; with any other value the record's separate monochrome target is used,
  // provided the device reports that capability.
  uint16_t monoTarget = f.target[1];
  switch (s.ap.ColorFilter) {
    case 1:
      monoTarget = f.target[0];
      break;
    case 2:
      monoTarget = f.target[1];
      break;
    case 3:
      monoTarget = f.target[2];
      break;
    default:
      if (protocol::HasCapability(s.inquiry, protocol::capability::kMonoWhiteTarget))
        monoTarget = f.monoTarget;
  }
  // In colour a red target of 0 skips the computation altogether, and the gains that are sent stay
  // 0.
  bool computeGains = !colour || f.target[0] != 0;
  for (uint32_t x = 0; computeGains && x < samplesPerLine; ++x) {
    for (uint32_t j = 0; j < linesPerPixel; ++j) {
      // Sample j of pixel x lies j lines further down.
      size_t at = (size_t{x} + size_t{j} * samplesPerLine) * B;
      // Both depths end up on the same 16-bit scale, to match the target × 256 in CalibrationGain:
      // a one-byte 0x80 becomes 0x8000, while two-byte samples arrive low byte first.
      samples[j] = B == 1 ? uint32_t{raw[at]} << 8 : uint32_t{raw[at]} | uint32_t{raw[at + 1]} << 8;
    }
    // A completely dark pixel has level 0; raising it to 1 avoids a division by zero in
    // CalibrationGain.
    uint32_t level = std::max<uint32_t>(LevelOf(samples), 1);
    if (colour) {
      // The raster interleaves the colours, but the gains are stored as three planes of W entries.
      // With W = 1000, sample 7 is green of pixel 2 and goes to index 1002.
      gains[(x % 3) * W + x / 3] = CalibrationGain(f.target[x % 3], level);
    } else {
      gains[x] = CalibrationGain(monoTarget, level);
    }
  }

  DebugPrint(3, "Calibration send");
  const auto* bytes = reinterpret_cast<const uint8_t*>(gains.data());
  // Two bytes per gain and W gains per plane, so the spare entries at the end of the vector are
  // not transmitted.
  const uint32_t planeBytes = 2 * W;
  static const char* const kPlaneDumps[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
  // The planes go out as separate SENDs, told apart by qualifiers 0, 1 and 2 for red, green and
  // blue. If one fails, the planes before it have already reached the device.
  if ((f.flags & 1) && colour) {
    for (uint16_t plane = 0; plane < 3; ++plane) {
      const uint8_t* data = bytes + plane * planeBytes;
      Check(ScsiSend(io, dtc::kGains, plane, planeBytes, data));
      if (DumpsOn(s)) Dump(kPlaneDumps[plane], data, planeBytes);
    }
    return true;
  }
  Check(ScsiSend(io, dtc::kGains, 2, planeBytes, bytes));
  if (DumpsOn(s)) Dump("CaliB.Raw", bytes, planeBytes);
  return true;
}

// The caller's buffer must have room for 32 bytes. This asks for the geometry record, not the
// calibration format record that DoCalibration reads.
bool ReadCaliFormat(ScannerState& s, uint8_t* format32) {
  uint32_t length = 32;
  Check(ScsiRead(*s.io, dtc::kGeometry, length, 0, format32, nullptr));
  return true;
}

// The buffer must hold `size` bytes. Larger requests than the 24-bit length field can express are
// refused before anything is sent.
bool ReadPRNURaw(ScannerState& s, uint8_t* buffer, uint32_t size) {
  if (!protocol::HasCapability(s.inquiry, protocol::capability::kPrnuRaw) || size > kMaxTransfer)
    Raise(status::kBadParameter);
  uint32_t length = size;
  Check(ScsiRead(*s.io, dtc::kPrnuRaw, length, 0, buffer, nullptr));
  return true;
}

bool EraseIRBaseValue(ScannerState& s) {
  const uint8_t zeros[8] = {};
  Check(ScsiSend(*s.io, dtc::kEraseIrBase, 0, sizeof zeros, zeros));
  return true;
}

// Keeps the raster in s.BackgroundRaster, front side first and the rear side directly behind it in
// duplex, then copies or scales one side into the caller's buffer. A null buffer only refreshes
// the stored raster.
bool GetBackgroundRaster(ScannerState& s, uint8_t* buffer, uint32_t size) {
  const uint8_t padding = FrontPaddingByte(s);
  // These modes are answered with padding alone: no command goes to the device and the stored
  // raster is left as it was.
  if (s.ap.ScanMode == TRX9_MODE_LINEART || s.ap.ScanMode == TRX9_MODE_HALFTONE) {
    if (buffer != nullptr) std::memset(buffer, padding, size);
    return true;
  }

  // The inquiry's big-endian width refers to 300 dpi and is scaled to the scan resolution: 2550 at
  // an XRes of 600 becomes 5100.
  const uint64_t width = uint64_t{Be16(s.inquiry + 85)} * s.fw.XRes / 300;
  const uint64_t lines = std::clamp<uint64_t>(s.ap.byBackgroundLines, 1, kMaxBackgroundLines);
  DebugPrintf(1, "bit per pixel = %i", s.fw.BitPerPixel);
  const uint64_t image = s.fw.BitPerPixel * width / 8 * lines;
  const bool duplex = s.ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX;
  const uint64_t total = duplex ? 2 * image : image;
  // The transfer limit applies to one side, because each side is fetched by its own READ, whereas
  // the requested size is measured against both sides together.
  if (total < size || image > kMaxTransfer) Raise(status::kBadParameter);
  if (s.BackgroundRaster.size() != total) s.BackgroundRaster.assign(total, 0);
  DebugPrintf(1, "read pre image size=%i width=%i", static_cast<int>(image), static_cast<int>(width));

  const DeviceConfig* row = CurrentDeviceConfig();
  bool listed =
      row != nullptr && std::any_of(std::begin(kBackgroundWithoutInquiryBit),
                                    std::end(kBackgroundWithoutInquiryBit), [&](const DeviceId& id) {
                                      return id.vendor == row->VendorId && id.product == row->ProductId;
                                    });
  // A device qualifies through its capability bit or through the list; with neither, the stored
  // raster gets padding and no READ is tried.
  if (!protocol::HasCapability(s.inquiry, protocol::capability::kBackgroundRaster) && !listed) {
    DebugPrint(1, "Machine do not support fill buffer only.");
    std::memset(s.BackgroundRaster.data(), padding, size);
    return true;
  }

  uint8_t* front = s.BackgroundRaster.data();
  uint32_t length = static_cast<uint32_t>(image);
  // On failure both sides are overwritten with padding before the error is raised, so the stored
  // raster does not keep a partial or earlier image.
  if (uint32_t error = ScsiRead(*s.io, dtc::kBackground, length, 0, front, nullptr)) {
    DebugPrint(1, "Machine seems do not support. I fill buffer only.");
    std::fill(s.BackgroundRaster.begin(), s.BackgroundRaster.end(), padding);
    Raise(error);
  }
  if (DumpsOn(s)) {
    char text[128];
    int n = std::snprintf(text, sizeof text, "Background image size = %i\r\nWidth = %i\n\nLength = %i\r\n",
                          static_cast<int>(image), static_cast<int>(width),
                          static_cast<int>(width == 0 ? 0 : image / width));
    Dump("BGRaw.txt", text, static_cast<size_t>(n));
    Dump("BG_f.raw", front, image);
  }
  uint8_t* rear = front + image;
  if (duplex) {
    length = static_cast<uint32_t>(image);
    Check(ScsiRead(*s.io, dtc::kBackground, length, 0, rear, nullptr));
    if (DumpsOn(s)) Dump("BG_r.raw", rear, image);
  }

  if (buffer == nullptr) return true;
  // Only a duplex raster has a rear half.
  const uint8_t* source = s.RearPageInMemory && duplex ? rear : front;
  // Scaling is needed only when the caller's line width differs from the one the device scans;
  // otherwise the bytes are copied unchanged.
  if (s.ap.PixelNum != s.fw.PixelNum) return ScaleBackground(s, source, width, lines, buffer, size);
  // At most one side is copied, even if the caller asked for more.
  std::memcpy(buffer, source, std::min<uint64_t>(image, size));
  return true;
}

// Reads the geometry and firmware records, works out the pixel range for the requested mode,
// fetches one raw block and reduces it to per-colour extremes on a 0 to 1020 scale. info->byMode
// is an input and must be set beforehand.
bool GetRawDataInfo(ScannerState& s, const ScannerAbilityEx* ability, RawDataInfo* info) {
  for (int c = 0; c < 3; ++c) {
    info->wMax[c] = 0;
    // Above any level the code can produce (255 × 4 = 1020), so the first pixel examined always
    // replaces it. An empty range leaves maximum 0 and minimum 0x3FF.
    info->wMin[c] = 0x3FF;
  }
  CIOInterface& io = *s.io;
  uint8_t geometry[32] = {};
  uint8_t firmware[8] = {};
  uint32_t length = sizeof geometry;
  Check(ScsiRead(io, dtc::kGeometry, length, 0, geometry, nullptr));
  length = sizeof firmware;
  Check(ScsiRead(io, dtc::kFirmware, length, 0, firmware, nullptr));
  if (ability == nullptr) Raise(status::kBadParameter);

  // Copies a 16-bit value out of the record by byte offset, in host byte order; memcpy avoids
  // alignment and aliasing trouble. The offsets used here require a record of at least 90 bytes.
  auto field = [&](size_t offset) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(ability) + offset, sizeof v);
    return uint32_t{v};
  };
  uint32_t base = 128, a = field(88), b = field(80);
  uint8_t qualifier[2] = {0, 0};
  switch (info->byMode) {
    case 0:
      base = Be16(firmware + 1);
      break;
    case 1:
      base = Be16(firmware + 3);
      a = field(84), b = field(88);
      qualifier[0] = 0x12;
      break;
    case 2:
      base = Be16(firmware + 5);
      a = field(84), b = field(88);
      qualifier[0] = 0x12, qualifier[1] = 0x01;
      break;
    default:
      break;
  }
  const uint32_t pixels = Be16(geometry);
  const uint32_t group = geometry[2], depth = geometry[3];
  uint32_t first = base;
  // The range ends at the full width when inquiry byte 91 is 6, else at a length scaled from 300:
  // base 128, a = 600 and b = 2550 give 128 + 5100 = 5228.
  uint32_t end = s.inquiry[91] == 6 ? pixels : base + a * b / 300;

  const uint32_t blockBytes = depth * group * pixels;
  const uint32_t samples = 3 * pixels;
  // A depth of 24 means 8 readings of each sample; up to 3 there is a single one.
  const uint32_t values = depth > 3 ? depth / 3 : 1;  // readings per sample
  // The geometry is the device's word: the block must hold every reading we take.
  if (blockBytes > kMaxTransfer || uint64_t{samples} * values > blockBytes) Raise(status::kDeviceFailure);
  std::vector<uint8_t> block(blockBytes);
  // The command is built here because ScsiRead has no parameter for the qualifier that selects the
  // mode.
  const protocol::CommandBlock cdb = protocol::ReadBlock(
      dtc::kPrnuRaw, 0, blockBytes, static_cast<uint16_t>(qualifier[0] << 8 | qualifier[1]));
  uint32_t got = 0;
  Check(io.ExecuteIn(cdb.data(), 10, block.data(), blockBytes, &got));

  std::vector<uint32_t> levels(samples);
  std::vector<uint32_t> readings(values);
  for (uint32_t i = 0; i < samples; ++i) {
    if (depth > 3) {
      // Readings of the same sample lie one full line of samples apart. Scaling by 16 before the
      // mean and dividing by 4 after it keeps fractions: a mean of 100.5 gives 1608 and then 402,
      // on the same scale as the single-reading case.
      for (uint32_t j = 0; j < values; ++j) readings[j] = uint32_t{block[i + j * samples]} * 16;
      levels[i] = LevelOf(readings) / 4;
    } else {
      levels[i] = uint32_t{block[i]} * 4;
    }
  }
  if (geometry[5] & 0x40) {
    // Planes (all red, all green, all blue) into red-green-blue triples.
    std::vector<uint32_t> planes = levels;
    for (uint32_t p = 0; p < pixels; ++p) {
      for (uint32_t c = 0; c < 3; ++c) levels[3 * p + c] = planes[c * pixels + p];
    }
  }

  // Keeps the index into levels within bounds when the computed range runs past the sensor; if
  // first is already beyond the end, the loops do nothing.
  end = std::min(end, pixels);
  const bool averages = group == 1;
  for (uint32_t c = 0; c < 3; ++c) {
    uint64_t sum = 0;
    for (uint32_t p = first; p < end; ++p) {
      uint32_t v = levels[3 * p + c];
      sum += v;
      // The position is stored together with a new maximum, so ties keep the first pixel, and a
      // colour whose levels are all 0 leaves wMaxPos untouched.
      if (v > info->wMax[c]) info->wMax[c] = static_cast<WORD>(v), info->wMaxPos[c] = static_cast<WORD>(p);
      if (v < info->wMin[c]) info->wMin[c] = static_cast<WORD>(v), info->wMinPos[c] = static_cast<WORD>(p);
    }
    if (averages) info->wAverage[c] = first < end ? static_cast<WORD>((sum / (end - first)) & 0xFF) : 0;
  }
  // Tells the caller whether wAverage was filled in: 3 if so, 1 if the field was left alone.
  info->dwKind = averages ? 3 : 1;
  return true;
}

}  // namespace trx9
