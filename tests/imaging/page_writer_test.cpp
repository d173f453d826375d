// SPDX-License-Identifier: MIT
// The page-writer interface over every format: the list of formats, what each takes, output
// that a killed process never leaves behind, the PDF written as the pages come with its
// metadata, TIFF compression and tags, the dates in JPEG and PNG files. Checked with
// independent readers: qpdf, pdfinfo, pdfimages, pdffonts, pdftotext, tiffinfo, tifftopnm,
// pngtopnm, exiftool.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "command.h"
#include "imaging/page_writer.h"
#include "imaging/pdf_file.h"
#include "imaging/pnm_file.h"
#include "imaging/tiff_file.h"
#include "page_fixtures.h"
#include "temp_dir.h"

using imaging::Compression;
using imaging::PageBitmap;
using imaging::PageInfo;
using trx9::test::Listing;
using trx9::test::MakePage;
using trx9::test::PnmBody;
using trx9::test::ReadBytes;
using trx9::test::RunCommand;
using trx9::test::SamePixels;
using trx9::test::TempDir;

namespace {

constexpr int64_t kWhen = 1800000000;  // 2027-01-15 08:00:00 UTC

std::unique_ptr<imaging::PageWriter> Open(const char* format, const std::string& path,
                                          const imaging::PageWriterOptions& options = {}) {
  imaging::Status status;
  auto writer = imaging::CreatePageWriter(format, path, options, status);
  EXPECT_TRUE(writer) << format << ": " << status.reason;
  return writer;
}

PageInfo Info(Compression compression = Compression::Auto) {
  PageInfo info;
  info.title = "Quarterly report";
  info.creator = "trx9-scan test";
  info.creationTime = kWhen;
  info.utcOffsetMinutes = 90;
  info.compression = compression;
  return info;
}

uint32_t Random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 16;
}

// A grey page as a scanner sees printed text: lines of dark strokes on paper with a little noise.
PageBitmap TextLikePage(int width, int height) {
  PageBitmap page(width, height, 8);
  page.xRes = page.yRes = 300;
  uint32_t seed = 7;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = page.Row(y);
    const bool textLine = (y % 50) >= 12 && (y % 50) < 38 && y > 150 && y < height - 150;
    for (int x = 0; x < width; ++x) {
      int v = 250 + static_cast<int>(Random(seed) % 3);
      const bool stroke =
          textLine && x > 150 && x < width - 150 && ((x / 4 + y / 9) % 7 == 0 || (x % 23) < 3);
      if (stroke) v = 30 + static_cast<int>(Random(seed) % 20);
      row[x] = static_cast<uint8_t>(v);
    }
  }
  return page;
}

// A photograph as line art: a smooth picture dithered by error diffusion.
PageBitmap HalftonePage(int width, int height) {
  PageBitmap page(width, height, 1, {{255, 255, 255}, {0, 0, 0}});
  page.xRes = page.yRes = 300;
  std::vector<int> error(static_cast<size_t>(width) + 2, 0), next(static_cast<size_t>(width) + 2, 0);
  for (int y = 0; y < height; ++y) {
    std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < width; ++x) {
      const int grey = 128 + static_cast<int>(100 * std::sin(x / 97.0) * std::cos(y / 131.0)) + error[x + 1];
      const int out = grey < 128 ? 0 : 255;
      const int e = grey - out;
      if (out == 0) page.Row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));  // set bits black
      error[x + 2] += e * 7 / 16;
      next[x] += e * 3 / 16;
      next[x + 1] += e * 5 / 16;
      next[x + 2] += e / 16;
    }
    std::swap(error, next);
  }
  return page;
}

// The file a writer holds without a name: found through this process's descriptors.
long long UnnamedFileSize(const std::string& dir) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(dir + "/#", 0) == 0) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) == 0) return st.st_size;
    }
  }
  return -1;
}

std::string Tiffinfo(const std::string& path) {
  const auto r = RunCommand({"tiffinfo", path});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

}  // namespace

