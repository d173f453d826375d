// SPDX-License-Identifier: MIT
// trx9-scan's command line, output names and page request.
#include <gtest/gtest.h>

#include "client/page_setup.h"
#include "tools/scan_options.h"

using namespace trx9::scan;
using namespace trx9::client;

namespace {

// Wraps ParseOptions for the tests below: an empty optional means the command line was refused,
// and the reason goes to `error` when the caller passes one. The text starts empty on every call
// and is copied out on success too, so a string reused across calls holds nothing left from an
// earlier refusal.
std::optional<Options> Parse(std::vector<std::string> args, std::string* error = nullptr) {
  std::string e;
  auto o = ParseOptions(args, e);
  if (error) *error = e;
  return o;
}

// The scanner that MakePageSetup is tested against. Value-initialising the struct leaves the
// fields not set here at zero. Sizes are in 1/300 inch: 2550 / 300 = 8.5 in.
ScannerAbilityEx Scanner() {
  ScannerAbilityEx ab{};
  ab.wMaxXRes = 2550;  // widest scan, 8.5 in
  ab.wMaxYRes = 4200;  // longest scan, 14 in
  // Bytes 77-80 are no sizes: whatever they hold leaves the area alone.
  ab.wInquiry77 = 770;
  ab.wInquiry79 = 1280;
  // The bounds are multiples that the pixels of a line must keep to, by kind of page. Line art
  // needs 8 because eight of its pixels share a byte; a grey bound of 1 leaves the width as it is.
  ab.byLineArtBound = 8;
  ab.byHalftoneBound = 8;
  ab.byGrayBound = 1;
  ab.byColorBound = 4;
  return ab;
}

}  // namespace

TEST(ScanOptions, DefaultsAndChoices) {
  const auto d = Parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, Mode::Grey);
  EXPECT_EQ(d->format, "pdf");
  EXPECT_EQ(d->resolution, 300);
  EXPECT_FALSE(d->duplex);
  // The values have to suit each other as well as parse: 16-bit pages are refused for PDF, and the
  // .tif ending has to agree with --format tiff.
  const auto o =
      Parse({"--mode", "colour", "--depth", "16", "--format", "tiff", "--source", "duplex", "--size",
             "letter", "--resolution", "600", "--device", "10.0.0.5:3240", "--output", "a%%b-%03d.tif"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, Mode::Colour);
  EXPECT_EQ(o->depth, 16);
  EXPECT_TRUE(o->duplex);
  // Letter is 8.5 in wide, and 8.5 * 25.4 = 215.9 mm.
  EXPECT_DOUBLE_EQ(o->width, 215.9);
  EXPECT_EQ(o->device, "10.0.0.5:3240");
}

TEST(ScanOptions, SpellingsScanimageUsersType) {
  // Without --format the ending of the output name picks the format, in either case of letters
  // (.JPG gives jpeg); a name without an ending keeps the default, pdf.
  const struct {
    std::vector<std::string> args;
    Format format;
    int resolution;
    bool list, version;
  } cases[] = {
      {{"--output", "x.tif"}, "tiff", 300, false, false},
      {{"-o", "pages-%d.JPG", "--mode=colour"}, "jpeg", 300, false, false},
      {{"--output=scan.pnm", "--resolution=150"}, "pnm", 150, false, false},
      {{"--format", "tiff", "--output", "book.tiff"}, "tiff", 300, false, false},
      {{"--output", "no-extension"}, "pdf", 300, false, false},
      {{"-L"}, "pdf", 300, true, false},
      {{"-V"}, "pdf", 300, false, true},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = Parse(c.args, &error);
    // ASSERT rather than EXPECT, because the lines after it dereference the optional.
    ASSERT_TRUE(o) << c.args[0] << ": " << error;
    EXPECT_EQ(o->format, c.format) << c.args[0];
    EXPECT_EQ(o->resolution, c.resolution) << c.args[0];
    EXPECT_EQ(o->list, c.list) << c.args[0];
    EXPECT_EQ(o->version, c.version) << c.args[0];
  }
  std::string error;
  EXPECT_FALSE(Parse({"--format", "pdf", "--output", "x.tif"}, &error));
  EXPECT_EQ(error, "--format pdf does not match the output name x.tif");
  // No --format here: jpeg comes from the name x.jpg, and the line-art rule must hold for a format
  // found that way too.
  EXPECT_FALSE(Parse({"--mode", "lineart", "-o", "x.jpg"}, &error));
  EXPECT_EQ(error, "JPEG holds no line-art pages: --format pdf, tiff, png or pnm");
  // PNG comes with the page writers' list, and so does its extension.
  const auto png = Parse({"-o", "page-%d.png", "--compression", "deflate"}, &error);
  ASSERT_TRUE(png) << error;
  EXPECT_EQ(png->format, "png");
  EXPECT_TRUE(OneFilePerPage(png->format));
  EXPECT_EQ(DefaultOutput("png"), "scan-%d.png");
  EXPECT_EQ(DefaultOutput("tiff"), "scan.tif");
}

