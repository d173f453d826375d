// SPDX-License-Identifier: MIT
// Throughput of the image filter steps on whole A4 pages at 600 and 300 dpi, block by block
// as the pipeline runs them, beside the same operation in libvips, ImageMagick, Pillow and
// NumPy and beside memcpy of the same bytes. Prints one table (Markdown).
//
// Ours: one thread, blocks of kBlockBytes of device lines, warm page buffers, the per-page
// reset before each page. Peers: their own in-memory representation and default threading;
// libvips from our buffer to a fresh memory image, ImageMagick on a constituted image,
// Pillow and NumPy timed inside the interpreter (filters_peers.py). Best of the runs.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "filters/filters.h"
#include "filters/halftone.h"
#include "filters/simd_level.h"

#ifdef TRX9_HAVE_VIPS
#include <vips/vips.h>
#endif
#ifdef TRX9_HAVE_MAGICK
#include <magick/MagickCore.h>
#endif

namespace {

using namespace trx9;
using namespace trx9::filters;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlockBytes = 512 * 1024;
int g_runs = 5;
int g_repeat = 1;  // sweeps over all cases for ours, memcpy and the Python peers

// Processor time of the process (default): every library on one thread, measured by the
// work it does, which a busy shared machine leaves alone. --wall: elapsed time, the peers
// with their own threads, for an idle machine.
bool g_cpuTime = true;

double Now() {
  if (g_cpuTime) {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double Best(const std::function<void()>& fn, int runs) {
  fn();  // warm
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double start = Now();
    fn();
    best = std::min(best, Now() - start);
  }
  return best;
}

// The benchmark page; filters_peers.py builds the same one.
void Pattern(uint8_t* p, uint32_t samples, uint32_t lines) {
  for (uint32_t y = 0; y < lines; ++y) {
    for (uint32_t x = 0; x < samples; ++x)
      p[size_t{y} * samples + x] = static_cast<uint8_t>((x * 7 + y * 13) ^ ((x * y) >> 5));
  }
}

struct Page {
  uint32_t width, lines;
  std::vector<uint8_t> bytes;
};

struct Format {
  uint8_t mode, bits;
};

// One step configured for a page; runs the page block by block through the stage body.
struct OurStep {
  FilterParam param{};
  uint32_t srcWidth = 0, destWidth = 0, destLines = 0;
  Format src{}, dest{};
  std::unique_ptr<uint64_t[]> records;
  size_t outBytes = 0;  // of the whole page
};

struct Case {
  std::string step, image;
  int dpi;
  const Page* in;      // input page
  size_t inBytes;      // bytes of input the step reads
  size_t outBytes;     // bytes it writes
  size_t readBytes;    // bytes it reads (nearest neighbour skips lines)
  bool mover = false;  // moves or converts data without computing on it
  std::function<double()> ours;
  std::string op;  // peers' operation name
  uint32_t pyWidth, pyHeight, pyBands, pyBits, pyD = 0;
  std::map<std::string, double> peers;  // MB/s of input
  double memcpyMBs = 0;
  // memcpy of as many bytes as the step reads and writes together (its working set), for a
  // step that writes more than it reads: MB/s of traffic.
  double sameSetMBs = 0;
};

std::vector<uint8_t> g_out, g_scratch, g_slot;

double RunOurs(OurStep& s, const Page& page) {
  const size_t inLine = size_t{s.srcWidth} * s.src.bits / 8;
  const uint32_t perBlock = std::max<uint32_t>(1, static_cast<uint32_t>(kBlockBytes / inLine));
  const size_t destLine = s.dest.bits == 1 ? (s.destWidth + 7) / 8 : size_t{s.destWidth} * s.dest.bits / 8;
  auto once = [&] {
    ResetFilterPage(s.param, page.lines);
    if (s.param.Mode1) s.param.Mode1->LineCounter = 0;
    uint32_t remaining = s.destLines;
    size_t out = 0;
    for (uint32_t y = 0; y < page.lines; y += perBlock) {
      const uint32_t n = std::min(perBlock, page.lines - y);
      FilterContext ctx{const_cast<uint8_t*>(page.bytes.data()) + y * inLine,
                        g_out.data() + out,
                        n,
                        static_cast<uint32_t>(2 * kBlockBytes + 2 * inLine),
                        s.srcWidth,
                        s.destWidth,
                        s.destLines,
                        remaining,
                        s.src.mode,
                        s.dest.mode,
                        s.src.bits,
                        s.dest.bits};
      uint32_t lines = 0, error = 0;
      if (!RunFilterSteps(ctx, s.param, &lines, &error)) {
        std::fprintf(stderr, "step failed with %u\n", error);
        std::exit(1);
      }
      out += lines * destLine;
      remaining -= lines;
    }
    s.outBytes = out;
  };
  return Best(once, g_runs);
}

double RunMemcpy(const Page& page, size_t bytes) {
  const size_t inLine = bytes / page.lines;
  const size_t perBlock = std::max<size_t>(1, kBlockBytes / inLine) * inLine;
  return Best(
      [&] {
        for (size_t at = 0; at < bytes; at += perBlock) {
          std::memcpy(g_out.data() + at, page.bytes.data() + at, std::min(perBlock, bytes - at));
        }
      },
      g_runs);
}

// memcpy of `bytes` from a buffer of its own into g_out, block by block as above: a copy whose
// working set (source and destination) is `2 * bytes`.
double RunMemcpyOf(size_t bytes) {
  static std::vector<uint8_t> source;
  if (source.size() < bytes) source.assign(bytes, 0x5A);
  return Best(
      [&] {
        for (size_t at = 0; at < bytes; at += kBlockBytes) {
          std::memcpy(g_out.data() + at, source.data() + at, std::min(kBlockBytes, bytes - at));
        }
      },
      g_runs);
}

// ---- peers ----------------------------------------------------------------------------------

#ifdef TRX9_HAVE_VIPS
VipsImage* VipsFrom(const Page& p, int width, int height, int bands, VipsBandFormat format) {
  return vips_image_new_from_memory(p.bytes.data(), p.bytes.size(), width, height, bands, format);
}

std::vector<uint8_t> g_vipsOut;

// Runs build(in) → out and writes out into a warm buffer of ours; the time of one run.
double VipsTime(const Page& p, int width, int height, int bands, VipsBandFormat format,
                const std::function<int(VipsImage*, VipsImage**)>& build) {
  bool failed = false;
  double t = Best(
      [&] {
        VipsImage* in = VipsFrom(p, width, height, bands, format);
        VipsImage* out = nullptr;
        if (build(in, &out) != 0) {
          failed = true;
        } else {
          const size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(out);
          if (g_vipsOut.size() < bytes) g_vipsOut.resize(bytes);
          VipsImage* target = vips_image_new_from_memory(
              g_vipsOut.data(), bytes, vips_image_get_width(out), vips_image_get_height(out),
              vips_image_get_bands(out), vips_image_get_format(out));
          if (target == nullptr || vips_image_write(out, target) != 0) failed = true;
          if (target != nullptr) g_object_unref(target);
          g_object_unref(out);
        }
        g_object_unref(in);
      },
      3);
  if (failed) {
    std::fprintf(stderr, "vips: %s\n", vips_error_buffer());
    vips_error_clear();
    return 0;
  }
  return t;
}
#endif

#ifdef TRX9_HAVE_MAGICK
ExceptionInfo* g_exception = nullptr;

Image* MagickFrom(const Page& p, size_t width, size_t height, const char* map, StorageType storage) {
  return ConstituteImage(width, height, map, storage, p.bytes.data(), g_exception);
}

// An operation that returns a new image.
double MagickTime(Image* image, const std::function<Image*(Image*)>& op) {
  if (image == nullptr) return 0;
  double t = Best([&] { DestroyImage(op(image)); }, 3);
  DestroyImage(image);
  return t;
}

// An operation that changes the image in place: each run on a fresh copy (not timed).
double MagickTimeInPlace(Image* image, const std::function<void(Image*)>& op) {
  if (image == nullptr) return 0;
  double best = 1e30;
  for (int i = 0; i < 4; ++i) {
    Image* copy = CloneImage(image, 0, 0, MagickTrue, g_exception);
    double start = Now();
    op(copy);
    double t = Now() - start;
    if (i > 0) best = std::min(best, t);
    DestroyImage(copy);
  }
  DestroyImage(image);
  return best;
}
#endif

void RunPython(std::vector<Case>& cases) {
  std::string json = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.op.empty()) continue;
    if (json.size() > 1) json += ",";
    char item[256];
    std::snprintf(item, sizeof item,
                  "{\"key\":%zu,\"op\":\"%s\",\"width\":%u,\"height\":%u,\"bands\":%u,\"bits\":%u,\"d\":%u}",
                  i, c.op.c_str(), c.pyWidth, c.pyHeight, c.pyBands, c.pyBits, c.pyD);
    json += item;
  }
  json += "]";
  std::string command = std::string(TRX9_PYTHON) + " " + TRX9_PEERS_SCRIPT + " '" + json + "' 5 " +
                        (g_cpuTime ? "cpu" : "wall") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char line[512];
  bool any = false;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    size_t key = 0;
    char library[32];
    double mbs = 0;
    if (std::sscanf(line, "%zu %31s %lf", &key, library, &mbs) == 3 && key < cases.size()) {
      cases[key].peers[library] = std::max(cases[key].peers[library], mbs);
      any = true;
    } else {
      std::fprintf(stderr, "python: %s", line);
    }
  }
  pclose(pipe);
  if (!any)
    std::printf("> note: Pillow/NumPy timings missing (%s with python3-pil and python3-numpy)\n\n",
                TRX9_PYTHON);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, peers = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true, g_runs = 2;
    if (std::strcmp(argv[i], "--smoke") == 0) quick = true, g_runs = 1, peers = false;
    if (std::strncmp(argv[i], "--runs=", 7) == 0) g_runs = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) g_repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--ours") == 0) peers = false;
    if (std::strcmp(argv[i], "--wall") == 0) g_cpuTime = false;
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    for (int l = 0; l < 3; ++l) {
      auto level = static_cast<simd::Level>(l);
      if (std::string(argv[i]) == std::string("--level=") + simd::Name(level)) simd::SetActive(level);
    }
  }
  // Every allocation from the heap, which keeps what is freed: the peers' page-sized images
  // then land in warm memory after the first run, as ours do (page faults are slow in VMs).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