TEST(PageWriters, TheFormatListNamesEachFormatAndWhatItTakes) {
  EXPECT_EQ(imaging::FindFileFormat("PDF"), imaging::FindFileFormat(".pdf"));
  EXPECT_EQ(imaging::FindFileFormat("tif")->name, "tiff");
  EXPECT_EQ(imaging::FindFileFormat(".jpg")->name, "jpeg");
  EXPECT_EQ(imaging::FindFileFormat("pgm")->name, "pnm");
  EXPECT_EQ(imaging::FindFileFormat("gif"), nullptr);
  imaging::Status status;
  TempDir dir;
  EXPECT_FALSE(imaging::CreatePageWriter("gif", dir.File("x.gif"), {}, status));
  EXPECT_EQ(status.reason, "unknown file format \"gif\"");
  Compression c = Compression::Auto;
  EXPECT_TRUE(imaging::CompressionFromName("Deflate", c));
  EXPECT_EQ(c, Compression::Deflate);
  EXPECT_FALSE(imaging::CompressionFromName("zip", c));

  // Every format writes exactly the kinds of page its entry says it takes.
  for (const imaging::FileFormat& f : imaging::FileFormats()) {
    for (int bpp : {1, 8, 16, 24, 48}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(bpp));
      const PageBitmap page = MakePage(40, 30, bpp);
      const std::string path = dir.File("kind" + std::to_string(bpp) + std::string(f.extension));
      auto writer = Open(std::string(f.name).c_str(), path);
      ASSERT_TRUE(writer);
      const bool added = bool(writer->AddPage(page, Info()));
      EXPECT_EQ(added, f.kinds.Takes(page));
      EXPECT_EQ(bool(writer->Finish()), added);
      EXPECT_EQ(std::filesystem::exists(path), added);
    }
  }
}

TEST(PageWriters, OneFilePerPageFormatsNameEachPage) {
  TempDir dir;
  for (const char* format : {"jpeg", "png", "pnm"}) {
    SCOPED_TRACE(format);
    imaging::PageWriterOptions options;
    options.pagePath = [&](int n) { return dir.File(std::string(format) + "-" + std::to_string(n)); };
    auto writer = Open(format, dir.File("unused"), options);
    ASSERT_TRUE(writer);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(writer->AddPage(MakePage(32, 8 + n, 8), Info()));
      EXPECT_TRUE(std::filesystem::exists(dir.File(std::string(format) + "-" + std::to_string(n))));
    }
    EXPECT_TRUE(writer->Finish());
    EXPECT_EQ(writer->Pages(), 3);

    auto single = Open(format, dir.File(std::string("single.") + format));
    ASSERT_TRUE(single->AddPage(MakePage(32, 8, 8), Info()));
    EXPECT_FALSE(single->AddPage(MakePage(32, 8, 8), Info()));
    EXPECT_TRUE(single->Finish());
  }
  EXPECT_EQ(Listing(dir.path()).size(), 12u);
}

// Files appear with the mode of any new file of the user, replace an older file of the name
// whole, and an aborted writer leaves the folder as it was.
TEST(PageWriters, FilesTakeTheUmaskAndReplaceWhole) {
  TempDir dir;
  const mode_t old = umask(027);
  auto writer = Open("pdf", dir.File("a.pdf"));
  ASSERT_TRUE(writer->AddPage(MakePage(64, 64, 8, 72, 72), Info()));
  ASSERT_TRUE(writer->Finish());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("a.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  dir.Write("b.tif", "an older scan");
  writer = Open("tiff", dir.File("b.tif"));
  ASSERT_TRUE(writer->AddPage(MakePage(64, 64, 8), Info()));
  EXPECT_EQ(dir.Read("b.tif"), "an older scan");
  ASSERT_TRUE(writer->Finish());
  EXPECT_NE(Tiffinfo(dir.File("b.tif")).find("Image Width: 64"), std::string::npos);

  writer = Open("tiff", dir.File("b.tif"));
  ASSERT_TRUE(writer->AddPage(MakePage(32, 32, 8), Info()));
  writer->Abort();
  EXPECT_NE(Tiffinfo(dir.File("b.tif")).find("Image Width: 64"), std::string::npos);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"a.pdf", "b.tif"}));
}

