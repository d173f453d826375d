// SPDX-License-Identifier: MIT
// The built-in document. Everything is a rectangle in paper units, filled with a colour or a
// ramp, so any resolution renders it by area coverage.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "paper.h"

namespace trx9::sim {
namespace {

constexpr double kInch = kPaperUnitsPerInch;
constexpr Rgb kPaper{246, 244, 238};
constexpr Rgb kInk{24, 24, 30};

enum class Fill { kSolid, kGreyRamp, kHueRamp };

struct Rect {
  double x0, y0, x1, y1;
  Fill fill = Fill::kSolid;
  Rgb colour = kInk;
};

// 5 × 7 glyphs, one row a string, '#' inked.
const std::array<const char*, 7>* Glyph(char c) {
  static const std::array<const char*, 7> kDigits[10] = {
      {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "},
      {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "},
      {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"},
      {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "},
      {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "},
      {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "},
      {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "},
      {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "},
      {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "},
      {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "},
  };
  static const std::array<const char*, 7> kF = {"#####", "#    ", "#    ", "#### ",
                                                "#    ", "#    ", "#    "};
  static const std::array<const char*, 7> kR = {"#### ", "#   #", "#   #", "#### ",
                                                "# #  ", "#  # ", "#   #"};
  if (c >= '0' && c <= '9') return &kDigits[c - '0'];
  if (c == 'F') return &kF;
  if (c == 'R') return &kR;
  return nullptr;
}

// A small deterministic generator, so every sheet's text differs but never changes.
struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * (Next() % 10000) / 10000.0; }
};

class TestPage final : public PaperSide {
 public:
  TestPage(uint32_t sheet, Side side, PaperSize size) : size_(size) {
    if (side == Side::kFront)
      LayOutFront(sheet);
    else
      LayOutRear(sheet);
    bands_.resize(static_cast<size_t>(std::ceil(size_.length / kBand)) + 1);
    for (uint32_t k = 0; k < rects_.size(); ++k)
      for (size_t b = Band(rects_[k].y0); b <= Band(rects_[k].y1); ++b) bands_[b].push_back(k);
  }

  void Row(double y, double yStep, double x0, double xStep, size_t n, Rgb* out) const override {
    // The rectangles never overlap, so a pixel is the paper plus each one's share of it. A row
    // depends on x0, xStep, n and, for each rectangle it meets (in their order), on its vertical
    // share only: rows with the same shares are the same row, and most rows repeat the one before.
    RowCache& cache = RowCache::ForThread();
    const double top = y - yStep / 2, bottom = y + yStep / 2;
    std::vector<Share>& shares = cache.shares;
    shares.clear();
    const size_t b0 = Band(top), b1 = Band(bottom);
    for (size_t b = b0; b <= b1; ++b) {
      for (uint32_t k : bands_[b]) {
        // A rectangle in several bands is seen once, in the first band of the row it lies in.
        if (b > b0 && Band(rects_[k].y0) != b) continue;
        const Rect& r = rects_[k];
        const double cy = (std::min(bottom, r.y1) - std::max(top, r.y0)) / yStep;
        if (cy > 0) shares.push_back({k, std::min(1.0, cy)});
      }
    }
    if (b1 > b0)
      std::sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.rect < b.rect; });
    if (const std::vector<Rgb>* hit = cache.Find(id_, x0, xStep, n, shares)) {
      std::copy(hit->begin(), hit->end(), out);
      return;
    }
    std::vector<Rgb>& row = cache.Store(id_, x0, xStep, n, shares);
    Render(shares, x0, xStep, n, cache, row.data());
    std::copy(row.begin(), row.end(), out);
  }

 private:
  struct Share {
    uint32_t rect;
    double cy;  // min(1, the rectangle's share of the row's height)
    bool operator==(const Share&) const = default;
  };

  // Rows this thread rendered last, per page; a page is known by an id no other page reuses.
  struct RowCache {
    struct Entry {
      uint64_t page = 0;
      double x0 = 0, xStep = 0;
      size_t n = 0;
      std::vector<Share> shares;
      std::vector<Rgb> row;
      uint64_t used = 0;
    };
    std::array<Entry, 4> entries;
    uint64_t clock = 0;
    std::vector<Share> shares;
    std::vector<double> delta;  // 3 per pixel, zero between rows
    std::vector<std::pair<size_t, size_t>> spans;

    static RowCache& ForThread() {
      thread_local RowCache cache;
      return cache;
    }
    const std::vector<Rgb>* Find(uint64_t page, double x0, double xStep, size_t n,
                                 const std::vector<Share>& s) {
      for (Entry& e : entries)
        if (e.page == page && e.x0 == x0 && e.xStep == xStep && e.n == n && e.shares == s) {
          e.used = ++clock;
          return &e.row;
        }
      return nullptr;
    }
    std::vector<Rgb>& Store(uint64_t page, double x0, double xStep, size_t n, const std::vector<Share>& s) {
      Entry* e = &entries[0];
      for (Entry& c : entries)
        if (c.used < e->used) e = &c;
      e->page = page, e->x0 = x0, e->xStep = xStep, e->n = n, e->shares = s, e->used = ++clock;
      e->row.resize(n);
      return e->row;
    }
  };

  static constexpr double kBand = kInch / 16;  // rows of the sheet that share a list of rectangles

  size_t Band(double y) const {
    return static_cast<size_t>(std::clamp(std::floor(y / kBand), 0.0, double(bands_.size() - 1)));
  }

  void Render(const std::vector<Share>& shares, double x0, double xStep, size_t n, RowCache& cache,
              Rgb* out) const {
    std::vector<double>& delta = cache.delta;
    if (delta.size() < 3 * n) delta.assign(3 * n, 0.0);
    auto& spans = cache.spans;
    spans.clear();
    for (const Share& s : shares) {
      const Rect& r = rects_[s.rect];
      const double cy = s.cy;
      const double first = std::floor((r.x0 - x0) / xStep), last = std::ceil((r.x1 - x0) / xStep);
      const size_t i0 = static_cast<size_t>(std::clamp(first, 0.0, double(n)));
      const size_t i1 = static_cast<size_t>(std::clamp(last, 0.0, double(n)));
      if (i0 >= i1) continue;
      spans.emplace_back(i0, i1);
      const double dr = r.colour.r - kPaper.r, dg = r.colour.g - kPaper.g, db = r.colour.b - kPaper.b;
      for (size_t i = i0; i < i1; ++i) {
        const double px0 = x0 + i * xStep, px1 = px0 + xStep;
        const double cx = (std::min(px1, r.x1) - std::max(px0, r.x0)) / xStep;
        if (cx <= 0) continue;
        const double a = std::min(1.0, cx) * cy;
        double* d = &delta[3 * i];
        if (r.fill == Fill::kSolid) {
          d[0] += a * dr;
          d[1] += a * dg;
          d[2] += a * db;
        } else {
          const Rgb c = ColourAt(r, px0 + xStep / 2);
          d[0] += a * (c.r - kPaper.r);
          d[1] += a * (c.g - kPaper.g);
          d[2] += a * (c.b - kPaper.b);
        }
      }
    }
    std::fill(out, out + n, kPaper);
    std::sort(spans.begin(), spans.end());
    size_t done = 0;  // pixels below it are converted and their deltas cleared
    for (auto [i0, i1] : spans) {
      for (size_t i = std::max(i0, done); i < i1; ++i) {
        double* d = &delta[3 * i];
        out[i] = {Channel(kPaper.r, d[0]), Channel(kPaper.g, d[1]), Channel(kPaper.b, d[2])};
        d[0] = d[1] = d[2] = 0;
      }
      done = std::max(done, i1);
    }
  }

  // std::lround(paper + d) clamped to a byte, without the library call: rounds halves away from
  // zero as lround does (x - trunc(x) is exact).
  static uint8_t Channel(uint8_t paper, double d) {
    const double x = paper + d;
    if (!(x > -0.5)) return 0;
    if (x >= 255) return 255;
    auto t = static_cast<long>(x);
    const double f = x - static_cast<double>(t);
    if (f >= 0.5)
      ++t;
    else if (f <= -0.5)
      --t;
    return static_cast<uint8_t>(std::clamp(t, 0L, 255L));
  }

  static Rgb ColourAt(const Rect& r, double x) {
    const double t = std::clamp((x - r.x0) / (r.x1 - r.x0), 0.0, 1.0);
    switch (r.fill) {
      case Fill::kGreyRamp: {
        const auto v = static_cast<uint8_t>(std::lround(255 * t));
        return {v, v, v};
      }
      case Fill::kHueRamp: {
        const double h = 6 * t;
        const double f = h - std::floor(h);
        const auto up = static_cast<uint8_t>(std::lround(255 * f)), down = static_cast<uint8_t>(255 - up);
        switch (static_cast<int>(h) % 6) {
          case 0:
            return {255, up, 0};
          case 1:
            return {down, 255, 0};
          case 2:
            return {0, 255, up};
          case 3:
            return {0, down, 255};
          case 4:
            return {up, 0, 255};
          default:
            return {255, 0, down};
        }
      }
      case Fill::kSolid:
        break;
    }
    return r.colour;
  }

  void Add(double x0, double y0, double x1, double y1, Rgb colour = kInk, Fill fill = Fill::kSolid) {
    x0 *= kInch, y0 *= kInch, x1 *= kInch, y1 *= kInch;
    x0 = std::max(x0, 0.0), y0 = std::max(y0, 0.0);
    x1 = std::min(x1, double(size_.width)), y1 = std::min(y1, double(size_.length));
    if (x1 > x0 && y1 > y0) rects_.push_back({x0, y0, x1, y1, fill, colour});
  }

  // A text label in 5 × 7 cells of `cell` inches; returns its width.
  double Label(const std::string& text, double x, double y, double cell, Rgb colour = kInk) {
    double at = x;
    for (char c : text) {
      if (const auto* g = Glyph(c)) {
        for (int row = 0; row < 7; ++row)
          for (int col = 0; col < 5; ++col)
            if ((*g)[row][col] == '#')
              Add(at + col * cell, y + row * cell, at + (col + 1) * cell, y + (row + 1) * cell, colour);
      }
      at += 6 * cell;
    }
    return at - x - cell;
  }

  // Lines of "words": ink blocks with word gaps, ragged right, a short last line per paragraph.
  void Text(Lcg& rng, double x0, double x1, double y0, double y1, double pitch, double height) {
    int lineInParagraph = 0;
    for (double y = y0; y + height <= y1; y += pitch) {
      const bool last = ++lineInParagraph >= 4 && rng.Next() % 3 == 0;
      const double end = last ? x0 + (x1 - x0) * rng.Uniform(0.3, 0.7) : x1 - rng.Uniform(0, 0.4);
      for (double x = x0 + (lineInParagraph == 1 ? 0.3 : 0); x < end;) {
        const double w = rng.Uniform(0.15, 0.85);
        Add(x, y, std::min(x + w, end), y + height, {40, 40, 48});
        x += w + 0.09;
      }
      if (last) lineInParagraph = 0, y += pitch / 2;
    }
  }

  void Patches(double x0, double y0, double w, double h, bool reverse) {
    static const Rgb kColours[] = {{220, 30, 35},  {40, 170, 60},  {35, 60, 200},  {0, 170, 210},
                                   {200, 40, 150}, {245, 215, 30}, {240, 130, 20}, {200, 160, 130}};
    for (int i = 0; i < 8; ++i) {
      const int k = reverse ? 7 - i : i;
      Add(x0 + i * (w + 0.08), y0, x0 + i * (w + 0.08) + w, y0 + h, kColours[k]);
    }
  }

  // Hairlines 1/600 to 1/75 inch thick, horizontal and vertical.
  void ThinLines(double x0, double y0) {
    const double widths[] = {1.0 / 600, 1.0 / 300, 1.0 / 150, 1.0 / 75};
    for (int i = 0; i < 4; ++i) {
      Add(x0, y0 + 0.15 + i * 0.25, x0 + 3.2, y0 + 0.15 + i * 0.25 + widths[i]);
      Add(x0 + 0.2 + i * 0.3, y0 + 1.1, x0 + 0.2 + i * 0.3 + widths[i], y0 + 2.0);
    }
  }

  // Groups of bars at 25 to 300 line pairs per inch.
  void Wedge(double x0, double y0, double height) {
    const int pairs[] = {25, 50, 75, 100, 150, 200, 300};
    double x = x0;
    for (int f : pairs) {
      const double bar = 1.0 / (2 * f);
      for (double b = 0; b + bar <= 0.38; b += 2 * bar) Add(x + b, y0, x + b + bar, y0 + height);
      x += 0.46;
    }
  }

  void LayOutFront(uint32_t sheet) {
    Lcg rng{sheet * 7919u + 1};
    Add(0.75, 0.5, 7.75, 0.56, {30, 50, 120});
    Label(std::to_string(sheet) + "F", 5.6, 0.8, 0.2);
    Text(rng, 0.75, 5.0, 0.9, 1.7, 0.4, 0.22);  // title
    Text(rng, 0.75, 7.75, 2.5, 6.6, 0.25, 0.11);
    Add(0.75, 6.9, 7.75, 7.4, kInk, Fill::kGreyRamp);
    for (int i = 0; i < 16; ++i) {
      const auto v = static_cast<uint8_t>(i * 17);
      Add(0.75 + i * 7.0 / 16, 7.4, 0.75 + (i + 1) * 7.0 / 16, 7.7, {v, v, v});
    }
    Patches(0.75, 8.0, 0.8, 0.7, false);
    ThinLines(0.75, 9.0);
    Wedge(4.5, 9.0, 1.2);
    Add(0.75, 10.45, 7.75, 10.47);
    Label(std::to_string(sheet) + "F", 7.2, 10.6, 0.03);
  }

  void LayOutRear(uint32_t sheet) {
    Lcg rng{sheet * 104729u + 2};
    Label(std::to_string(sheet) + "R", 0.75, 0.8, 0.2);
    Add(4.0, 0.8, 7.75, 2.2, kInk, Fill::kHueRamp);
    Text(rng, 0.75, 4.0, 2.6, 8.6, 0.25, 0.11);
    Text(rng, 4.4, 7.75, 2.6, 8.6, 0.25, 0.11);
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 8; ++col)
        if ((row + col) % 2 == 0)
          Add(0.75 + col * 0.25, 9.0 + row * 0.25, 1.0 + col * 0.25, 9.25 + row * 0.25);
    Patches(3.0, 9.0, 0.5, 0.5, true);
    Add(0.75, 10.2, 7.75, 10.5, kInk, Fill::kGreyRamp);
    Label(std::to_string(sheet) + "R", 7.2, 10.6, 0.03);
  }

  PaperSize size_;
  std::vector<Rect> rects_;
  std::vector<std::vector<uint32_t>> bands_;  // per band of rows, the rectangles that reach into it
  uint64_t id_ = NextId();

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }
};

}  // namespace

std::unique_ptr<PaperSide> MakeTestPage(uint32_t sheet, Side side, PaperSize size) {
  return std::make_unique<TestPage>(sheet, side, size);
}

}  // namespace trx9::sim
