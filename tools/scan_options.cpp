// SPDX-License-Identifier: MIT
#include "tools/scan_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "imaging/page_writer.h"

namespace trx9::scan {
namespace {

// Turns the arguments of trx9-scan into one Options record, and output patterns into file names.
// ParseOptions first lets Spelt bring the arguments into one form, then reads them left to right,
// and checks how the options fit together only after the last one, so their order on the command
// line does not matter to those checks. What a format can hold comes from imaging's list of page
// writers through Writer, not from tables kept here. DefaultOutput and OutputName look up the same
// list, so a format behaves alike in the checks and in the naming. Nothing is shared between
// calls.
struct NamedSize {
  const char* name;
  double width, length;  // millimetres
};
// ParseOptions compares these names exactly, so "A4" is not found. A new entry also has to be
// added to the --size error message and to Usage, which both spell the names out.
constexpr NamedSize kSizes[] = {
    {"a4", 210, 297},         {"a5", 148, 210},        {"b5", 176, 250},
    {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6}, {"card", 85, 55},
};

// Accepts a whole decimal number within low..high and leaves `out` untouched on failure. The empty
// text is refused first because strtol would return 0 for it with `end` at the terminator, which
// looks like a valid zero.
bool ParseInt(const std::string& text, int low, int high, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would
  // otherwise make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // A character left at `end` means trailing text, as in "300dpi", or no number at all. The range
  // is checked on the long, before the cast to int could change the value.
  if (errno || *end || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// Reads exactly four comma-separated numbers: "10,20,100,150" gives left 10, top 20, width 100 and
// length 150. `o` is written only after all four have passed, so a refused text leaves the earlier
// area in place.
bool ParseArea(const std::string& text, Options& o) {
  double v[4];
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    errno = 0;
    v[i] = std::strtod(p, &end);
    // `end == p` catches a missing number, as in "10,,100,150", where strtod consumes nothing.
    if (errno || end == p || v[i] < 0 || v[i] > 10000) return false;
    // The first three numbers must be followed by a comma and the fourth by the end of the text,
    // so neither three nor five numbers pass.
    if (i < 3 && *end != ',') return false;
    if (i == 3 && *end) return false;
    p = end + 1;
  }
  // Left and top may be 0, but an area without width or length holds nothing to scan.
  if (v[2] <= 0 || v[3] <= 0) return false;
  o.left = v[0];
  o.top = v[1];
  o.width = v[2];
  o.length = v[3];
  // An explicit area is measured from the feeder's edge, so the centring that --size switches on
  // must be off.
  o.centred = false;
  return true;
}

}  // namespace

// The text holds literal percent signs, so it must be printed as plain data and not as a printf
// format. Its ranges and defaults are written out by hand: a changed limit in ParseOptions or
// default in Options has to be changed here too.
std::string Usage() {
  return "Usage: trx9-scan [OPTIONS]\n"
         "Scans every sheet in the feeder of a TRX9 scanner into one PDF or TIFF file, or into a\n"
         "JPEG or PNM file per page side.\n"
         "\n"
         "  --mode MODE          lineart, halftone, grey or colour (default grey)\n"
         "  --depth 8|16         bits per sample for grey and colour (default 8)\n"
         "  --resolution DPI     dots per inch (default 300)\n"
         "  --source adf|duplex  front sides only, or both sides of each sheet (default adf)\n"
         "  --size NAME          a4, a5, b5, letter, legal or card, centred on the feeder (default a4)\n"
         "  --area L,T,W,H       the area in millimetres from the feeder's left edge\n"
         "  --format FORMAT      pdf, tiff, jpeg, png or pnm (default: from the output's\n"
         "                       extension, else pdf)\n"
         "  --compression NAME   none, deflate, lzw, jpeg (TIFF, grey and colour; PDF: deflate,\n"
         "                       jpeg) or group4 (line art); default: each format's choice\n"
         "  --jpeg-quality N     1 to 100 for JPEG pages, in JPEG, PDF and TIFF (default 90)\n"
         "  --pdfa               write PDF/A-2b (an archival PDF)\n"
         "  --title TEXT         the document's title (default: the file's name)\n"
         "  -o, --output PATTERN output file; %d (or %03d) takes the page number, %% is a %\n"
         "                       (default scan.pdf, scan.tif, scan-%d.jpg, scan-%d.png,\n"
         "                       scan-%d.pnm)\n"
         "  -d, --device HOST:PORT  look for the scanner at this USB/IP server\n"
         "  --driver PATH        the driver library (default: the built or installed one)\n"
         "  --lamp-wait SECONDS  wait between attempts while the lamp warms up (default 30)\n"
         "  --busy-wait SECONDS  wait for a scanner another program holds (default 10)\n"
         "  --crop               cut away the background below (or beside) a short sheet\n"
         "  --deskew             straighten pages that went in crooked\n"
         "  --drop-blank[=SENSITIVITY]  leave out blank pages; SENSITIVITY 1 to 100 (default\n"
         "                       50): a page with less ink than SENSITIVITY/10 mm² is blank\n"
         "  --auto-colour        with --mode colour: write pages that hold no colour in grey\n"
         "  --ocr LANG[+LANG]    recognise the text (Tesseract languages: eng, deu, eng+deu...)\n"
         "                       and add it to the PDF as a text layer you can search\n"
         "  -L, --list           show the scanner that was found, and exit\n"
         "  -V, --version        show the version, and exit\n"
         "  -h, --help           show this text, and exit\n"
         "Every option that takes a value may also be written --option=VALUE.\n"
         "\n"
         "Line art and halftone pages are written 1 bit deep (Group 4 in TIFF and PDF); 16-bit\n"
         "pages go to TIFF or PNM only. The registry file (TRX9_REGISTRY) names the USB/IP\n"
         "servers that are searched (value USBIP) and switches the driver's log on.\n"
         "Exit status: 0 done, 1 scanner or driver failure, 2 bad usage, 3 no driver, 4 output\n"
         "file not written, 130 interrupted.\n";
}

namespace {

// scanimage's short names, where they mean the same here.
constexpr struct {
  const char* shortName;
  const char* longName;
} kShortNames[] = {
    {"-h", "--help"}, {"-V", "--version"}, {"-L", "--list"}, {"-o", "--output"}, {"-d", "--device"}};

// The arguments with "--name=value" split in two and short names spelt out.
std::vector<std::string> Spelt(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    const size_t equals = a.find('=');
    // An option whose value may be left out keeps "=value" with its name.
    if (a.rfind("--drop-blank=", 0) == 0) {
      // The argument stays whole because a bare --drop-blank takes no value: split in two, the
      // number would be read as an unknown argument of its own.
      out.push_back(a);
      continue;
    }
    // Only the first '=' splits, so "--title=a=b" becomes "--title" and "a=b". "--title=" yields
    // an empty value, which counts as given; each option decides whether it accepts that.
    if (a.rfind("--", 0) == 0 && equals != std::string::npos) {
      out.push_back(a.substr(0, equals));
      out.push_back(a.substr(equals + 1));
      continue;
    }
    // The whole argument has to match, so "-o scan.pdf" works while "-oscan.pdf" passes through
    // unchanged and ends as an unknown argument.
    const auto it = std::find_if(std::begin(kShortNames), std::end(kShortNames),
                                 [&](const auto& n) { return a == n.shortName; });
    out.push_back(it == std::end(kShortNames) ? a : it->longName);
  }
  return out;
}

// The format an output name's extension stands for, from the page writers' list.
std::optional<Format> FormatOfName(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "out.d/scan" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const imaging::FileFormat* format = imaging::FindFileFormat(name.substr(dot + 1));
  if (format == nullptr) return std::nullopt;
  // The list's own name is returned rather than the extension typed, so ParseOptions can compare
  // it directly with the name that --format stored.
  return Format(format->name);
}

// "pdf, tiff, jpeg, png or pnm": the names of the formats that take `kinds` pages.
std::string FormatNames(bool (*takes)(const imaging::PageKinds&)) {
  // A null `takes` selects the whole list. Taking the names from the list keeps error messages in
  // step with the page writers.
  std::vector<std::string> names;
  for (const imaging::FileFormat& f : imaging::FileFormats())
    if (takes == nullptr || takes(f.kinds)) names.emplace_back(f.name);
  std::string out;
  // The last name is joined with " or " and the ones between with commas: three names give "a, b
  // or c", two give "a or b", and a single name stands alone.
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return out;
}

// "PDF", "TIFF": a format's name as the user reads it in a sentence.
std::string Upper(std::string_view name) {
  std::string out(name);
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An unknown name falls back to the first format in the list, which therefore must not be empty.
// ParseOptions stores only the default "pdf" or names taken from the list; the fallback serves
// other callers of the public functions below.
const imaging::FileFormat& Writer(const Format& format) {
  const imaging::FileFormat* f = imaging::FindFileFormat(format);
  return f != nullptr ? *f : imaging::FileFormats().front();
}

}  // namespace

// Stops at the first mistake, with `error` set and no options returned, so a half-filled record
// never reaches the caller. When an option is repeated, the last value wins.
std::optional<Options> ParseOptions(const std::vector<std::string>& given, std::string& error) {
  const std::vector<std::string> args = Spelt(given);
  Options o;
  // These remember that an option was typed, which the values in `o` cannot show because a default
  // may equal the typed value.
  bool sizeGiven = false, areaGiven = false, depthGiven = false, formatGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves `i` on to it, so the loop does not
    // read it again as an option. `a` still refers to the option itself, so the message names the
    // right one.
    auto value = [&]() -> const std::string* {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return nullptr;
      }
      return &args[++i];
    };
    const std::string* v = nullptr;
    if (a == "--help") {
      // Parsing goes on after --help, --version and --list, so a later mistake still returns an
      // error instead of the options.
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--mode") {
      if (!(v = value())) return std::nullopt;
      if (*v == "lineart")
        o.mode = Mode::LineArt;
      else if (*v == "halftone")
        o.mode = Mode::Halftone;
      else if (*v == "grey" || *v == "gray")
        o.mode = Mode::Grey;
      else if (*v == "colour" || *v == "color")
        o.mode = Mode::Colour;
      else
        return error = "--mode takes lineart, halftone, grey or colour", std::nullopt;
    } else if (a == "--depth") {
      if (!(v = value())) return std::nullopt;
      // The comma operator sets `error` and then yields the empty result, which is how the
      // one-line refusals in this function work.
      if (*v != "8" && *v != "16") return error = "--depth takes 8 or 16", std::nullopt;
      o.depth = std::atoi(v->c_str());
      depthGiven = true;
    } else if (a == "--resolution") {
      if (!(v = value())) return std::nullopt;
      if (!ParseInt(*v, 50, 1200, o.resolution))
        return error = "--resolution takes 50 to 1200 dots per inch", std::nullopt;
    } else if (a == "--source") {
      if (!(v = value())) return std::nullopt;
      if (*v != "adf" && *v != "duplex") return error = "--source takes adf or duplex", std::nullopt;
      o.duplex = *v == "duplex";
    } else if (a == "--size") {
      if (!(v = value())) return std::nullopt;
      const auto it = std::find_if(std::begin(kSizes), std::end(kSizes),
                                   [&](const NamedSize& s) { return *v == s.name; });
      if (it == std::end(kSizes))
        return error = "--size takes a4, a5, b5, letter, legal or card", std::nullopt;
      // The origin is reset because an earlier --area may have moved it. Giving both options is
      // refused after the loop, in whichever order they came.
      o.left = o.top = 0;
      o.width = it->width;
      o.length = it->length;
      o.centred = true;
      sizeGiven = true;
    } else if (a == "--area") {
      if (!(v = value())) return std::nullopt;
      if (!ParseArea(*v, o)) return error = "--area takes LEFT,TOP,WIDTH,HEIGHT in millimetres", std::nullopt;
      areaGiven = true;
    } else if (a == "--format") {
      if (!(v = value())) return std::nullopt;
      formatGiven = true;
      const imaging::FileFormat* format = imaging::FindFileFormat(*v);
      if (format == nullptr) return error = "--format takes " + FormatNames(nullptr), std::nullopt;
      o.format = Format(format->name);
    } else if (a == "--compression") {
      if (!(v = value())) return std::nullopt;
      if (!imaging::CompressionFromName(*v, o.compression))
        return error = "--compression takes auto, none, deflate, lzw, jpeg or group4", std::nullopt;
    } else if (a == "--jpeg-quality") {
      if (!(v = value())) return std::nullopt;
      if (!ParseInt(*v, 1, 100, o.jpegQuality)) return error = "--jpeg-quality takes 1 to 100", std::nullopt;
    } else if (a == "--pdfa") {
      o.pdfA = true;
    } else if (a == "--title") {
      if (!(v = value())) return std::nullopt;
      o.title = *v;
    } else if (a == "--output") {
      if (!(v = value())) return std::nullopt;
      if (v->empty()) return error = "--output needs a file name", std::nullopt;
      o.output = *v;
    } else if (a == "--device") {
      if (!(v = value())) return std::nullopt;
      // The port follows the last colon, so a host that itself contains colons keeps them. `port`
      // serves only the range check; the text is stored whole.
      const size_t colon = v->rfind(':');
      int port = 0;
      if (colon == std::string::npos || colon == 0 || !ParseInt(v->substr(colon + 1), 1, 65535, port) ||
          v->find_first_of(",\r\n\"\\") != std::string::npos)
        return error = "--device takes the USB/IP server as HOST:PORT", std::nullopt;
      o.device = *v;
    } else if (a == "--driver") {
      if (!(v = value())) return std::nullopt;
      o.driver = *v;
    } else if (a == "--busy-wait") {
      if (!(v = value())) return std::nullopt;
      if (!ParseInt(*v, 0, 3600, o.busyWaitSeconds))
        return error = "--busy-wait takes 0 to 3600 seconds", std::nullopt;
    } else if (a == "--lamp-wait") {
      if (!(v = value())) return std::nullopt;
      if (!ParseInt(*v, 0, 600, o.lampWaitSeconds))
        return error = "--lamp-wait takes 0 to 600 seconds", std::nullopt;
    } else if (a == "--crop") {
      o.crop = true;
    } else if (a == "--deskew") {
      o.deskew = true;
    } else if (a == "--auto-colour" || a == "--auto-color") {
      o.autoColour = true;
    } else if (a == "--drop-blank" || a.rfind("--drop-blank=", 0) == 0) {
      o.dropBlank = true;
      // The bare form skips the number and keeps the current sensitivity, 50 unless set before.
      // "--drop-blank=" with nothing after it is refused, since ParseInt rejects the empty text.
      if (a != "--drop-blank" &&
          !ParseInt(a.substr(std::strlen("--drop-blank=")), 1, 100, o.blankSensitivity))
        return error = "--drop-blank takes a sensitivity of 1 to 100", std::nullopt;
    } else if (a == "--ocr") {
      if (!(v = value())) return std::nullopt;
      // Names of the form Tesseract gives its models, joined by '+'; they become file names.
      const bool named =
          !v->empty() && v->front() != '+' && v->back() != '+' && v->find("++") == std::string::npos &&
          v->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+") ==
              std::string::npos;
      // "eng+deu" passes, while "+eng", "eng+" and "eng++deu" would each contain an empty name.
      // Slashes and dots are outside the allowed set, so a name cannot lead into another folder.
      if (!named) return error = "--ocr takes languages such as eng or eng+deu", std::nullopt;
      o.ocrLanguages = *v;
    } else {
      // A value given to a plain switch also ends here: "--crop=yes" is split by Spelt, and "yes"
      // is then the unknown argument.
      error = "unknown argument '" + a + "'";
      return std::nullopt;
    }
  }
  if (sizeGiven && areaGiven) return error = "--size and --area exclude each other", std::nullopt;
  // The output's extension says the format, as scanimage takes it; a --format that says
  // otherwise is a mistake, not a choice.
  if (const auto named = FormatOfName(o.output)) {
    // Without --format the extension decides: "-o scan.tif" alone gives TIFF. An empty output name
    // or an unknown extension skips this block and leaves the format as it was.
    if (formatGiven && *named != o.format)
      return error = "--format " + o.format + " does not match the output name " + o.output, std::nullopt;
    o.format = *named;
  }
  const bool oneBit = o.mode == Mode::LineArt || o.mode == Mode::Halftone;
  // An explicit --depth 8 is let through with line art and halftone; only 16 is refused.
  if (oneBit && depthGiven && o.depth != 8)
    return error = "--depth applies to grey and colour only", std::nullopt;
  // What the page writer of the format takes, from its entry in the list of formats.
  const imaging::FileFormat& writer = Writer(o.format);
  // Checks from here on depend on the final format, so they must stay below the block that takes
  // it from the output name.
  if (oneBit && !writer.kinds.lineArt)
    return error = Upper(writer.name) + " holds no line-art pages: --format " +
                   FormatNames([](const imaging::PageKinds& k) { return k.lineArt; }),
           std::nullopt;
  if (!o.ocrLanguages.empty() && o.format != "pdf")
    return error = "--ocr writes its text layer into PDF only", std::nullopt;
  if (o.autoColour && o.mode != Mode::Colour)
    return error = "--auto-colour applies to --mode colour", std::nullopt;
  // The test looks at the one kind of page the mode produces, while the message lists only formats
  // that take both 16-bit grey and 16-bit colour.
  if (o.depth == 16 && !(o.mode == Mode::Colour ? writer.kinds.colour48 : writer.kinds.grey16))
    return error = "16-bit pages go to --format " +
                   FormatNames([](const imaging::PageKinds& k) { return k.grey16 && k.colour48; }),
           std::nullopt;
  // Auto leaves the choice to the format and is not looked up, so a writer need not list it.
  if (o.compression != imaging::Compression::Auto &&
      std::find(writer.compressions.begin(), writer.compressions.end(), o.compression) ==
          writer.compressions.end())
    return error = Upper(writer.name) + " takes no --compression " +
                   std::string(imaging::CompressionName(o.compression)),
           std::nullopt;
  if (o.pdfA && o.format != "pdf") return error = "--pdfa writes PDF only", std::nullopt;
  return o;
}