// A process killed while it writes leaves nothing in the folder, in any format: a document
// killed in its third page, a page file in its first.
TEST(PageWriters, AKilledWriterLeavesNothing) {
  for (const char* format : {"pdf", "tiff", "png", "jpeg"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const int killInPage = imaging::FindFileFormat(format)->onePagePerFile ? 1 : 3;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      imaging::Status status;
      imaging::PageWriterOptions options;
      int page = 1;
      // The kill comes inside the page, while its rows are being coded: the child says so and
      // waits there.
      options.progress = [&](int done, int height) {
        if (page == killInPage && done > 100) {
          if (write(ready[1], "x", 1) != 1) _exit(2);
          for (;;) pause();
        }
        if (done == height) ++page;
        return true;
      };
      auto writer =
          imaging::CreatePageWriter(format, dir.File(std::string("job.") + format), options, status);
      if (!writer) _exit(1);
      for (int n = 0;; ++n) (void)writer->AddPage(MakePage(800, 600, 24), Info());
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Listing(dir.path()).empty()) << Listing(dir.path()).front();
  }
}

// The PDF is on disk page by page while the job runs, and what the writer holds does not grow
// with the number of pages: 20 and 200 pages of A4 peak within 10 %, and the heap in use
// after the 200th page is what it was after the 20th.
TEST(PdfWriting, TheFileGrowsAsPagesComeAndMemoryStaysFlat) {
  TempDir dir;
  PageBitmap page = TextLikePage(827, 1169);  // A4 at 100 dpi
  page.xRes = page.yRes = 100;
  size_t peak[2] = {};
  size_t heapAt20 = 0, heapAt200 = 0;
  for (int run = 0; run < 2; ++run) {
    const int pages = run == 0 ? 20 : 200;
    const std::string path = dir.File("run" + std::to_string(pages) + ".pdf");
    imaging::Status status;
    auto pdf = imaging::PdfWriter::Create(path, status);
    ASSERT_TRUE(pdf) << status.reason;
    long long size = UnnamedFileSize(dir.path());
    ASSERT_GT(size, 0);  // the header is written at once
    for (int n = 1; n <= pages; ++n) {
      page.Row(n % page.Height())[n % page.Width()] ^= 0x55;  // no two pages alike
      ASSERT_TRUE(pdf->AddPage(page, Info()));
      const long long now = UnnamedFileSize(dir.path());
      ASSERT_GT(now, size) << "page " << n;
      size = now;
      if (run == 1 && (n == 20 || n == 200)) (n == 20 ? heapAt20 : heapAt200) = mallinfo2().uordblks;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(pdf->Finish());
    peak[run] = pdf->PeakBufferBytes();
    const auto check = RunCommand({"qpdf", "--check", path});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(RunCommand({"pdfinfo", path}).out.find("Pages:           " + std::to_string(pages)),
              std::string::npos);
  }
  std::printf(
      "peak page data held: %zu bytes for 20 pages, %zu for 200; heap in use %zu after page 20, "
      "%zu after page 200\n",
      peak[0], peak[1], heapAt20, heapAt200);
  EXPECT_GT(peak[0], 10000u);
  EXPECT_LT(double(peak[1]), 1.1 * double(peak[0]));
  EXPECT_LT(double(heapAt200), double(heapAt20) + 0.1 * double(peak[0]));
}

// The peak resident size of a process that writes 20 and one that writes 200 A4 pages at
// 150 dpi differ by less than 10 %.
TEST(PdfWriting, PeakMemoryOfTwentyAndTwoHundredPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident";
#endif
  TempDir dir;
  long peakKb[2] = {};
  for (int run = 0; run < 2; ++run) {
    const int pages = run == 0 ? 20 : 200;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      PageBitmap page = TextLikePage(1240, 1754);
      page.xRes = page.yRes = 150;
      imaging::Status status;
      auto pdf = imaging::CreatePageWriter("pdf", dir.File("job.pdf"), {}, status);
      bool ok = pdf != nullptr;
      for (int n = 0; ok && n < pages; ++n) ok = bool(pdf->AddPage(page, Info()));
      ok = ok && pdf->Finish();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const long kb = ok ? usage.ru_maxrss : -1;
      _exit(write(report[1], &kb, sizeof kb) == sizeof kb ? 0 : 1);
    }
    close(report[1]);
    ASSERT_EQ(read(report[0], &peakKb[run], sizeof peakKb[run]), static_cast<ssize_t>(sizeof peakKb[run]));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(peakKb[run], 0);
    const std::string info = RunCommand({"pdfinfo", dir.File("job.pdf")}).out;
    EXPECT_NE(info.find("Pages:           " + std::to_string(pages)), std::string::npos) << info;
  }
  std::printf("peak RSS: %ld kB writing 20 pages, %ld kB writing 200\n", peakKb[0], peakKb[1]);
  EXPECT_LT(double(peakKb[1]), 1.1 * double(peakKb[0]));
}

