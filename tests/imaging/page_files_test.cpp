// SPDX-License-Identifier: MIT
// Page files checked by independent readers: tiffinfo for TIFF tags, djpeg for JPEG pixels,
// pdfimages, pdfinfo and qpdf for PDF; plus what a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "command.h"
#include "imaging/jpeg_file.h"
#include "imaging/pdf_file.h"
#include "imaging/pnm_file.h"
#include "imaging/tiff_file.h"
#include "page_fixtures.h"
#include "temp_dir.h"

using imaging::PageBitmap;
using imaging::TiffCompression;
using trx9::test::Listing;
using trx9::test::MakePage;
using trx9::test::PnmBody;
using trx9::test::ReadBytes;
using trx9::test::RunCommand;
using trx9::test::SamePixels;
using trx9::test::TempDir;

namespace {

// Files may not grow beyond `bytes` while it lives: a full disk, as a writer sees it.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
  // the soft one again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ kills the process. Ignored, it lets the write that passes the limit fail
    // with EFBIG, which the writer can report.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal handling does, so no write in between can meet the low
    // limit with the signal's default action in force.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit old_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace

TEST(TiffFiles, PagesCarryTheirCodingAndResolution) {
  TempDir dir;
  const struct {
    int bpp;
    TiffCompression compression;
    const char* scheme;
    const char* photometric;
  } cases[] = {
      {1, TiffCompression::None, "None", "min-is-white"},
      {1, TiffCompression::Group4, "CCITT Group 4", "min-is-white"},
      {8, TiffCompression::None, "None", "min-is-black"},
      {8, TiffCompression::Group4, "None", "min-is-black"},  // Group 4 is for line art only
      {16, TiffCompression::None, "None", "min-is-black"},
      {24, TiffCompression::None, "None", "RGB color"},
      {48, TiffCompression::None, "None", "RGB color"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + " " + c.scheme);
    // A width of 203 fills 25 bytes and 3 bits of a 1-bit row, so the part-filled last byte is
    // tested too. Unequal resolutions make a swap of x and y visible.
    const PageBitmap page = MakePage(203, 61, c.bpp, 300, 150);
    // Both 8-bit cases form the name page8None.tif, so the second one writes over the first one's
    // file.
    const std::string path = dir.File("page" + std::to_string(c.bpp) + c.scheme + ".tif");
    int rows = 0;
    // The progress callback has to come once per row, counting from 1 and in order: the first call
    // gives 1, the last 61.
    ASSERT_TRUE(imaging::WriteTiff(path, page, c.compression, [&](int done, int height) {
      EXPECT_EQ(done, ++rows);
      EXPECT_EQ(height, 61);
      return true;
    }));
    EXPECT_EQ(rows, 61);
    const auto info = RunCommand({"tiffinfo", path});
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Image Width: 203 Image Length: 61"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Resolution: 300, 150 pixels/inch"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(std::string("Photometric Interpretation: ") + c.photometric), std::string::npos);
    std::string why;
    const auto back = imaging::ReadTiff(path, &why);
    ASSERT_TRUE(back) << why;
    // The pixels are compared with the page in memory, so this holds only while each coding in the
    // table is lossless.
    EXPECT_TRUE(SamePixels(*back, page));
    EXPECT_EQ(back->xRes, 300);
    EXPECT_EQ(back->yRes, 150);
  }
}

TEST(TiffFiles, SeveralPagesInOneFile) {
  TempDir dir;
  const std::string path = dir.File("book.tif");
  imaging::Status status;
  auto writer = imaging::TiffWriter::Create(path, status);
  ASSERT_TRUE(writer) << status.reason;
  // The widths 64, 65 and 66 tell the pages apart. The middle one is grey and is accepted although
  // Group 4 is asked for.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(writer->AddPage(MakePage(64 + i, 40, i == 1 ? 8 : 1), TiffCompression::Group4));
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing under the name until it is whole
  ASSERT_TRUE(writer->Finish());
  const auto info = RunCommand({"tiffinfo", path});
  ASSERT_EQ(info.status, 0) << info.out;
  // Only the last page, 64 + 2 pixels wide, matches this, so it shows that the file holds the
  // pages to the end.
  EXPECT_NE(info.out.find("Image Width: 66 Image Length: 40"), std::string::npos) << info.out;
  EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n') > 0, true);
  const std::regex directory("TIFF Directory at offset");
  // The distance between the two iterators is the number of matches; tiffinfo prints this heading
  // once per page.
  EXPECT_EQ(std::distance(std::sregex_iterator(info.out.begin(), info.out.end(), directory),
                          std::sregex_iterator()),
            3);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"book.tif"});
}