bool OneFilePerPage(const Format& format) {
  return Writer(format).onePagePerFile;
}

// The result is still a pattern: "scan-%d" gets its number from OutputName. The extension is
// appended as it is, so the writer's entry has to include the dot.
std::string DefaultOutput(const Format& format) {
  const imaging::FileFormat& writer = Writer(format);
  return std::string(writer.onePagePerFile ? "scan-%d" : "scan") + std::string(writer.extension);
}

std::optional<std::string> OutputName(const std::string& pattern, const Format& format, int page,
                                      std::string& error) {
  std::string out;
  bool numbered = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    // Must come before the number is parsed, since a second '%' would be refused there.
    // "100%%.pdf" becomes "100%.pdf".
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %d or %0Nd, once.
    size_t j = i + 1;
    int width = 0;
    // A width needs the leading 0, so "%3d" is malformed, while "%0d" gives width 0 and no
    // padding. The loop stops once the width reaches 10, which caps it at 99: in "%0123d" it stops
    // after 12, and the 3 found in place of 'd' makes the pattern malformed.
    if (j < pattern.size() && pattern[j] == '0') {
      ++j;
      while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && width < 10)
        width = width * 10 + (pattern[j++] - '0');
    }
    // Also catches a lone '%' at the end of the pattern and a second number.
    if (j >= pattern.size() || pattern[j] != 'd' || numbered) {
      error = "the output pattern takes one %d (or %0Nd) and %% only";
      return std::nullopt;
    }
    std::string number = std::to_string(page);
    // Pads on the left: page 7 with "%03d" gives "007". A longer number is not cut, so page 1234
    // stays "1234".
    if (static_cast<int>(number.size()) < width)
      number.insert(0, static_cast<size_t>(width) - number.size(), '0');
    out += number;
    numbered = true;
    // `j` stands on the 'd', and the loop's own step then moves past it.
    i = j;
  }
  // Without this, all pages of such a format would get the same name. A format that holds several
  // pages in one file keeps the name as written.
  if (!numbered && OneFilePerPage(format)) {
    const size_t slash = out.rfind('/');
    const size_t dot = out.rfind('.');
    // Page 2 of "out/scan.jpg" becomes "out/scan-2.jpg". The number goes at the end when the last
    // dot belongs to a folder, as in "a.b/scan", or directly follows the slash, as in "out/.scan".
    const size_t at =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) ? dot : out.size();
    out.insert(at, "-" + std::to_string(page));
  }
  return out;
}

}  // namespace trx9::scan
