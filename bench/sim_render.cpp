// SPDX-License-Identifier: MIT
// The simulator's page rendering on one core: MB/s of device lines a SideRenderer produces for
// a whole letter side (the built-in test page, or a noisy picture stretched over it), at 600 dpi
// colour and 300 dpi grey, without and with the colour row lag of a single-stream sensor.
//
//   build/bench/sim_render                              # the table in bench/README.md
//   build/bench/sim_render --benchmark_min_time=0.01    # a quick look
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "paper.h"
#include "protocol/window_description.h"
#include "rendering.h"

namespace {

using namespace trx9::sim;
namespace proto = trx9::protocol;

enum class Kind { kTestPage, kPicture };

proto::WindowDescription Letter(uint16_t dpi, bool colour) {
  proto::WindowDescription w;
  w.XRes = w.YRes = dpi;
  w.Width = 10200;
  w.Length = 13200;
  w.ImageComp = colour ? proto::image_comp::kColour : proto::image_comp::kGrey;
  w.Color = colour ? proto::window_color::kRgb : proto::window_color::kGreen;
  w.BitsPerChannel = 8;
  const uint32_t pixels = 10200u * dpi / 1200;
  w.SetLineBytes(pixels * (colour ? 3 : 1));
  w.LineNum = static_cast<uint16_t>(13200u * dpi / 1200);
  return w;
}

// A scanned photograph's worth of detail: every pixel differs from its neighbours.
std::shared_ptr<const Picture> Noise() {
  auto p = std::make_shared<Picture>();
  p->width = 2550;
  p->height = 3300;
  p->pixels.resize(size_t{p->width} * p->height);
  uint32_t s = 12345;
  for (auto& px : p->pixels) {
    s = s * 1664525u + 1013904223u;
    px = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)};
  }
  return p;
}

void Render(benchmark::State& state, uint16_t dpi, bool colour, uint32_t lag, Kind kind) {
  const auto w = Letter(dpi, colour);
  static const auto noise = Noise();
  std::shared_ptr<const PaperSide> paper =
      kind == Kind::kTestPage ? std::shared_ptr<const PaperSide>(MakeTestPage(1, Side::kFront, PaperSize{}))
                              : std::shared_ptr<const PaperSide>(MakePicturePage(noise, 0, 0, 10200, 13200));
  const SideRenderer side(w, ColourState{}, false, SensorGeometry{lag, 0}, paper, PaperSize{});
  std::vector<uint8_t> line(side.LineBytes());
  for (auto _ : state) {
    for (uint32_t y = 0; y < side.Lines(); ++y) {
      side.Line(y, line.data());
      benchmark::DoNotOptimize(line.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * side.Lines() * side.LineBytes());
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(Render, colour600_testpage, 600, true, 0, Kind::kTestPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, colour600_testpage_lag12, 600, true, 12, Kind::kTestPage)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, colour600_picture, 600, true, 0, Kind::kPicture)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, grey300_testpage, 300, false, 0, Kind::kTestPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, grey300_picture, 300, false, 0, Kind::kPicture)->Unit(benchmark::kMillisecond);
