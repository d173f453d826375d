// trx9-scan's command line and the arithmetic between it and the driver: the options, the
// page request (ScanParameter) for a scanner's capabilities, the output file names, the texts
// of the driver's status codes. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trx9driver.h"

namespace trx9::scan {

enum class Mode { LineArt, Halftone, Grey, Colour };
enum class Format { Pdf, Tiff, Jpeg, Pnm };

struct Options {
  Mode mode = Mode::Grey;
  int depth = 8;
  int resolution = 300;
  bool duplex = false;
  // Area in millimetres; a named size is centred across the feeder.
  double left = 0, top = 0, width = 210, length = 297;
  bool centred = true;
  Format format = Format::Pdf;
  std::string output;  // empty: the format's default
  std::string device;  // a USB/IP server HOST:PORT to search instead of the registry's
  std::string driver;  // the driver library; empty: the built or installed one
  int lampWaitSeconds = 30;
  bool list = false, version = false, help = false;
};

// The options, or nothing with `error` saying what is wrong.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);
std::string Usage();

// The name of output file `page` (1-based): "%d" or "%0Nd" in the pattern take the number,
// "%%" is a '%'. Formats with one file per page add "-N" before the extension when the pattern
// has no number. Nothing when the pattern is malformed (`error` says why).
std::optional<std::string> OutputName(const std::string& pattern, Format format, int page,
                                      std::string& error);
std::string DefaultOutput(Format format);
bool OneFilePerPage(Format format);

struct PageSetup {
  ScanParameter parameter{};
  int lineBytes = 0;
};
// The page request for the options on a scanner with these capabilities; nothing with `error`
// when the area does not fit the scanner or leaves no pixel.
std::optional<PageSetup> MakePageSetup(const Options& options, const ScannerAbilityEx& ability,
                                       std::string& error);

// What a driver status code means, in a few words.
std::string StatusMeaning(DWORD code);

}  // namespace trx9::scan