// The Info dictionary and the XMP stream say the same; PDF/A-2b adds its identification, an
// sRGB output intent with its profile and the document's ID.
TEST(PdfWriting, MetadataInInfoAndXmpAndPdfA) {
  TempDir dir;
  for (bool pdfA : {false, true}) {
    SCOPED_TRACE(pdfA);
    const std::string path = dir.File(pdfA ? "archive.pdf" : "plain.pdf");
    imaging::PageWriterOptions options;
    options.pdfA = pdfA;
    auto writer = Open("pdf", path, options);
    PageInfo info = Info();
    info.title = "Rechnung März (2027)";  // not ASCII, with parentheses
    ASSERT_TRUE(writer->AddPage(MakePage(200, 100, 24, 100, 100), info));
    ASSERT_TRUE(writer->AddPage(MakePage(200, 100, 1, 100, 100), info));
    ASSERT_TRUE(writer->Finish());
    EXPECT_EQ(RunCommand({"qpdf", "--check", path}).status, 0);
    const std::string text = RunCommand({"pdfinfo", "-isodates", path}).out;
    for (const char* line : {"Title:           Rechnung März (2027)", "Creator:         trx9-scan test",
                             "Producer:        TRX9 imaging", "CreationDate:    2027-01-15T09:30:00+01:30",
                             "ModDate:         2027-01-15T09:30:00+01:30", "Metadata Stream: yes"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find(pdfA ? "PDF version:     1.7" : "PDF version:     1.4"), std::string::npos) << text;

    const std::string xmp = RunCommand({"pdfinfo", "-meta", path}).out;
    for (const char* item :
         {"<rdf:li xml:lang=\"x-default\">Rechnung März (2027)</rdf:li>",
          "<xmp:CreateDate>2027-01-15T09:30:00+01:30</xmp:CreateDate>",
          "<xmp:CreatorTool>trx9-scan test</xmp:CreatorTool>", "<pdf:Producer>TRX9 imaging</pdf:Producer>"})
      EXPECT_NE(xmp.find(item), std::string::npos) << item << "\n" << xmp;
    EXPECT_EQ(xmp.find("<pdfaid:part>2</pdfaid:part>") != std::string::npos, pdfA) << xmp;
    EXPECT_EQ(xmp.find("<pdfaid:conformance>B</pdfaid:conformance>") != std::string::npos, pdfA);

    const std::string json = RunCommand({"qpdf", "--json", "--json-key=qpdf", path}).out;
    EXPECT_EQ(json.find("\"/S\": \"/GTS_PDFA1\"") != std::string::npos, pdfA);
    EXPECT_EQ(std::regex_search(json, std::regex(R"("/DestOutputProfile": "\d+ 0 R")")), pdfA);
    EXPECT_EQ(json.find("\"/N\": 3") != std::string::npos, pdfA);
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("/ID": \[\s*"b:[0-9a-f]{32}",\s*"b:[0-9a-f]{32}")")))
        << json.substr(0, 2000);
    EXPECT_EQ(json.find("/SMask"), std::string::npos);  // no transparency
  }
  // Without a title of its own the document takes its file's name.
  auto untitled = Open("pdf", dir.File("Invoice 2027-01.pdf"));
  ASSERT_TRUE(untitled->AddPage(MakePage(16, 16, 8, 72, 72), PageInfo{}));
  ASSERT_TRUE(untitled->Finish());
  const std::string text = RunCommand({"pdfinfo", dir.File("Invoice 2027-01.pdf")}).out;
  EXPECT_NE(text.find("Title:           Invoice 2027-01\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("CreationDate:"), std::string::npos);  // no date given, none made up
}

// Recognised words become invisible text over the image: a font pdffonts lists, text that
// pdftotext finds in reading order near where the words were.
TEST(PdfWriting, AnInvisibleTextLayerOfTheRecognisedWords) {
  TempDir dir;
  const std::string path = dir.File("searchable.pdf");
  auto writer = Open("pdf", path);
  PageInfo info = Info();
  // A 200 dpi page: the words' boxes in its pixels.
  info.words = {{"Invoice", 200, 200, 400, 60},
                {"No.", 620, 200, 150, 60},
                {"4711", 790, 200, 230, 60},
                {"Total", 200, 300, 300, 60},
                {"café", 520, 300, 240, 60}};
  ASSERT_TRUE(writer->AddPage(MakePage(1654, 2339, 8, 200, 200), info));
  ASSERT_TRUE(writer->AddPage(MakePage(1654, 2339, 1, 200, 200), Info()));  // a page without words
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(RunCommand({"qpdf", "--check", path}).status, 0);
  EXPECT_NE(RunCommand({"pdffonts", path}).out.find("Helvetica"), std::string::npos);
  const auto text = RunCommand({"pdftotext", "-f", "1", "-l", "1", path, "-"});
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(Invoice No\. 4711\s+Total café)"))) << text.out;
  const std::string boxes = RunCommand({"pdftotext", "-bbox", "-f", "1", "-l", "1", path, "-"}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      boxes, m, std::regex(R"re(xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="[\d.]+">4711)re")))
      << boxes;
  EXPECT_NEAR(std::stod(m[1]), 790 * 72.0 / 200, 1);   // the left edge where the word is
  EXPECT_NEAR(std::stod(m[3]), 1020 * 72.0 / 200, 1);  // and stretched to its width
  EXPECT_NEAR(std::stod(m[2]), 200 * 72.0 / 200, 10);
  EXPECT_EQ(RunCommand({"pdftotext", "-f", "2", "-l", "2", path, "-"}).out.find_first_not_of("\n\f "),
            std::string::npos);
}

// Each compression the user can choose, for each kind of page: tiffinfo names it with its
// predictor, strips of about 64 KB, the tags; the lossless ones come back pixel for pixel
// through tifftopnm.
TEST(TiffWriting, ChosenCompressionsTagsAndLosslessRoundTrips) {
  TempDir dir;
  const struct {
    int bpp;
    Compression compression;
    const char* scheme;
    bool predictor;
  } cases[] = {
      {1, Compression::None, "None", false},
      {1, Compression::Group4, "CCITT Group 4", false},
      {1, Compression::Deflate, "AdobeDeflate", false},
      {1, Compression::Auto, "CCITT Group 4", false},
      {8, Compression::None, "None", false},
      {8, Compression::Deflate, "AdobeDeflate", true},
      {8, Compression::Lzw, "LZW", true},
      {8, Compression::Jpeg, "JPEG", false},
      {8, Compression::Auto, "AdobeDeflate", true},
      {16, Compression::Deflate, "AdobeDeflate", true},
      {16, Compression::Lzw, "LZW", true},
      {24, Compression::Deflate, "AdobeDeflate", true},
      {24, Compression::Lzw, "LZW", true},
      {24, Compression::Jpeg, "JPEG", false},
      {48, Compression::Deflate, "AdobeDeflate", true},
  };
  for (const auto& c : cases) {
    const std::string name =
        std::to_string(c.bpp) + "-" + std::string(imaging::CompressionName(c.compression));
    SCOPED_TRACE(name);
    const PageBitmap page = MakePage(1203, 161, c.bpp, 300, 300);
    const std::string path = dir.File(name + ".tif");
    auto writer = Open("tiff", path);
    ASSERT_TRUE(writer->AddPage(page, Info(c.compression)));
    ASSERT_TRUE(writer->Finish());
    const std::string info = Tiffinfo(path);
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << info;
    EXPECT_EQ(info.find("Predictor: horizontal differencing") != std::string::npos, c.predictor) << info;
    for (const char* tag : {"Software: trx9-scan test", "DateTime: 2027:01:15 09:30:00", "Page Number: 0-1",
                            "Subfile Type: multi-page document", "DocumentName: Quarterly report"})
      EXPECT_NE(info.find(tag), std::string::npos) << tag << "\n" << info;
    std::smatch rows;
    ASSERT_TRUE(std::regex_search(info, rows, std::regex(R"(Rows/Strip: (\d+))"))) << info;
    const double stripBytes = std::stod(rows[1]) * page.PixelBytesPerLine();
    EXPECT_LE(stripBytes, 66000);
    EXPECT_GE(stripBytes, std::min(30000.0, double(page.PixelBytesPerLine()) * page.Height()));

    const auto pnm =
        RunCommand({"sh", "-c", "tifftopnm -byrow '" + path + "' 2>/dev/null > '" + path + ".pnm'"});
    ASSERT_EQ(pnm.status, 0) << pnm.out;
    const std::string back = ReadBytes(path + ".pnm");
    ASSERT_TRUE(imaging::WritePnm(path + ".ours.pnm", page));
    const std::string ours = ReadBytes(path + ".ours.pnm");
    const int fields = c.bpp == 1 ? 3 : 4;
    if (c.compression == Compression::Jpeg) {
      const std::string a = PnmBody(back, fields), b = PnmBody(ours, fields);
      ASSERT_EQ(a.size(), b.size());
      double total = 0;
      for (size_t i = 0; i < a.size(); ++i) total += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
      EXPECT_LT(total / double(a.size()), 3.0);
    } else {
      EXPECT_TRUE(PnmBody(back, fields) == PnmBody(ours, fields)) << "pixels differ";
    }
  }
  // A compression that does not fit the page is refused, not changed.
  auto writer = Open("tiff", dir.File("refused.tif"));
  EXPECT_EQ(writer->AddPage(MakePage(64, 64, 8), Info(Compression::Group4)).reason,
            "Group 4 is for line art only");
  EXPECT_FALSE(writer->AddPage(MakePage(64, 64, 1), Info(Compression::Jpeg)));
  EXPECT_FALSE(writer->AddPage(MakePage(64, 64, 16), Info(Compression::Jpeg)));
}

TEST(TiffWriting, EveryPageOfAMultiPageFileKnowsTheTotal) {
  TempDir dir;
  const std::string path = dir.File("book.tif");
  auto writer = Open("tiff", path);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(writer->AddPage(MakePage(100 + n, 50, n % 2 ? 8 : 1), Info()));
  ASSERT_TRUE(writer->Finish());
  const std::string info = Tiffinfo(path);
  for (int n = 0; n < 4; ++n)
    EXPECT_NE(info.find("Page Number: " + std::to_string(n) + "-4"), std::string::npos) << n << "\n" << info;
  const std::regex page("Subfile Type: multi-page document");
  EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), page), std::sregex_iterator()), 4);
}