TEST(JpegFiles, PixelsWithinTheLossAndDensityInTheHeader) {
  TempDir dir;
  // The three cases fit 100 minus the factor, kept at 1 or more: 10 gives 90, 2 gives 98, and 255
  // would give -155 but gives 1.
  EXPECT_EQ(imaging::JpegQualityFromFactor(10), 90);
  EXPECT_EQ(imaging::JpegQualityFromFactor(2), 98);
  EXPECT_EQ(imaging::JpegQualityFromFactor(255), 1);
  for (int bpp : {8, 24}) {
    SCOPED_TRACE(bpp);
    const PageBitmap page = MakePage(320, 200, bpp, 200, 200);
    const std::string path = dir.File("page" + std::to_string(bpp) + ".jpg");
    ASSERT_TRUE(imaging::WriteJpeg(path, page, imaging::JpegQualityFromFactor(10)));
    const std::string jpeg = ReadBytes(path);
    // JFIF: density unit 1 (dpi) and 200 x 200 at bytes 13 to 17.
    ASSERT_GT(jpeg.size(), 20u);
    // Two bytes of start marker, two of segment marker and two of length put the identifier at
    // byte 6. The explicit length 5 keeps its closing zero byte in the comparison.
    EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg[13], 1);
    // The density is stored high byte first. Without the casts 200, which is 0xC8, would turn
    // negative where char is signed.
    EXPECT_EQ((uint8_t(jpeg[14]) << 8) | uint8_t(jpeg[15]), 200);
    const std::string pnm = dir.File("decoded.pnm");
    ASSERT_EQ(RunCommand({"djpeg", "-pnm", "-outfile", pnm, path}).status, 0);
    const std::string body = PnmBody(ReadBytes(pnm), 4);
    // The decoded file has no padding between rows, so it is indexed by pixel bytes (320 for grey,
    // 960 for colour) and not by the bitmap's stride.
    const size_t rowBytes = static_cast<size_t>(page.PixelBytesPerLine());
    ASSERT_EQ(body.size(), rowBytes * 200);
    long total = 0;
    int worst = 0;
    for (int y = 0; y < 200; ++y)
      for (size_t i = 0; i < rowBytes; ++i) {
        const int d = std::abs(int(uint8_t(body[y * rowBytes + i])) - int(page.Row(y)[i]));
        total += d;
        worst = std::max(worst, d);
      }
    // The mean catches an error spread over the whole page, such as a shifted row or swapped
    // channels; the worst difference below catches a few bad pixels that the mean would hide.
    EXPECT_LT(double(total) / double(body.size()), 2.0);
    EXPECT_LT(worst, 32);
  }
  // JPEG has no 1-bit form, so line art must be refused, and refused without leaving an empty
  // file.
  EXPECT_FALSE(imaging::WriteJpeg(dir.File("art.jpg"), MakePage(64, 8, 1), 90));
  EXPECT_FALSE(std::filesystem::exists(dir.File("art.jpg")));
}