TEST(ScanOptions, RefusalsSayWhy) {
  // Messages are compared whole, so a change of wording in the parser has to be made here as well.
  // Some rows lean on defaults: --depth 16 alone fails because the format is pdf. Line art with
  // --depth 16 breaks that rule too, so its row also fixes which of the two messages is given.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--mode", "sepia"}, "--mode takes lineart, halftone, grey or colour"},
      {{"--depth", "12"}, "--depth takes 8 or 16"},
      {{"--resolution", "5000"}, "--resolution takes 50 to 1200 dots per inch"},
      {{"--resolution"}, "--resolution needs a value"},
      {{"--mode", "lineart", "--depth", "16"}, "--depth applies to grey and colour only"},
      {{"--mode", "lineart", "--format", "jpeg"},
       "JPEG holds no line-art pages: --format pdf, tiff, png or pnm"},
      {{"--depth", "16"}, "16-bit pages go to --format tiff, png or pnm"},
      {{"--format", "gif"}, "--format takes pdf, tiff, jpeg, png or pnm"},
      {{"--compression", "lzw", "--format", "jpeg"}, "JPEG takes no --compression lzw"},
      {{"--compression", "zip"}, "--compression takes auto, none, deflate, lzw, jpeg or group4"},
      {{"--jpeg-quality", "0"}, "--jpeg-quality takes 1 to 100"},
      {{"--pdfa", "--format", "tiff"}, "--pdfa writes PDF only"},
      {{"--size", "a4", "--area", "0,0,100,100"}, "--size and --area exclude each other"},
      {{"--area", "0,0,100"}, "--area takes LEFT,TOP,WIDTH,HEIGHT in millimetres"},
      {{"--device", "scanner"}, "--device takes the USB/IP server as HOST:PORT"},
      {{"--device", "a\"b:1"}, "--device takes the USB/IP server as HOST:PORT"},
      {{"--scan"}, "unknown argument '--scan'"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ScanOptions, OutputNames) {
  std::string error;
  EXPECT_EQ(OutputName("scan-%d.jpg", "jpeg", 3, error), "scan-3.jpg");
  EXPECT_EQ(OutputName("out/p%04d.pnm", "pnm", 12, error), "out/p0012.pnm");
  // A name without %d gets the page number before its ending from page 2 on; page 1 of book.pdf
  // below keeps its name.
  EXPECT_EQ(OutputName("page.pnm", "pnm", 2, error), "page-2.pnm");
  // The dot belongs to the folder, not to an ending, so the number goes at the very end.
  EXPECT_EQ(OutputName("dir.v2/page", "jpeg", 2, error), "dir.v2/page-2");
  EXPECT_EQ(OutputName("100%%.pdf", "pdf", 1, error), "100%.pdf");
  EXPECT_EQ(OutputName("book.pdf", "pdf", 1, error), "book.pdf");
  EXPECT_FALSE(OutputName("%s.jpg", "jpeg", 1, error));
  EXPECT_FALSE(OutputName("%d-%d.jpg", "jpeg", 1, error));
  EXPECT_FALSE(OutputName("50%", "pdf", 1, error));
  EXPECT_EQ(error, "the output pattern takes one %d (or %0Nd) and %% only");
}

TEST(ScanOptions, PageRequestForTheScanner) {
  std::string error;
  auto o = Parse({"--mode", "grey", "--resolution", "300"});
  auto a4 = MakePageSetup(*o, Scanner(), error);
  ASSERT_TRUE(a4) << error;
  // Millimetres become 1/300 inch, rounded to the nearest: 210 / 25.4 * 300 = 2480.3 gives 2480,
  // and 297 mm gives 3507.9, so 3508. The spare 2550 - 2480 = 70 is split in two for Left.
  EXPECT_EQ(a4->parameter.Width, 2480);   // 210 mm
  EXPECT_EQ(a4->parameter.Length, 3508);  // 297 mm
  EXPECT_EQ(a4->parameter.Left, 35);      // centred on 2550
  EXPECT_EQ(a4->parameter.PixelNum, 2480);
  EXPECT_EQ(a4->parameter.LineNum, 3508);
  EXPECT_EQ(a4->parameter.ScanMode, 2);
  EXPECT_EQ(a4->parameter.BitPerPixel, 8);
  EXPECT_EQ(a4->parameter.ScanMethod, 1);
  EXPECT_EQ(a4->parameter.EnableBatchScan, 0);
  EXPECT_EQ(a4->lineBytes, 2480);

  o = Parse({"--mode", "colour", "--depth", "16", "--format", "pnm", "--source", "duplex", "--resolution",
             "150", "--area", "10,20,100,50"});
  auto colour = MakePageSetup(*o, Scanner(), error);
  ASSERT_TRUE(colour) << error;
  EXPECT_EQ(colour->parameter.ScanMode, 4);
  EXPECT_EQ(colour->parameter.BitPerPixel, 48);
  EXPECT_EQ(colour->parameter.ScanMethod, 4);
  // Position stays in 1/300 inch although the scan is at 150 dpi: 10 mm is 118.1 and 20 mm is
  // 236.2.
  EXPECT_EQ(colour->parameter.Left, 118);
  EXPECT_EQ(colour->parameter.Top, 236);
  // Only the pixel count follows the resolution: 100 mm is 1181 units, 590 pixels at 150 dpi, cut
  // down to 588, a multiple of 4. At three channels of two bytes a line takes 588 * 6 = 3528
  // bytes.
  EXPECT_EQ(colour->parameter.PixelNum, 1181 * 150 / 300 / 4 * 4);  // colour bound 4
  EXPECT_EQ(colour->lineBytes, colour->parameter.PixelNum * 6);

  o = Parse({"--mode", "lineart", "--size", "card"});
  auto card = MakePageSetup(*o, Scanner(), error);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->parameter.PixelNum % 8, 0);
  EXPECT_EQ(card->lineBytes, card->parameter.PixelNum / 8);

  // 200 mm plus 100 mm ends at 300 mm, beyond the 215.9 mm the scanner can reach; the length would
  // fit.
  o = Parse({"--area", "200,0,100,100"});
  EXPECT_FALSE(MakePageSetup(*o, Scanner(), error));
  // rfind with position 0 matches at the start only, so the rest of the message may vary.
  EXPECT_EQ(error.rfind("the area does not fit the feeder", 0), 0u) << error;
}