// A grey 300 dpi text page as Deflate is well under half its raw size; for a dithered page the
// automatic choice is smaller than raw (Group 4 is not).
TEST(TiffWriting, WhatEachCompressionCosts) {
  TempDir dir;
  auto sizeOf = [&](const PageBitmap& page, Compression c, PageInfo info = Info()) {
    const std::string path = dir.File("cost.tif");
    info.compression = c;
    auto writer = Open("tiff", path);
    EXPECT_TRUE(writer->AddPage(page, info));
    EXPECT_TRUE(writer->Finish());
    return double(std::filesystem::file_size(path));
  };
  const PageBitmap text = TextLikePage(2480, 3508);  // A4 at 300 dpi
  const double raw = sizeOf(text, Compression::None);
  const double deflate = sizeOf(text, Compression::Deflate), lzw = sizeOf(text, Compression::Lzw);
  const double jpeg = sizeOf(text, Compression::Jpeg);
  std::printf(
      "grey text A4 300 dpi: none %.0f, deflate %.0f (%.1f %%), lzw %.0f (%.1f %%), jpeg %.0f (%.1f %%)\n",
      raw, deflate, 100 * deflate / raw, lzw, 100 * lzw / raw, jpeg, 100 * jpeg / raw);
  EXPECT_LT(deflate, 0.4 * raw);

  const PageBitmap halftone = HalftonePage(2480, 3508);
  const double bits = sizeOf(halftone, Compression::None), g4 = sizeOf(halftone, Compression::Group4);
  const double zip = sizeOf(halftone, Compression::Deflate), lzw1 = sizeOf(halftone, Compression::Lzw);
  PageInfo dithered = Info();
  dithered.halftone = true;
  const double automatic = sizeOf(halftone, Compression::Auto, dithered);
  std::printf(
      "halftone A4 300 dpi: none %.0f, g4 %.0f (%.1f %%), deflate %.0f (%.1f %%), lzw %.0f (%.1f %%)\n", bits,
      g4, 100 * g4 / bits, zip, 100 * zip / bits, lzw1, 100 * lzw1 / bits);
  EXPECT_LT(automatic, bits);
  EXPECT_LE(automatic, std::min({g4, zip, lzw1}) * 1.001);
}