TEST(PdfFiles, LineArtAsGroup4AndGreyAndColourAsTheirJpeg) {
  TempDir dir;
  const std::string path = dir.File("scan.pdf");
  imaging::Status status;
  auto pdf = imaging::PdfWriter::Create(path, status);
  ASSERT_TRUE(pdf) << status.reason;
  // At 2464 pixels a row is exactly 308 bytes, a whole number of 32-bit words, so the raw
  // comparison further down meets no padding.
  const PageBitmap art = MakePage(2464, 3506, 1, 300, 300);
  const PageBitmap grey = MakePage(1653, 2338, 8, 200, 200);
  const PageBitmap colour = MakePage(600, 400, 24, 150, 100);
  ASSERT_TRUE(pdf->AddPage(art, 90));
  ASSERT_TRUE(pdf->AddPage(grey, 90));
  ASSERT_TRUE(pdf->AddPage(colour, 75));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(pdf->Finish());

  EXPECT_EQ(RunCommand({"qpdf", "--check", path}).status, 0);
  const auto list = RunCommand({"pdfimages", "-list", path});
  ASSERT_EQ(list.status, 0) << list.out;
  // The groups are page, width, height, colour, components, bits, coding and the two resolutions;
  // the component count is matched but not used. Each match takes the newline before its row and
  // leaves the one after it for the next match.
  const std::regex row(
      R"(\n\s*(\d+)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+(\w+)\s+(\d)\s+(\d+)\s+(\w+)\s+\w+\s+\d+\s+\d+\s+(\d+)\s+(\d+))");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), row); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    rows.push_back(m[1].str() + " " + m[2].str() + "x" + m[3].str() + " " + m[4].str() + " " + m[6].str() +
                   "bpc " + m[7].str() + " " + m[8].str() + "/" + m[9].str());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1 2464x3506 gray 1bpc ccitt 300/300",
                                            "2 1653x2338 gray 8bpc jpeg 200/200",
                                            "3 600x400 rgb 8bpc jpeg 150/100"}))
      << list.out;

  // Each page is the paper the image came from.
  const auto info = RunCommand({"pdfinfo", "-f", "1", "-l", "3", path});
  // A side in points is pixels * 72 / dpi: 2464 * 72 / 300 = 591.36. The colour page has 600 x 400
  // pixels at 150 x 100 dpi and comes out square, so using one resolution for both sides would
  // show.
  for (const char* size : {R"(Page\s+1 size:\s+591.36 x 841.44 pts)",
                           R"(Page\s+2 size:\s+595.08 x 841.68 pts)", R"(Page\s+3 size:\s+288 x 288 pts)"})
    EXPECT_TRUE(std::regex_search(info.out, std::regex(size))) << size << "\n" << info.out;

  // The line art comes back bit for bit; the grey page is exactly the JPEG this writer makes.
  ASSERT_EQ(RunCommand({"pdfimages", "-f", "1", "-l", "2", "-j", path, dir.File("img")}).status, 0);
  // A PBM header has three fields, since a 1-bit image states no maximum value.
  const std::string pbm = PnmBody(ReadBytes(dir.File("img-000.pbm")), 3);
  ASSERT_EQ(pbm.size(), size_t(308) * 3506);
  for (int y = 0; y < 3506; ++y)
    ASSERT_EQ(std::memcmp(pbm.data() + y * 308, art.Row(y), 308), 0) << "row " << y;
  std::vector<uint8_t> jpeg;
  // The quality must be the 90 given to AddPage for this page; with another value the bytes could
  // not be equal. pdfimages -j copies the JPEG stream out without coding it again.
  ASSERT_TRUE(imaging::EncodeJpeg(grey, 90, jpeg));
  EXPECT_EQ(ReadBytes(dir.File("img-001.jpg")), std::string(jpeg.begin(), jpeg.end()));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"img-000.pbm", "img-001.jpg", "scan.pdf"}));
}

TEST(PdfFiles, AnUnfinishedFileLeavesTheOldOneAlone) {
  TempDir dir;
  const std::string path = dir.Write("scan.pdf", "the previous job's file");
  imaging::Status status;
  {
    // The inner block makes the writer's destructor run here, with a page added but Finish never
    // called, before the folder is looked at.
    auto pdf = imaging::PdfWriter::Create(path, status);
    ASSERT_TRUE(pdf);
    ASSERT_TRUE(pdf->AddPage(MakePage(100, 100, 8, 100, 100), 90));
  }  // dropped without Finish
  {
    auto pdf = imaging::PdfWriter::Create(path, status);
    ASSERT_TRUE(pdf);
    EXPECT_FALSE(pdf->Finish());  // no page: nothing to write
  }
  EXPECT_EQ(dir.Read("scan.pdf"), "the previous job's file");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"scan.pdf"});
}

