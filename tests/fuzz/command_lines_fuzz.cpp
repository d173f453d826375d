// SPDX-License-Identifier: MIT
// Command lines: trx9-scan's options and output file names, trx9-sim's option values and
// fault texts, and quillet's event argument. The input is the argument list, NUL-separated.
// trx9-sim parses its values inside its own program file, which is built in here with its
// main renamed (nothing of it runs but the value parsers).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/event_id.h"
#include "faults.h"
#include "tools/scan_options.h"

#define main trx9_sim_main
#include "../../sim/firmware/main.cpp"
#undef main

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

void ScanOptions(const std::vector<std::string>& args, unsigned page) {
  using namespace trx9::scan;
  std::string error;
  auto options = ParseOptions(args, error);
  for (const Format format : {"pdf", "tiff", "jpeg", "png", "pnm"}) {
    for (const std::string& pattern : args) {
      // trx9-scan names an empty pattern's files by the format's default.
      auto name = OutputName(pattern, format, static_cast<int>(page), error);
      Expect(!name || pattern.empty() || !name->empty());
    }
    if (options)
      OutputName(options->output.empty() ? DefaultOutput(format) : options->output, format,
                 static_cast<int>(page), error);
  }
}

void SimValues(const std::vector<std::string>& args) {
  for (const std::string& text : args) {
    uint64_t n = 0;
    ParseCount(text.c_str(), 3600000, n);
    ParseModel(text);
    std::string host;
    uint16_t port = 0;
    ParseAddress(text, host, port);
    if (auto size = ParsePaperSize(text)) Expect(size->width > 0 && size->length > 0);
    std::string why;
    // A fault written back reads as the same fault.
    if (auto fault = trx9::sim::ParseFault(text, &why)) {
      const std::string written = trx9::sim::FormatFault(*fault);
      auto again = trx9::sim::ParseFault(written, &why);
      Expect(again && trx9::sim::FormatFault(*again) == written);
    }
  }
}

void EventArgument(const std::vector<std::string>& args) {
  QStringList list;
  for (const std::string& a : args) list << QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
  const QString text = quillet::ComparisonText(quillet::EventArgument(list));
  const quillet::ButtonEvent event = quillet::IdentifyEvent(text);
  Expect(event.kind != quillet::ButtonEvent::Kind::Item || (event.item >= 0 && event.item <= 8));
  for (const QString& a : list) quillet::IdentifyEvent(quillet::ComparisonText(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned page = data[0];
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size && args.size() <= 64; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  ScanOptions(args, page);
  SimValues(args);
  EventArgument(args);
  return 0;
}
