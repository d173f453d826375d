// SPDX-License-Identifier: MIT
#include "engine/scan_setup.h"

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/inquiry.h"

namespace trx9::engine {

namespace {

namespace option = protocol::device_option;
namespace cap = protocol::capability;

bool AdfMethod(uint8_t method) {
  return method == 1 || method == 4 || method == 5;
}

// Every field is 16 bits wide on the wire; arithmetic wraps as the record does.
uint16_t U16(int64_t v) {
  // For example, 65600 becomes 64.
  return static_cast<uint16_t>(v);
}

}  // namespace

// A knob of 0 means no override: PixelBound then keeps the device's bound, and
// DeriveDeviceParameters keeps the leading allowance.
SetupKnobs SetupKnobs::FromDebugValues() {
  SetupKnobs k;
  k.mono = QueryDebugValue("Mono");
  k.grayBound = QueryDebugValue("GrayBound");
  k.colorBound = QueryDebugValue("ColorBound");
  k.noLeading = QueryDebugValue("NoLeading");
  return k;
}

// Picks the multiple that a line's pixel count has to fit. A knob overrides the inquiry value, and
// the result is at least 1, so callers can divide by it.
uint8_t PixelBound(uint8_t mode, const uint8_t* inq, uint32_t options, const SetupKnobs& knobs) {
  uint8_t bound = 1;
  int knob = 0;
  switch (mode) {
    case 0:
    case 1:
      // With kCalibrationColour, modes 0 and 1 take the grey bound because DeriveDeviceParameters
      // has the scanner run them as grey.
      bound = (options & option::kCalibrationColour) ? inq[protocol::inquiry::kGreyBound]
              : mode == 0                            ? inq[protocol::inquiry::kLineArtBound]
                                                     : inq[protocol::inquiry::kHalftoneBound];
      knob = knobs.mono;
      break;
    case 2:
      bound = inq[protocol::inquiry::kGreyBound];
      knob = knobs.grayBound;
      break;
    case 3:
    case 4:
      bound = inq[protocol::inquiry::kColourBound];
      knob = knobs.colorBound;
      break;
    default:  // mode 5 and beyond have no bound of their own
      return 1;
  }
  // The low byte alone decides: a knob of 264 gives a bound of 8, while 256 counts as unset.
  if (static_cast<uint8_t>(knob) != 0) bound = static_cast<uint8_t>(knob);
  // A device that names no bound aligns to single pixels (and never divides by zero).
  return bound != 0 ? bound : 1;
}

DeviceTraits DeriveTraits(uint32_t options, const uint8_t* inq) {
  DeviceTraits t;
  // The order sets the precedence: the single-stream option wins over the inquiry bits, and
  // single-pass wins over plain duplex when a device reports both.
  if (options & option::kSingleStreamDuplex) {
    t.duplex = DeviceTraits::Duplex::kSingleStream;
  } else if (protocol::HasCapability(inq, cap::kSinglePassDuplex)) {
    t.duplex = DeviceTraits::Duplex::kSinglePass;
  } else if (protocol::HasCapability(inq, cap::kDuplex)) {
    t.duplex = DeviceTraits::Duplex::kTwoPass;
  }
  t.eopCountsMissing = (options & option::kRm73Special) != 0;
  t.carriesNextPage = (options & option::kCarryNextPage) != 0;
  t.transferInLineUnits = (options & option::kTransferLineUnit) != 0;
  t.doubleBlockAbove200 = (options & option::kDynamicChangeBufferSize) != 0;
  return t;
}

bool IsSinglePassDuplex(const ScanParameter& ap, const uint8_t* inq, uint32_t options) {
  if (ap.ScanMethod != TRX9_METHOD_ADF_DUPLEX) return false;
  // For these devices resolution decides and the later tests are not reached: 300 dpi takes two
  // passes, 600 dpi one.
  if (options & option::kRm73Special) return ap.XRes > 300;
  if (options & option::kSingleStreamDuplex) return true;
  return protocol::HasCapability(inq, cap::kSinglePassDuplex);
}

// Turns the application's request into what the scanner is asked to do, working on a copy so that
// ap stays as requested. Requests that cannot be served are refused first, then resolution, mode,
// length and width are adjusted. Later steps build on earlier ones, so their order matters.
DeviceParameters DeriveDeviceParameters(const ScanParameter& ap, const uint8_t* inq, uint32_t options,
                                        const SetupKnobs& knobs) {
  DeviceParameters out;
  ScanParameter& dev = out.dev;
  dev = ap;

  if (dev.ScanMode == TRX9_MODE_5 && !protocol::HasCapability(inq, cap::kMode5)) Raise(status::kBadParameter);
  if ((dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX || dev.ScanMethod == TRX9_METHOD_ADF_SECOND) &&
      !(options & option::kSingleStreamDuplex) && !protocol::HasCapability(inq, cap::kDuplex)) {
    Raise(status::kBadParameter);
  }
  if (dev.ScanMethod == TRX9_METHOD_2 || dev.ScanMethod == TRX9_METHOD_3) Raise(status::kScanMethod);
  // Each duplex sheet adds two to the page count before StopScan compares it with this limit, so
  // an odd limit would not be met.
  if (dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX && (ap.byPagesThisJob & 1) != 0) Raise(status::kBadParameter);

  // Taken from the requested mode, before the steps below may change it to grey or colour.
  const uint8_t bound = PixelBound(dev.ScanMode, inq, options, knobs);
  out.bound = bound;

  // With kByteBounds only line art and halftone must fill whole bytes here, and other widths are
  // rounded up at the end. Without it the width must already be a multiple of the bound.
  if (options & option::kByteBounds) {
    if (dev.ScanMode <= TRX9_MODE_HALFTONE && dev.PixelNum % 8 != 0) Raise(status::kBadParameter);
  } else if (dev.PixelNum % bound != 0) {
    Raise(status::kBadParameter);
  }
  // The paper length is in units four times finer than Top and Length, and 0 turns the check off.
  // A value of 13200 allows 3300, so a Top of 1 with a Length of 3300 is refused.
  if (dev.wPaperLength != 0 && dev.wPaperLength / 4 < uint32_t{dev.Top} + dev.Length)
    Raise(status::kBadParameter);

  // Below 50 dpi the scanner runs at 75 dpi and the pipeline reduces.
  if (inq[protocol::inquiry::kAsicType] == 6 && ap.XRes < 50) {
    dev.XRes = dev.YRes = 75;
    // 75 dpi is a quarter of the 300 dpi units of Width. A Width of 2550 gives 637, and a bound of
    // 8 cuts that to 632.
    dev.PixelNum = U16(static_cast<int64_t>(dev.Width * 0.25) / bound * bound);
    dev.LineNum = U16(static_cast<int64_t>(dev.Length * 0.25));
  }

  if (options & option::kCalibrationColour) {
    // Rounds up to the next of 150, 200 and 300, with 600 for the rest, so 240 dpi becomes 300.
    // When the value changes, both counts are worked out again from the area: at 150 dpi a Width
    // of 2550 gives 1275 pixels, or 1272 with a bound of 8. An unchanged resolution keeps the
    // application's counts.
    const uint16_t snapped = dev.XRes > 300 ? 600 : dev.XRes > 200 ? 300 : dev.XRes > 150 ? 200 : 150;
    dev.XRes = snapped;
    if (snapped != ap.XRes) {
      dev.YRes = snapped;
      dev.LineNum = U16(int64_t{snapped} * dev.Length / 300);
      dev.PixelNum = U16(int64_t{snapped} * dev.Width / 300 / bound * bound);
    }
    // Line art and halftone are scanned as grey and converted by the pipeline.
    if (dev.ScanMode < TRX9_MODE_GREY) {
      dev.ScanMode = TRX9_MODE_GREY;
      dev.BitPerPixel = 8;
    }
  }

  if ((options & option::kSingleStreamDuplex) && ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX) {
    if (dev.ScanMode <= TRX9_MODE_GREY && dev.ColorFilter == 0) {
      dev.ScanMode = TRX9_MODE_COLOUR_DEEP;
      dev.BitPerPixel = 24;
    }
    if (dev.ScanMode == TRX9_MODE_COLOUR_DEEP) {
      // At 300 dpi this gives 6, adding 12 lines and 600 * 6 / 300 = 12 units of length. At 200
      // dpi it gives 4, adding 8 lines and again 12 units. Below 50 dpi it comes to 0 and nothing
      // is added.
      out.lineDiffAmount = static_cast<uint8_t>(12 * dev.YRes / 600);
      if (out.lineDiffAmount != 0 && dev.XRes != 0) {
        dev.LineNum = U16(dev.LineNum + 2 * out.lineDiffAmount);
        dev.Length = U16(dev.Length + 600 * out.lineDiffAmount / dev.XRes);
      }
    }
    // Adds half an inch to the scan unless the knob is set: 150 units of length and, at 300 dpi,
    // 150 lines. The pipeline receives the matching offset of -0.5.
    if (knobs.noLeading == 0) {
      out.sensorOffset = -0.5;
      dev.Length = U16(static_cast<int64_t>(0.5 * 300 + dev.Length));
      dev.LineNum = U16(static_cast<int64_t>(0.5 * dev.XRes + dev.LineNum));
    }
  }

  // Rounds the width up and records the surplus as a cut for the pipeline. With a bound of 32,
  // 2550 pixels leave 22 over, so 10 are added to make 2560 and both right cuts become 10. A
  // changed resolution skips this.
  if ((options & option::kByteBounds) && dev.XRes == ap.XRes && dev.XRes != 0) {
    const uint32_t r = dev.PixelNum % bound;
    if (r != 0) {
      dev.PixelNum = U16(dev.PixelNum + bound - r);
      dev.Width = U16(int64_t{dev.PixelNum} * 300 / dev.XRes);
      out.frontRightCut = out.rearRightCut = static_cast<int32_t>(bound - r);
      DebugPrintf(3, "SetScanParameter modify width to %d (add %d bytes),width become %d/300 inches",
                  dev.PixelNum, static_cast<int>(bound - r), dev.Width);
    }
  }
  return out;
}

void LogScanParameter(const ScanParameter& p, bool application) {
  // Returns before the lines are formatted, as they are written at level 2.
  if (!LogEnabled(2)) return;
  const char* prefix = application ? "AP.ScanParameter." : "FW.ScanParameter.";
  auto line = [&](const char* name, int value) { DebugPrintf(2, "%s%s = %i", prefix, name, value); };
  line("Left", p.Left);
  line("Top", p.Top);
  line("Width", p.Width);
  line("Length", p.Length);
  line("PixelNum", p.PixelNum);
  line("LineNum", p.LineNum);
  line("ScanMode", p.ScanMode);
  line("ScanMethod", p.ScanMethod);
  line("BitPerPixel", p.BitPerPixel);
  line("ScanSpeed", p.ScanSpeed);
  line("Contrast", p.Contrast);
  line("Brightness", p.Brightness);
  line("HTPatternNo", p.HTPatternNo);
  line("Highlight", p.Highlight);
  line("Shadow", p.Shadow);
  line("ColorFilter", p.ColorFilter);
  line("Invert", p.Invert);
  line("ReadStatus", p.ReadStatus);
  DebugPrintf(2, "%sExtScanParam = 0x%X", prefix, static_cast<unsigned>(p.ExtScanParam));
  line("RExposure", p.RExposure);
  line("GExposure", p.GExposure);
  line("BExposure", p.BExposure);
  line("XRes", p.XRes);
  line("YRes", p.YRes);
  line("RGain", p.RGain);
  line("GGain", p.GGain);
  line("BGain", p.BGain);
  line("lensPosition", p.lensPosition);
  line("byBackgroundLines", p.byBackgroundLines);
  if (application) line("byPagesThisJob", p.byPagesThisJob);
  line("EnableBatchScan", p.EnableBatchScan);
  line("wPaperLength", p.wPaperLength);
  line("ExtIndex", p.ExtIndex);
  line("ExtSize", p.ExtSize);
  if (application) line("MaxPaperScan", p.byPagesThisJob);
}

// Expects the adjusted parameters from DeriveDeviceParameters. Brightness, contrast, threshold and
// exposure are fixed here, so the application's values for them do not reach this window.
protocol::WindowDescription BuildWindow(const ScanParameter& dev, const uint8_t* inq, uint32_t options) {
  protocol::WindowDescription w;
  w.XRes = dev.XRes;
  w.YRes = dev.YRes;
  const bool fine = (dev.ExtScanParam & 0x0040) != 0;  // area in 1/2400 inch
  // Both branches yield 1/1200 inch: 2550 in 1/300 inch and 20400 in 1/2400 inch each become
  // 10200. An odd fine value loses its half unit.
  auto unit = [&](uint16_t v) { return fine ? uint32_t{v} / 2 : uint32_t{v} * 4; };
  w.XStart = unit(dev.Left);
  w.YStart = unit(dev.Top);
  w.Width = unit(dev.Width);
  w.Length = unit(dev.Length);
  w.Brightness = w.Threshold = w.Contrast = 0x80;
  static constexpr uint8_t kImageComp[] = {0, 1, 2, 0, 5, 0};
  w.ImageComp = dev.ScanMode < std::size(kImageComp) ? kImageComp[dev.ScanMode] : 0;
  // Depths that cover several channels are reduced to one channel's share, so 48 gives 16 and 24
  // gives 8. Other depths pass through unchanged.
  w.BitsPerChannel = (dev.BitPerPixel == 16 || dev.BitPerPixel == 48) ? 16
                     : dev.BitPerPixel == 24                          ? 8
                                                                      : dev.BitPerPixel;
  w.HalftoneNum = w.ImageComp != 0 ? inq[protocol::inquiry::kHalftoneCount] : 0;
  w.PaddingType = protocol::kPaddingTypeDefault;
  w.RIF = dev.Invert == 1;
  w.wPaperLength = dev.wPaperLength;
  if (dev.ScanMode == TRX9_MODE_COLOUR || dev.ScanMode == TRX9_MODE_COLOUR_DEEP) {
    w.Color = protocol::window_color::kRgb;
  } else {
    switch (dev.ColorFilter) {
      case 1:
        w.Color = protocol::window_color::kRed;
        break;
      case 2:
        w.Color = protocol::window_color::kGreen;
        break;
      case 3:
        w.Color = protocol::window_color::kBlue;
        break;
      case 4:
        w.Color = protocol::window_color::kWhite;
        break;
      case 0:
        w.Color = protocol::HasCapability(inq, protocol::capability::kMonoWhiteTarget)
                      ? protocol::window_color::kWhite
                      : protocol::window_color::kGreen;
        break;
      default:
        w.Color = protocol::window_color::kNone;
        break;
    }
  }
  w.Source = true;
  w.ADF = AdfMethod(dev.ScanMethod);
  w.Highlight = 0xFF;
  w.Shadow = 0;
  // A depth of 16 in the deep colour mode is per channel, so it counts as 48 bits for the line
  // size: 1700 pixels then take 10200 bytes.
  const uint32_t bits =
      (dev.BitPerPixel == 16 && dev.ScanMode == TRX9_MODE_COLOUR_DEEP) ? 48 : dev.BitPerPixel;
  w.SetLineBytes(bits * dev.PixelNum / 8);
  // One window covers both sides of a duplex sheet, so 3300 lines become 6600. The result is cut
  // to 16 bits.
  w.LineNum = static_cast<uint16_t>(dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX ? 2 * dev.LineNum : dev.LineNum);
  w.RExposure = w.GExposure = w.BExposure = 100;
  w.Byte57Low = (options & option::kRm73Special) ? 1 : 0;
  w.ADFMode = dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX   ? protocol::adf_mode::kDuplex
              : dev.ScanMethod == TRX9_METHOD_ADF_SECOND ? protocol::adf_mode::kMethod5
                                                         : protocol::adf_mode::kSimplex;
  // With the dynamic background option at least one background line is requested, matching the
  // minimum of one that MeasurePadding reads.
  w.Reserved3 = dev.byBackgroundLines;
  if ((options & option::kDynamicEopBackground) && dev.byBackgroundLines == 0) w.Reserved3 = 1;
  return w;
}

void LogWindow(const protocol::WindowDescription& window) {
  if (!LogEnabled(2)) return;
  for (const protocol::WindowField& f : protocol::ListFields(window)) {
    uint32_t v = f.value;
    // Fields of two and four bytes are byte-swapped before printing, so a held 0x2C01 is logged as
    // 300. Single bytes need no swap.
    if (f.bytes == 2) v = __builtin_bswap16(static_cast<uint16_t>(v));
    if (f.bytes == 4) v = __builtin_bswap32(v);
    const bool hex = f.name == "VendorSP" || f.name == "AutofocusLinesPerSteps";
    // The name is printed with an explicit length, so it does not have to end in a null character.
    DebugPrintf(2, hex ? "FW.WindowDescription.%.*s = %x " : "FW.WindowDescription.%.*s = %i ",
                static_cast<int>(f.name.size()), f.name.data(), static_cast<int>(v));
  }
}

}  // namespace trx9::engine