TEST(ScanOptions, PageProcessingIsOffUnlessAskedFor) {
  const auto d = Parse({});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->crop || d->deskew || d->autoColour || d->dropBlank);
  EXPECT_EQ(d->ocrLanguages, "");
  // The last row shows that the sensitivity is 50 even when blank pages are not dropped.
  const struct {
    std::vector<std::string> args;
    bool dropBlank;
    int sensitivity;
    std::string ocr;
  } cases[] = {
      {{"--drop-blank"}, true, 50, ""},
      {{"--drop-blank=80"}, true, 80, ""},
      // The value is optional: a following argument is not taken for it.
      {{"--drop-blank", "--ocr", "eng+deu"}, true, 50, "eng+deu"},
      {{"--ocr=eng", "--deskew", "--crop"}, false, 50, "eng"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = Parse(c.args, &error);
    ASSERT_TRUE(o) << c.args[0] << ": " << error;
    EXPECT_EQ(o->dropBlank, c.dropBlank) << c.args[0];
    EXPECT_EQ(o->blankSensitivity, c.sensitivity) << c.args[0];
    EXPECT_EQ(o->ocrLanguages, c.ocr) << c.args[0];
  }
  // --mode colour is needed: the default is grey, for which --auto-colour is refused, as the last
  // row of the next table shows.
  const auto all = Parse({"--mode", "colour", "--auto-colour", "--crop", "--deskew"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->autoColour && all->crop && all->deskew);

  // A language must be a plain name, so path characters and an empty part after + are refused. In
  // the x.tif row the format comes from the name, which is what clashes with --ocr.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } wrong[] = {
      {{"--drop-blank=0"}, "--drop-blank takes a sensitivity of 1 to 100"},
      {{"--drop-blank=high"}, "--drop-blank takes a sensitivity of 1 to 100"},
      {{"--ocr", "../../etc/eng"}, "--ocr takes languages such as eng or eng+deu"},
      {{"--ocr", "eng+"}, "--ocr takes languages such as eng or eng+deu"},
      {{"--ocr"}, "--ocr needs a value"},
      {{"--ocr", "eng", "-o", "x.tif"}, "--ocr writes its text layer into PDF only"},
      {{"--auto-colour"}, "--auto-colour applies to --mode colour"},
  };
  for (const auto& c : wrong) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
  // The help text must list these options in exactly this spelling, including the brackets that
  // mark optional parts.
  for (const char* option :
       {"--crop", "--deskew", "--drop-blank[=SENSITIVITY]", "--auto-colour", "--ocr LANG[+LANG]"})
    EXPECT_NE(Usage().find(option), std::string::npos) << option;
}