// A folder that is gone and a disk that fills up: the reason comes back, no file and no
// temporary file are left.
TEST(PageFiles, FailuresSayWhyAndLeaveNothing) {
  TempDir dir;
  // The raw page is 1200 * 800 * 3 = 2,880,000 bytes, so its output passes the 4096-byte limit
  // used below in each format, even when compressed as JPEG at quality 100.
  const PageBitmap page = MakePage(1200, 800, 24);
  const std::string gone = dir.File("gone/page.tif");
  auto tiff = imaging::WriteTiff(gone, page, TiffCompression::None);
  EXPECT_FALSE(tiff);
  EXPECT_EQ(tiff.reason, "No such file or directory");
  imaging::Status status;
  EXPECT_FALSE(imaging::PdfWriter::Create(dir.File("gone/scan.pdf"), status));
  EXPECT_EQ(status.reason, "No such file or directory");

  const struct {
    const char* name;
    std::function<imaging::Status(const std::string&)> write;
  } writers[] = {
      {"page.tif", [&](const std::string& p) { return imaging::WriteTiff(p, page, TiffCompression::None); }},
      {"page.jpg", [&](const std::string& p) { return imaging::WriteJpeg(p, page, 100); }},
      {"page.ppm", [&](const std::string& p) { return imaging::WritePnm(p, page); }},
      {"scan.pdf",
       [&](const std::string& p) {
         imaging::Status s;
         auto pdf = imaging::PdfWriter::Create(p, s);
         if (!pdf) return s;
         s = pdf->AddPage(page, 100);
         // The limit may be met while the page is added or only in Finish; the step that fails
         // first supplies the reason.
         return s ? pdf->Finish() : s;
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // Declared outside the block so that the checks run after the limit is lifted. The limit holds
    // for the whole process and would also cut off test output sent to a file.
    imaging::Status result;
    {
      FileSizeLimit full(4096);
      result = w.write(dir.File(w.name));
    }
    EXPECT_FALSE(result);
    // This is the system's text for EFBIG, so the writer has to keep the error of the failed write
    // and not replace it during cleanup.
    EXPECT_EQ(result.reason, "File too large");
    EXPECT_TRUE(Listing(dir.path()).empty());
  }
}

TEST(PageFiles, AProgressThatSaysStopAbandonsThePage) {
  TempDir dir;
  const PageBitmap page = MakePage(100, 50, 8);
  int calls = 0;
  // The comma operator counts the call and then returns the comparison: rows 1 to 9 continue, row
  // 10 stops.
  const auto stopAt10 = [&](int done, int) { return ++calls, done < 10; };
  EXPECT_EQ(imaging::WriteTiff(dir.File("a.tif"), page, TiffCompression::None, stopAt10).reason, "cancelled");
  // Exactly 10 means that no call follows the refusal. It is checked before the other writers run
  // because they add to the same counter.
  EXPECT_EQ(calls, 10);
  EXPECT_FALSE(imaging::WriteJpeg(dir.File("a.jpg"), page, 90, stopAt10));
  EXPECT_FALSE(imaging::WritePnm(dir.File("a.pgm"), page, stopAt10));
  EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(PnmFiles, OneFilePerPageInItsNetpbmKind) {
  TempDir dir;
  const struct {
    int bpp;
    const char* header;
  } cases[] = {{1, "P4\n13 2\n"}, {8, "P5\n13 2\n255\n"}, {16, "P5\n13 2\n65535\n"}, {24, "P6\n13 2\n255\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpp);
    // Thirteen pixels leave spare bits in a 1-bit row and padding after an 8-bit one. The size
    // check below expects 2 * 13 = 26 bytes for grey, so written padding would fail it.
    const PageBitmap page = MakePage(13, 2, c.bpp);
    ASSERT_TRUE(imaging::WritePnm(dir.File("p.pnm"), page));
    const std::string file = dir.Read("p.pnm");
    ASSERT_EQ(file.substr(0, std::strlen(c.header)), c.header);
    const std::string body = file.substr(std::strlen(c.header));
    const size_t rowBytes = static_cast<size_t>(page.PixelBytesPerLine());
    ASSERT_EQ(body.size(), rowBytes * 2);
    // The second row is compared because a wrong row length in the file would shift it, while the
    // first row would still match.
    for (size_t i = 0; i < rowBytes; ++i) {
      // 16-bit samples leave most significant byte first.
      const size_t from = c.bpp == 16 ? (i ^ 1) : i;
      // For 16 bits, i ^ 1 swaps the bytes of each pair: file byte 0 is memory byte 1, the high
      // half of a little-endian sample.
      EXPECT_EQ(uint8_t(body[rowBytes + i]), page.Row(1)[from]) << i;
    }
  }
}