// JPEG pages carry their resolution and an EXIF date; PNG pages their resolution, time and
// software, and every kind of page comes back exact through pngtopnm.
TEST(PageFileDates, JpegExifAndPngChunks) {
  TempDir dir;
  auto jpeg = Open("jpeg", dir.File("page.jpg"));
  ASSERT_TRUE(jpeg->AddPage(MakePage(320, 200, 24, 200, 200), Info()));
  ASSERT_TRUE(jpeg->Finish());
  const auto exif = RunCommand({"exiftool", "-s", "-JFIF:XResolution", "-ResolutionUnit", "-IFD0:ModifyDate",
                                "-IFD0:Software", dir.File("page.jpg")});
  for (const char* line :
       {"XResolution                     : 200", "ModifyDate                      : 2027:01:15 09:30:00",
        "Software                        : trx9-scan test", "ResolutionUnit                  : inches"})
    EXPECT_NE(exif.out.find(line), std::string::npos) << line << "\n" << exif.out;
  ASSERT_EQ(RunCommand({"djpeg", "-outfile", dir.File("page.ppm"), dir.File("page.jpg")}).status, 0);

  for (int bpp : {1, 8, 16, 24, 48}) {
    SCOPED_TRACE(bpp);
    const PageBitmap page = MakePage(203, 61, bpp, 300, 150);
    const std::string path = dir.File("p" + std::to_string(bpp) + ".png");
    auto png = Open("png", path);
    ASSERT_TRUE(png->AddPage(page, Info()));
    ASSERT_TRUE(png->Finish());
    const auto back = RunCommand({"sh", "-c", "pngtopnm '" + path + "' > '" + path + ".pnm'"});
    ASSERT_EQ(back.status, 0) << back.out;
    ASSERT_TRUE(imaging::WritePnm(path + ".ours.pnm", page));
    const int fields = bpp == 1 ? 3 : 4;
    EXPECT_TRUE(PnmBody(ReadBytes(path + ".pnm"), fields) == PnmBody(ReadBytes(path + ".ours.pnm"), fields));
    if (bpp == 8) {
      const auto tags = RunCommand({"exiftool", "-s", "-PixelsPerUnitX", "-PixelsPerUnitY", "-ModifyDate",
                                    "-Software", "-Title", path});
      for (const char* line :
           {"PixelsPerUnitX                  : 11811", "PixelsPerUnitY                  : 5906",
            "ModifyDate                      : 2027:01:15 08:00:00",
            "Software                        : trx9-scan test",
            "Title                           : Quarterly report"})
        EXPECT_NE(tags.out.find(line), std::string::npos) << line << "\n" << tags.out;
    }
  }
}

