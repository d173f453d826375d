// SPDX-License-Identifier: MIT
#include "scanner/gamma.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "scanner/commands.h"

namespace trx9 {

namespace {

constexpr uint8_t kGammaTable = protocol::dtc::kGammaTable;
constexpr uint8_t kColourMatrix = protocol::dtc::kColourMatrix;
constexpr uint8_t kConvolution = protocol::dtc::kConvolution;
constexpr int kMatrixBytes = protocol::kColourMatrixLength;
// Bit 12, just above the two integer bits (10 and 11) and the ten fraction bits (0 to 9).
constexpr uint16_t kSignBit = 0x1000;
// Two integer bits on the wire: 3.9999 is the largest magnitude that fits.
constexpr int32_t kMatrixLimit = 40000;

bool ColourMatrixCapable(const ScannerState& s) {
  return protocol::HasCapability(s.inquiry, protocol::capability::kColourMatrix);
}
// Both values take one-byte entries from SetGammaTable, but only 129 has its 16-bit tables
// narrowed in SetGamma16BitTable.
bool EightBitAsic(const ScannerState& s) {
  return s.inquiry[91] == 128 || s.inquiry[91] == 129;
}
// Line art and halftone take the tone curve upside down.
bool Bilevel(uint8_t scanMode) {
  return GammaShapeFor(scanMode) == GammaShape::kBilevel;
}

// The colour number picks the device's table (qualifier colour − 1) and our mark.
bool ValidColour(uint8_t colour) {
  return colour >= 1 && colour <= 3;
}

// The entries as the log shows them, 16 to a line.
template <typename Entry>
void DumpEntries(const char* format, const Entry* table) {
  // Each formatted entry is at most five characters with its blank, so the 8-byte text buffer has
  // room.
  for (int row = 0; row < 256; row += 16) {
    std::string line;
    char text[8];
    for (int i = row; i < row + 16; ++i) {
      std::snprintf(text, sizeof text, format, static_cast<unsigned>(table[i]));
      line += text;
    }
    DebugPrint(3, line.c_str());
  }
}

}  // namespace

// 12500 becomes integer 1 and fraction 255, the word 0x4FF. The largest input, 39999, gives 0xFFF
// and so stays below the sign bit.
uint16_t MatrixWord(int32_t v) {
  int32_t integer = v / 10000;
  // The single-precision step is the device's own rounding: 12500 gives 255, not 256.
  double scaled = static_cast<double>(v) * static_cast<double>(0.0001f);
  // For 10000 the difference is a hair below zero; the cast truncates it to 0 and the word is
  // 0x400.
  auto fraction = static_cast<int32_t>((scaled - integer) * 1024);
  return static_cast<uint16_t>(integer << 10 | (fraction & 0x3FF));
}

// The fraction is truncated, so a round trip can lose a little: 12500 is sent as 0x4FF and reads
// back as 12490, and 0x14FF reads as -12490.
int32_t MatrixValue(uint16_t w) {
  int32_t integer = (w >> 10) & 3;
  auto fraction = static_cast<int32_t>((w & 0x3FF) * 0.0009765625 * 10000);
  int32_t value = integer * 10000 + fraction;
  return (w & kSignBit) ? -value : value;
}

// Sign and magnitude, not two's complement: -5 goes out as 0x85 and 5 as 0x05.
uint8_t ConvolutionByte(int8_t k) {
  if (k >= 0) return static_cast<uint8_t>(k);
  return static_cast<uint8_t>(-static_cast<int>(k)) | 0x80;
}

// Reads 256 entries from the table. Colour 0 is split into three calls; 8-bit devices get the
// bytes directly, and the others get them widened through SetGamma16BitTable.
bool SetGammaTable(ScannerState& s, const uint8_t* table, uint8_t colour, uint32_t length) {
  if (colour == 0) {
    DebugPrint(1, "AP set Color 0 --> I resend it with 3 seperate colors");
    for (uint8_t c = 1; c <= 3; ++c) {
      SetGammaTable(s, table, c, length);
    }
    return true;
  }
  if (!ValidColour(colour)) Raise(status::kBadParameter);
  // Nothing is sent and no mark changes when scanning from memory, but a bad colour has already
  // been refused above.
  if (s.ScanFromMemory) return true;
  DebugPrintf(3, "ASIC type=%i", s.inquiry[91]);

  if (!EightBitAsic(s)) {
    // The device's matrix is undefined until someone sends one; a scanner without the
    // matrix has nothing to set.
    if (!s.colorMatrixSent && ColourMatrixCapable(s)) {
      // Works on a copy because SetColorMatrix replaces negative coefficients with their
      // magnitudes; passing the stored matrix would lose its signs.
      ColorMatrix matrix = (s.fw.ScanMode == TRX9_MODE_LINEART || s.fw.ScanMode == TRX9_MODE_GREY)
                               ? s.colorMatrix[1]
                               : s.colorMatrix[0];
      SetColorMatrix(s, &matrix);
    }
    uint16_t wide[256];
    for (int i = 0; i < 256; ++i) {
      // The high byte carries the value; 0xFF widens to full scale.
      auto v = static_cast<uint16_t>(table[i] * 257);
      wide[i] = Bilevel(s.ap.ScanMode) ? static_cast<uint16_t>(65535 - v) : v;
    }
    if (!SetGamma16BitTable(s, wide, colour, length)) return false;
    // Must follow the call: SetGamma16BitTable has just recorded kAsGiven, which would hide that
    // the curve was shaped for this scan mode.
    s.gammaShapes[colour - 1] = GammaShapeFor(s.ap.ScanMode);
    return true;
  }

  uint8_t sent[256];
  // The one-byte counterpart of the inversion above: in a bilevel mode 0x30 is sent as 0xCF.
  for (int i = 0; i < 256; ++i) sent[i] = Bilevel(s.ap.ScanMode) ? static_cast<uint8_t>(~table[i]) : table[i];
  if (LogEnabled(3)) {
    DebugPrintf(3, "Dump GammaTable bit Color %i", colour);
    DumpEntries("%02x ", sent);
  }
  uint32_t error = ScsiSend(*s.io, kGammaTable, static_cast<uint16_t>(colour - 1), 256, sent);
  Check(error);
  // Set after the check, so a failed send does not mark the colour as loaded.
  s.gammaMarks[colour - 1] = true;
  s.gammaShapes[colour - 1] = GammaShapeFor(s.ap.ScanMode);
  return true;
}

// Sends the 256 entries as they are, without the bilevel inversion, except on a type 129 device,
// where SetGammaTable takes over.
bool SetGamma16BitTable(ScannerState& s, const uint16_t* table, uint8_t colour, uint32_t length) {
  if (colour == 0) {
    DebugPrint(1, "AP set Color 0 --> I resend it with 3 seperate colors");
    for (uint8_t c = 1; c <= 3; ++c) {
      SetGamma16BitTable(s, table, c, length);
    }
    return true;
  }
  if (!ValidColour(colour)) Raise(status::kBadParameter);
  if (s.ScanFromMemory) return true;

  if (s.inquiry[91] == 129) {
    uint8_t narrow[256];
    for (int i = 0; i < 256; ++i) narrow[i] = static_cast<uint8_t>(table[i] >> 8);
    // Cannot loop back here, since SetGammaTable sends bytes itself for type 129. It also inverts
    // for bilevel modes and records the shape.
    return SetGammaTable(s, narrow, colour, length);
  }

  if (LogEnabled(3)) {
    DebugPrintf(3, "Dump GammaTable16 bit Color %i", colour);
    DumpEntries("%04x ", table);
  }
  uint8_t wire[512];
  for (int i = 0; i < 256; ++i) {
    // High byte first, so 0x1234 goes out as 0x12 0x34 on a host of either byte order.
    wire[2 * i] = static_cast<uint8_t>(table[i] >> 8);
    wire[2 * i + 1] = static_cast<uint8_t>(table[i]);
  }
  uint32_t error = ScsiSend(*s.io, kGammaTable, static_cast<uint16_t>(colour - 1), sizeof wire, wire);
  Check(error);
  s.gammaMarks[colour - 1] = true;
  s.gammaShapes[colour - 1] = GammaShape::kAsGiven;
  return true;
}

// Validation finishes before the first coefficient is touched, so a refused matrix comes back
// unchanged. Once encoding starts, the caller's negatives are gone even if the send then fails.
bool SetColorMatrix(ScannerState& s, ColorMatrix* m) {
  if (!ColourMatrixCapable(s) || m->wCount != 3) Raise(status::kBadParameter);
  // A magnitude the two integer bits cannot hold would spill into the sign bit.
  for (const auto& row : m->Matrix) {
    for (int32_t v : row) {
      if (v <= -kMatrixLimit || v >= kMatrixLimit) Raise(status::kBadParameter);
    }
  }
  uint8_t wire[kMatrixBytes];
  for (int i = 0; i < 9; ++i) {
    int32_t& v = m->Matrix[i / 3][i % 3];
    uint16_t sign = 0;
    if (v < 0) {
      sign = kSignBit;
      v = -v;
    }
    // -12500 is stored back as 12500, encoded as 0x4FF and sent with the sign bit as 0x14 0xFF.
    uint16_t word = MatrixWord(v) | sign;
    wire[2 * i] = static_cast<uint8_t>(word >> 8);
    wire[2 * i + 1] = static_cast<uint8_t>(word);
  }
  uint32_t error = ScsiSend(*s.io, kColourMatrix, 0, sizeof wire, wire);
  Check(error);
  // Stays false after a failed send, so the next SetGammaTable call that needs a matrix tries
  // again.
  s.colorMatrixSent = true;
  return true;
}

bool GetColorMatrix(ScannerState& s, ColorMatrix* m) {
  uint8_t wire[kMatrixBytes] = {};
  uint32_t length = sizeof wire;
  uint32_t error = ScsiRead(*s.io, kColourMatrix, length, 0, wire, nullptr);
  Check(error);
  // Cleared only after a good read; on an error the caller's record is untouched.
  std::memset(m, 0, sizeof *m);
  m->wCount = 3;
  for (int i = 0; i < 9; ++i) {
    m->Matrix[i / 3][i % 3] = MatrixValue(static_cast<uint16_t>(wire[2 * i] << 8 | wire[2 * i + 1]));
  }
  return true;
}

bool SetConvolution(ScannerState& s, int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, uint8_t k6) {
  // The kernel travels in reverse, k5 first and k1 fifth. k6 closes the block as a plain unsigned
  // byte, without the sign conversion.
  const uint8_t wire[6] = {ConvolutionByte(k5), ConvolutionByte(k4), ConvolutionByte(k3),
                           ConvolutionByte(k2), ConvolutionByte(k1), k6};
  uint32_t error = ScsiSend(*s.io, kConvolution, 0, sizeof wire, wire);
  Check(error);
  return true;
}

}  // namespace trx9