#ifdef TRX9_HAVE_VIPS
  if (VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);
  if (g_cpuTime) vips_concurrency_set(1);
#endif
#ifdef TRX9_HAVE_MAGICK
  // Limits that keep a whole page in memory (Debian's policy would cache it on disk).
  setenv("MAGICK_CONFIGURE_PATH", TRX9_MAGICK_POLICY_DIR, 0);
  MagickCoreGenesis(argv[0], MagickFalse);
  g_exception = AcquireExceptionInfo();
  if (g_cpuTime) SetMagickResourceLimit(ThreadResource, 1);
#endif

  struct Size {
    int dpi;
    uint32_t width, lines;
  };
  std::vector<Size> sizes = {{600, 4960, 7016}, {300, 2480, 3508}};
  if (quick) sizes = {{300, 2480, 3508}};

  std::vector<Case> cases;
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<std::unique_ptr<OurStep>> steps;
  g_out.resize(size_t{4960} * 7016 * 6 + (1 << 20));

  auto page = [&](uint32_t width, uint32_t lines, uint32_t bytesPerPixel) {
    auto p = std::make_unique<Page>();
    p->width = width, p->lines = lines;
    p->bytes.resize(size_t{width} * lines * bytesPerPixel);
    Pattern(p->bytes.data(), width * bytesPerPixel, lines);
    pages.push_back(std::move(p));
    return pages.back().get();
  };
  auto record = [&](OurStep& s, size_t bytes) {
    s.records = std::make_unique<uint64_t[]>(bytes / 8 + 2);
    return static_cast<void*>(s.records.get());
  };

  for (const Size& size : sizes) {
    const uint32_t w = size.width, h = size.lines;
    const Page* grey = page(w, h, 1);
    const Page* colour = page(w, h, 3);
    const Page* colour48 = page(w, h, 6);
    const Page* grey16 = page(w, h, 2);
    const uint8_t d = static_cast<uint8_t>(12 * size.dpi / 600);
    const uint32_t halfInch = static_cast<uint32_t>(size.dpi / 2);

    auto add = [&](std::string stepName, std::string image, const Page* in, size_t inBytes, Format src,
                   Format dest, uint32_t destWidth, uint32_t destLines,
                   std::function<void(OurStep&)> configure, std::string op, uint32_t bands, uint32_t bits,
                   size_t outBytes) {
      auto s = std::make_unique<OurStep>();
      s->srcWidth = w, s->src = src, s->dest = dest, s->destWidth = destWidth, s->destLines = destLines;
      s->param.Scratch = g_scratch.data();
      configure(*s);
      OurStep* raw = s.get();
      steps.push_back(std::move(s));
      Case c;
      c.step = stepName, c.image = image, c.dpi = size.dpi, c.in = in, c.inBytes = inBytes,
      c.outBytes = outBytes;
      c.readBytes = op == "nearest" ? inBytes / 2 : inBytes;
      c.mover = stepName.rfind("cut", 0) == 0 || op == "pack" || op == "linediff" || op == "rgb48to24" ||
                op == "grey8to16" || op == "grey16to8";
      c.ours = [raw, in] { return RunOurs(*raw, *in); };
      c.op = op, c.pyWidth = w, c.pyHeight = h, c.pyBands = bands, c.pyBits = bits, c.pyD = d;
      cases.push_back(std::move(c));
    };
    const Format g8{2, 8}, g16{2, 16}, c24{4, 24}, c48{4, 48}, art{0, 1}, ht{1, 1};
    const size_t px = size_t{w} * h;
    auto only = [](uint8_t step) {
      return [step](OurStep& s) { s.param.StepMask = s.param.LastStep = step; };
    };

    add("pack line-planar -> RGB", "colour", colour, 3 * px, c24, c24, w, h, only(kStepPack), "pack", 3, 8,
        3 * px);
    add(
        "line difference", "colour", colour, 3 * px, c24, c24, w, h - 2 * d,
        [&, d](OurStep& s) {
          s.param.StepMask = s.param.LastStep = kStepLineDiff;
          s.param.LineDiffAmount = d;
          size_t bytes = LineDiffBufferSize(w, d);
          s.param.LineDiff = InitLineDiff(record(s, bytes), bytes, w, d);
        },
        "linediff", 3, 8, 3 * (px - 2 * d * w));
    for (auto [image, in, fmt, bpp] :
         {std::tuple{"grey", grey, g8, 1u}, std::tuple{"colour", colour, c24, 3u}}) {
      add(
          "cut (crop 8 + 8 px)", image, in, bpp * px, fmt, fmt, w - 16, h,
          [&, fmt](OurStep& s) {
            s.param.StepMask = s.param.LastStep = kStepCut;
            s.param.CutLeft = s.param.CutRight = 8;
            s.param.Cut = InitCut(record(s, 64), 64, 0, 0);
          },
          "cut", bpp, 8, bpp * (px - 16 * h));
    }
    add(
        "cut with delay ring (1/2 inch)", "colour", colour, 3 * px, c24, c24, w, h - halfInch,
        [&](OurStep& s) {
          s.param.StepMask = s.param.LastStep = kStepCut;
          s.param.CutLines = halfInch;
          size_t ring = 3 * size_t{w} * halfInch, bytes = CutBufferSize(w, 24, halfInch);
          s.param.Cut = InitCut(record(s, bytes), bytes, halfInch, static_cast<uint32_t>(ring));
        },
        "", 3, 8, 3 * (px - size_t{w} * halfInch));
    {
      // Half an inch is more lines than a block: every line goes through the ring, so the
      // step reads and writes each byte twice (input and ring, ring and output).
      Case& c = cases.back();
      c.readBytes = c.outBytes = c.inBytes + c.outBytes;
    }
    for (bool nearest : {false, true}) {
      for (auto [image, in, fmt, bpp] :
           {std::tuple{"grey", grey, g8, 1u}, std::tuple{"colour", colour, c24, 3u}}) {
        add(
            nearest ? "nearest resize 1/2" : "area resize 1/2", image, in, bpp * px, fmt, fmt, w / 2, h / 2,
            [&, nearest](OurStep& s) {
              s.param.StepMask = s.param.LastStep = kStepResize;
              s.param.NearestNeighbour = nearest;
            },
            nearest ? "nearest" : "area", bpp, 8, bpp * px / 4);
      }
    }
    auto transform = [&](Format from, Format to, bool diffusion) {
      return [&, from, to, diffusion](OurStep& s) {
        s.param.StepMask = s.param.LastStep = kStepTransform;
        s.param.Threshold = 127;
        if (to.mode == 1) {
          size_t bytes = Mode1BufferSize(w);
          s.param.Mode1 = InitMode1(record(s, bytes), bytes, w, 0, diffusion);
        }
      };
    };
    add("RGB -> grey", "colour", colour, 3 * px, c24, g8, w, h, transform(c24, g8, false), "grey", 3, 8, px);
    add("RGB48 -> RGB24", "colour 48", colour48, 6 * px, c48, c24, w, h, transform(c48, c24, false),
        "rgb48to24", 3, 16, 3 * px);
    add("grey 8 -> 16", "grey", grey, px, g8, g16, w, h, transform(g8, g16, false), "grey8to16", 1, 8,
        2 * px);
    add("grey 16 -> 8", "grey 16", grey16, 2 * px, g16, g8, w, h, transform(g16, g8, false), "grey16to8", 1,
        16, px);
    add("threshold", "grey", grey, px, g8, art, w, h, transform(g8, art, false), "threshold", 1, 8, px / 8);
    add("ordered dither 8x8", "grey", grey, px, g8, ht, w, h, transform(g8, ht, false), "dither", 1, 8,
        px / 8);
    add("RGB -> halftone (diffusion)", "colour", colour, 3 * px, c24, ht, w, h, transform(c24, ht, true), "",
        3, 8, px / 8);
    // The diffusion on its own, on the grey page the peers get.
    {
      Case c;
      c.step = "Floyd-Steinberg (error diffusion)", c.image = "grey", c.dpi = size.dpi, c.in = grey;
      c.inBytes = c.readBytes = px, c.outBytes = px / 8;
      auto rows = std::make_shared<std::vector<uint64_t>>(Mode1BufferSize(w) / 8 + 2);
      c.ours = [rows, grey, w, h] {
        Mode1Param* m = InitMode1(rows->data(), rows->size() * 8, w, 0, true);
        const uint32_t perBlock = static_cast<uint32_t>(kBlockBytes / w);
        return Best(
            [&] {
              m->LineCounter = 0;
              for (uint32_t y = 0; y < h; y += perBlock) {
                uint32_t n = std::min(perBlock, h - y);
                filters::DiffuseGrey(grey->bytes.data() + size_t{y} * w, w,
                                     g_out.data() + size_t{y} * ((w + 7) / 8), w, n, *m);
              }
            },
            g_runs);
      };
      c.op = "fs", c.pyWidth = w, c.pyHeight = h, c.pyBands = 1, c.pyBits = 8;
      cases.push_back(std::move(c));
    }
  }
  g_scratch.resize(4 * kBlockBytes + (1 << 20));
  for (auto& s : steps) s->param.Scratch = g_scratch.data();

  if (!only.empty()) {
    std::erase_if(cases, [&](const Case& c) { return c.step.find(only) == std::string::npos; });
  }
  // Ours and memcpy, in sweeps spread over time (a busy machine has busy moments).
  for (int sweep = 0; sweep < g_repeat; ++sweep) {
    for (Case& c : cases) {
      std::fprintf(stderr, "%s, %d dpi, %s\n", c.step.c_str(), c.dpi, c.image.c_str());
      c.peers["ours"] = std::max(c.peers["ours"], c.inBytes / c.ours() / 1e6);
      c.memcpyMBs = std::max(c.memcpyMBs, c.inBytes / RunMemcpy(*c.in, c.inBytes) / 1e6);
      if (c.outBytes > c.readBytes) {
        const size_t half = (c.readBytes + c.outBytes) / 2;
        c.sameSetMBs = std::max(c.sameSetMBs, 2 * half / RunMemcpyOf(half) / 1e6);
      }
    }
  }

  // libvips and ImageMagick.
  for (Case& c : cases) {
    if (!peers) break;
    std::fprintf(stderr, "peers: %s, %d dpi, %s\n", c.step.c_str(), c.dpi, c.image.c_str());
    [[maybe_unused]] const int w = static_cast<int>(c.pyWidth), h = static_cast<int>(c.pyHeight);
    [[maybe_unused]] const double mb = c.inBytes / 1e6;
#ifdef TRX9_HAVE_VIPS
    {
      const int bands = static_cast<int>(c.pyBands);
      const VipsBandFormat fmt = c.pyBits == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
      std::function<int(VipsImage*, VipsImage**)> build;
      int vw = w, vh = h, vb = bands;
      const int d = static_cast<int>(c.pyD);
      if (c.op == "pack") {
        vw = 3 * w, vb = 1;
        build = [w, h](VipsImage* in, VipsImage** out) {
          VipsImage* planes[3];
          for (int ch = 0; ch < 3; ++ch) {
            if (vips_extract_area(in, &planes[ch], ch * w, 0, w, h, nullptr)) return -1;
          }
          int res = vips_bandjoin(planes, out, 3, nullptr);
          for (VipsImage* plane : planes) g_object_unref(plane);
          return res;
        };
      } else if (c.op == "linediff") {
        build = [w, h, d](VipsImage* in, VipsImage** out) {
          VipsImage* parts[3];
          for (int ch = 0; ch < 3; ++ch) {
            VipsImage* area;
            if (vips_extract_area(in, &area, 0, ch * d, w, h - 2 * d, nullptr)) return -1;
            if (vips_extract_band(area, &parts[ch], ch, nullptr)) return -1;
            g_object_unref(area);
          }
          int res = vips_bandjoin(parts, out, 3, nullptr);
          for (VipsImage* part : parts) g_object_unref(part);
          return res;
        };
      } else if (c.op == "cut") {
        build = [w, h](VipsImage* in, VipsImage** out) {
          return vips_extract_area(in, out, 8, 0, w - 16, h, nullptr);
        };
      } else if (c.op == "area") {
        build = [](VipsImage* in, VipsImage** out) { return vips_shrink(in, out, 2.0, 2.0, nullptr); };
      } else if (c.op == "nearest") {
        build = [](VipsImage* in, VipsImage** out) { return vips_subsample(in, out, 2, 2, nullptr); };
      } else if (c.op == "grey") {
        build = [](VipsImage* in, VipsImage** out) {
          VipsImage* m = vips_image_new_matrixv(3, 1, 54 / 256.0, 183 / 256.0, 19 / 256.0);
          VipsImage* f;
          int res = vips_recomb(in, &f, m, nullptr);
          g_object_unref(m);
          if (res) return res;
          res = vips_cast(f, out, VIPS_FORMAT_UCHAR, nullptr);
          g_object_unref(f);
          return res;
        };
      } else if (c.op == "rgb48to24" || c.op == "grey16to8") {
        build = [](VipsImage* in, VipsImage** out) {
          return vips_cast(in, out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
        };
      } else if (c.op == "grey8to16") {
        build = [](VipsImage* in, VipsImage** out) {
          return vips_cast(in, out, VIPS_FORMAT_USHORT, "shift", TRUE, nullptr);
        };
      } else if (c.op == "threshold") {
        build = [](VipsImage* in, VipsImage** out) { return vips_moreeq_const1(in, out, 127.0, nullptr); };
      }
      if (build) {
        double t = VipsTime(*c.in, vw, vh, vb, fmt, build);
        if (t > 0) c.peers["libvips"] = mb / t;
      }
    }
#endif
#ifdef TRX9_HAVE_MAGICK
    {
      const bool colour = c.pyBands == 3;
      const char* map = colour ? "RGB" : "I";
      const StorageType storage = c.pyBits == 16 ? ShortPixel : CharPixel;
      double t = 0;
      auto image = [&] { return MagickFrom(*c.in, c.pyWidth, c.pyHeight, map, storage); };
      if (c.op == "cut") {
        t = MagickTime(image(), [&](Image* i) {
          RectangleInfo r{c.pyWidth - 16, c.pyHeight, 8, 0};
          return CropImage(i, &r, g_exception);
        });
      } else if (c.op == "area") {
        t = MagickTime(image(),
                       [&](Image* i) { return ScaleImage(i, c.pyWidth / 2, c.pyHeight / 2, g_exception); });
      } else if (c.op == "nearest") {
        t = MagickTime(image(),
                       [&](Image* i) { return SampleImage(i, c.pyWidth / 2, c.pyHeight / 2, g_exception); });
      } else if (c.op == "grey") {
        t = MagickTimeInPlace(image(), [](Image* i) { TransformImageColorspace(i, GRAYColorspace); });
      } else if (c.op == "rgb48to24" || c.op == "grey16to8") {
        t = MagickTimeInPlace(image(), [](Image* i) { SetImageDepth(i, 8); });
      } else if (c.op == "threshold") {
        t = MagickTimeInPlace(image(), [](Image* i) { BilevelImage(i, 127.0 * 257); });
      } else if (c.op == "dither") {
        t = MagickTimeInPlace(image(), [](Image* i) { OrderedPosterizeImage(i, "o8x8", g_exception); });
      } else if (c.op == "fs") {
        t = MagickTimeInPlace(image(), [](Image* i) {
          QuantizeInfo q;
          GetQuantizeInfo(&q);
          q.number_colors = 2;
          q.colorspace = GRAYColorspace;
          q.dither = MagickTrue;
          q.dither_method = FloydSteinbergDitherMethod;
          QuantizeImage(&q, i);
        });
      }
      if (t > 0) c.peers["ImageMagick"] = mb / t;
    }
#endif
  }

  std::printf(
      "## Filter steps, MB/s of input (A4 page, blocks of %zu KiB, %s, best of %d runs × %d sweeps, %s)\n\n",
      kBlockBytes / 1024, simd::Name(simd::Active()), g_runs, g_repeat,
      g_cpuTime ? "per processor-second, every library on one thread" : "elapsed time, peers threaded");
#ifndef TRX9_HAVE_VIPS
  std::printf("> note: libvips missing at build time (libvips-dev): its column is empty\n\n");
#endif
#ifndef TRX9_HAVE_MAGICK
  std::printf("> note: ImageMagick missing at build time (libmagickcore-dev): its column is empty\n\n");
#endif
  for (int sweep = 0; peers && sweep < g_repeat; ++sweep) RunPython(cases);

  std::printf(
      "| step | dpi | image | ours | libvips | ImageMagick | Pillow | NumPy | ours / fastest peer | memcpy | "
      "ours, %% of memcpy traffic | goal | met |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Case& c : cases) {
    auto cell = [&](const char* name) {
      auto it = c.peers.find(name);
      char text[32] = "–";
      if (it != c.peers.end()) std::snprintf(text, sizeof text, "%.0f", it->second);
      return std::string(text);
    };
    double fastest = 0;
    for (const auto& [name, mbs] : c.peers) {
      if (name != "ours") fastest = std::max(fastest, mbs);
    }
    const double ours = c.peers.at("ours");
    char ratio[32] = "–";
    if (fastest > 0) std::snprintf(ratio, sizeof ratio, "%.2f", ours / fastest);
    // Bytes read and written per second, against memcpy's (it reads and writes the input).
    const double moved = static_cast<double>(c.readBytes + c.outBytes) / c.inBytes;
    const double traffic = ours * moved / (2 * c.memcpyMBs) * 100;
    // The input rate at which the step moves its bytes as fast as memcpy moves its own.
    const double memcpyRate = 2 * c.memcpyMBs / moved;
    // Twice the fastest peer, or 70 % of memcpy where that is beyond the memory; a plain data
    // mover (pack, line difference, cut, the bit-depth conversions) has the memory's goal
    // only, half of memcpy's traffic, whatever a peer that copies from the cache reaches.
    double goal = fastest > 0 ? std::min(2 * fastest, 0.7 * memcpyRate) : 0;
    if (c.mover) goal = 0.5 * memcpyRate;
    char goalText[32] = "–";
    if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.0f", goal);
    std::printf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %.0f | %.0f | %s | %s |\n", c.step.c_str(),
                c.dpi, c.image.c_str(), cell("ours").c_str(), cell("libvips").c_str(),
                cell("ImageMagick").c_str(), cell("pillow").c_str(), cell("numpy").c_str(), ratio,
                c.memcpyMBs, traffic, goalText,
                goal <= 0      ? "–"
                : ours >= goal ? "yes"
                               : "no");
  }
  // The goal compares with memcpy of the input, whose working set is smaller than the step's
  // when the step widens: where the one fits a cache and the other does not, the figures come
  // from different memories. The same comparison at the step's own working set:
  bool header = false;
  for (const Case& c : cases) {
    if (c.sameSetMBs <= 0) continue;
    if (!header)
      std::printf("\nSteps that write more than they read, against memcpy of their working set:\n\n");
    header = true;
    const double traffic = c.peers.at("ours") * double(c.readBytes + c.outBytes) / c.inBytes;
    std::printf(
        "- %s, %d dpi %s: working set %.1f MB (memcpy of the input: %.1f MB); a memcpy as big moves "
        "%.0f MB/s, ours %.0f MB/s of traffic, %.0f %% of it\n",
        c.step.c_str(), c.dpi, c.image.c_str(), double(c.readBytes + c.outBytes) / 1e6,
        2.0 * double(c.inBytes) / 1e6, c.sameSetMBs, traffic, traffic / c.sameSetMBs * 100);
  }
#ifdef TRX9_HAVE_MAGICK
  DestroyExceptionInfo(g_exception);
  MagickCoreTerminus();
#endif
#ifdef TRX9_HAVE_VIPS
  vips_shutdown();
#endif
  return 0;
}