// Deflate, the lossless choice, brings every kind of page back exact through pdfimages and
// pngtopnm; a
// dithered page takes it by itself, since Group 4 makes dither larger than raw.
TEST(PdfWriting, DeflatedPagesComeBackExactAndHalftoneTakesDeflate) {
  TempDir dir;
  const std::string path = dir.File("lossless.pdf");
  auto writer = Open("pdf", path);
  const PageBitmap pages[] = {MakePage(301, 77, 1, 150, 150), MakePage(301, 77, 8, 150, 150),
                              MakePage(301, 77, 24, 150, 150)};
  for (const PageBitmap& page : pages) ASSERT_TRUE(writer->AddPage(page, Info(Compression::Deflate)));
  const PageBitmap halftone = HalftonePage(1200, 900);
  PageInfo dithered = Info();
  dithered.halftone = true;
  ASSERT_TRUE(writer->AddPage(halftone, dithered));
  ASSERT_TRUE(writer->AddPage(halftone, Info()));  // text line art: Group 4
  EXPECT_FALSE(writer->AddPage(pages[1], Info(Compression::Group4)));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(RunCommand({"qpdf", "--check", path}).status, 0);
  const std::string list = RunCommand({"pdfimages", "-list", path}).out;
  std::vector<std::string> codings;
  const std::regex row(
      R"(\n\s*\d+\s+\d+\s+image\s+\d+\s+\d+\s+\w+\s+\d\s+\d+\s+(\w+)\s+\w+\s+\d+\s+\d+\s+\d+\s+\d+\s+(\S+))");
  std::vector<std::string> sizes;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), row); it != std::sregex_iterator(); ++it) {
    codings.push_back((*it)[1]);
    sizes.push_back((*it)[2]);
  }
  EXPECT_EQ(codings, (std::vector<std::string>{"image", "image", "image", "image", "ccitt"})) << list;
  std::printf("halftone page 1200 x 900 in PDF: raw 135000 bytes, deflate %s, g4 %s\n", sizes.at(3).c_str(),
              sizes.at(4).c_str());

  ASSERT_EQ(RunCommand({"pdfimages", "-png", "-f", "1", "-l", "4", path, dir.File("img")}).status, 0);
  for (int i = 0; i < 4; ++i) {
    const std::string png = dir.File("img-00" + std::to_string(i) + ".png");
    SCOPED_TRACE(png);
    ASSERT_EQ(RunCommand({"sh", "-c", "pngtopnm '" + png + "' > '" + png + ".pnm'"}).status, 0);
    const PageBitmap& page = i < 3 ? pages[i] : halftone;
    ASSERT_TRUE(imaging::WritePnm(dir.File("ours.pnm"), page));
    const int fields = page.IsLineArt() ? 3 : 4;
    EXPECT_TRUE(PnmBody(ReadBytes(png + ".pnm"), fields) == PnmBody(ReadBytes(dir.File("ours.pnm")), fields));
  }
}
