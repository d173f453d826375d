// SPDX-License-Identifier: MIT
// trx9-scan's command line: the options and the output file names. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/page_setup.h"
#include "imaging/page_writer.h"
#include "trx9driver.h"

namespace trx9::scan {

using client::Mode;
// A page writer's name ("pdf", "tiff", "jpeg", "png", "pnm"): the formats come from imaging's
// list of page writers.
using Format = std::string;

// The page itself (mode, resolution, area...) and what trx9-scan does with it.
struct Options : client::PageRequest {
  Format format = "pdf";
  imaging::Compression compression = imaging::Compression::Auto;
  int jpegQuality = 90;
  bool pdfA = false;
  std::string title;   // empty: the writer's (the file's name)
  std::string output;  // empty: the format's default
  std::string device;  // a USB/IP server HOST:PORT to search instead of the registry's
  std::string driver;  // the driver library; empty: the built or installed one
  int lampWaitSeconds = 30;
  int busyWaitSeconds = 10;
  // Page processing after the scan, each off unless asked for.
  bool crop = false, deskew = false, autoColour = false;
  bool dropBlank = false;
  int blankSensitivity = 50;  // 1 to 100: the ink (sensitivity / 10 mm²) a page needs to be kept
  std::string ocrLanguages;   // "eng", "eng+deu"...; empty: no text layer
  bool list = false, version = false, help = false;
};

// The options, or nothing with `error` saying what is wrong.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);
std::string Usage();

// The name of output file `page` (1-based): "%d" or "%0Nd" in the pattern take the number,
// "%%" is a '%'. Formats with one file per page add "-N" before the extension when the pattern
// has no number. Nothing when the pattern is malformed (`error` says why).
std::optional<std::string> OutputName(const std::string& pattern, const Format& format, int page,
                                      std::string& error);
std::string DefaultOutput(const Format& format);
bool OneFilePerPage(const Format& format);

}  // namespace trx9::scan
