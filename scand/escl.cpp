// SPDX-License-Identifier: MIT
#include "scand/escl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <pugixml.hpp>

#include "client/page_setup.h"
#include "platform/random.h"

namespace trx9::scand {
namespace {

// Writes the scanner's capabilities and status as eSCL XML and reads a client's XML settings into
// a checked ScanSettings. One ScannerInfo serves both directions: the capabilities advertise its
// limits and ParseScanSettings holds requests to the same ones, so a change on one side needs the
// other. Writers start from Root, add elements through Add and finish with Document; the reader
// finds elements with Child and converts their text with Trimmed, Number or Boolean. No call
// leaves state behind for the next.
constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";
constexpr const char* kVersion = "2.63";
constexpr DWORD kDuplexCapable = 0x2000;
constexpr int kMinEdge = 16;  // the smallest side accepted, 1/300 inch

// pugixml hands its output to the writer in chunks, so the sink appends each one rather than
// expecting the whole document in a single write.
std::string Document(const pugi::xml_document& doc) {
  struct Sink : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  } sink;
  doc.save(sink, "  ", pugi::format_default, pugi::encoding_utf8);
  return sink.text;
}

// The declaration goes in first because XML allows nothing before it. pugixml treats "scan:" and
// "pwg:" as plain parts of a name, so the two xmlns attributes set here are what make the prefixes
// used by the other writers valid. The returned node is a handle into `doc`, which must outlive
// it.
pugi::xml_node Root(pugi::xml_document& doc, const char* name) {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child(name);
  root.append_attribute("xmlns:scan") = kScanNs;
  root.append_attribute("xmlns:pwg") = kPwgNs;
  root.append_child("pwg:Version").text() = kVersion;
  return root;
}

// pugixml escapes characters such as & and < when it saves, so callers pass raw text; escaping it
// beforehand would double it.
void Add(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text() = value.c_str();
}
// Takes the int and int64_t values too. A literal 0, as for the risky margins, also lands here: an
// integral conversion ranks above the user-defined one to std::string.
void Add(pugi::xml_node parent, const char* name, long long value) {
  parent.append_child(name).text() = value;
}

// Called once for simplex and again for duplex with the same `info`, so both sides advertise equal
// limits.
void AddInputCaps(pugi::xml_node parent, const char* name, const ScannerInfo& info) {
  auto caps = parent.append_child(name);
  Add(caps, "scan:MinWidth", kMinEdge);
  Add(caps, "scan:MaxWidth", info.maxWidth);
  Add(caps, "scan:MinHeight", kMinEdge);
  Add(caps, "scan:MaxHeight", info.maxLength);
  Add(caps, "scan:MaxScanRegions", 1);
  auto profile = caps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
  auto modes = profile.append_child("scan:ColorModes");
  for (ColorMode m : {ColorMode::BlackAndWhite1, ColorMode::Grayscale8, ColorMode::RGB24})
    Add(modes, "scan:ColorMode", ColorModeName(m));
  auto formats = profile.append_child("scan:DocumentFormats");
  // PNG in the extended list only: a client that reads just the older list (libsane's escl
  // backend, which Debian builds without PNG) would otherwise choose it and fail.
  for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf}) {
    if (f != DocumentFormat::Png) Add(formats, "pwg:DocumentFormat", MimeType(f));
    Add(formats, "scan:DocumentFormatExt", MimeType(f));
  }
  auto discrete = profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
  // X and Y are listed as equal pairs only, which is why ParseScanSettings refuses a request whose
  // two resolutions differ.
  for (int r : info.resolutions) {
    auto res = discrete.append_child("scan:DiscreteResolution");
    Add(res, "scan:XResolution", r);
    Add(res, "scan:YResolution", r);
  }
  Add(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "sRGB");
  auto intents = caps.append_child("scan:SupportedIntents");
  Add(intents, "scan:Intent", "Document");
  Add(intents, "scan:Intent", "TextAndGraphic");
  Add(intents, "scan:Intent", "Photo");
  Add(caps, "scan:MaxOpticalXResolution", info.maxResolution);
  Add(caps, "scan:MaxOpticalYResolution", info.maxResolution);
  Add(caps, "scan:RiskyLeftMargin", 0);
  Add(caps, "scan:RiskyRightMargin", 0);
  Add(caps, "scan:RiskyTopMargin", 0);
  Add(caps, "scan:RiskyBottomMargin", 0);
}

// The element's name without its namespace prefix: clients choose their own prefixes.
std::string_view LocalName(const pugi::xml_node& node) {
  // "scan:ColorMode" gives "ColorMode", and a name without a colon is returned whole. The view
  // points into the document's memory and must not outlive it.
  std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Searches direct children only and takes the first match, so later duplicates are ignored.
// Without a match it returns a null node, which tests false; callers use that to tell a missing
// element from an empty one.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  return {};
}

// Strips XML's four whitespace characters at both ends, so an element laid out over several lines
// still compares equal to its keyword. A null or empty node gives an empty string.
std::string Trimmed(const pugi::xml_node& node) {
  std::string s = node.child_value();
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

// A whole number from 0 to `high`; nothing for anything else.
std::optional<int> Number(const pugi::xml_node& node, int high) {
  const std::string text = Trimmed(node);
  // Nine digits at most keep the value within even a 32-bit long, so strtol cannot overflow. Signs
  // and decimal points fail the digit test: "-5" and "2.5" both give nothing.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > high) return std::nullopt;
  return static_cast<int>(v);
}

// xs:boolean: true, false, 1 or 0.
std::optional<bool> Boolean(const pugi::xml_node& node) {
  // The comparison is case-sensitive, and "TRUE" or an empty element gives nothing instead of
  // false, so that callers can refuse it.
  const std::string v = Trimmed(node);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

// Without a default label a compiler can warn when a new state has no name here; the last return
// only covers values outside the enum.
const char* JobStateName(JobState s) {
  switch (s) {
    case JobState::Pending:
      return "Pending";
    case JobState::Processing:
      return "Processing";
    case JobState::Completed:
      return "Completed";
    case JobState::Canceled:
      return "Canceled";
    case JobState::Aborted:
      return "Aborted";
  }
  return "Aborted";
}

}  // namespace

// Fills in what the ability record tells. The serial number, uuid and admin URI stay empty and are
// the caller's to set before CapabilitiesXml.
ScannerInfo InfoFromAbility(const ScannerAbilityEx& ability) {
  ScannerInfo info;
  const std::string vendor = client::RecordText(ability.Vendor, sizeof ability.Vendor);
  const std::string product = client::RecordText(ability.Product, sizeof ability.Product);
  info.makeAndModel = vendor.empty() ? product : vendor + " " + product;
  info.maxWidth = client::MaxScanWidth(ability);
  info.maxLength = client::MaxScanLength(ability);
  info.duplex = (ability.dwFlags72 & kDuplexCapable) != 0;
  int optical = 0;
  for (WORD r : ability.wOpticalRes) optical = std::max(optical, static_cast<int>(r));
  // The largest reported value counts, capped at 600; below 100 it is taken as not usable and
  // replaced by 600. So 1200 gives 600, 240 stays 240 and 0 gives 600.
  info.maxResolution = optical >= 100 ? std::min(optical, 600) : 600;
  // Keeps the list ascending, as ScannerInfo requires: a maximum of 240 leaves 75, 100, 150, 200
  // and 240.
  for (int r : {75, 100, 150, 200, 240, 300, 400, 600})
    if (r <= info.maxResolution) info.resolutions.push_back(r);
  return info;
}

// Used for writing the capabilities and for matching a request, so a client can send back exactly
// the word it was offered.
const char* ColorModeName(ColorMode mode) {
  switch (mode) {
    case ColorMode::BlackAndWhite1:
      return "BlackAndWhite1";
    case ColorMode::Grayscale8:
      return "Grayscale8";
    case ColorMode::RGB24:
      return "RGB24";
  }
  return "RGB24";
}

const char* MimeType(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Jpeg:
      return "image/jpeg";
    case DocumentFormat::Png:
      return "image/png";
    case DocumentFormat::Pdf:
      return "application/pdf";
  }
  return "image/jpeg";
}

// Only a feeder is described, in line with ParseScanSettings accepting no other InputSource. Both
// the duplex section and the Duplex option depend on info.duplex and must appear together.
std::string CapabilitiesXml(const ScannerInfo& info) {
  pugi::xml_document doc;
  auto root = Root(doc, "scan:ScannerCapabilities");
  Add(root, "pwg:MakeAndModel", info.makeAndModel);
  if (!info.serialNumber.empty()) Add(root, "pwg:SerialNumber", info.serialNumber);
  Add(root, "scan:UUID", info.uuid);
  if (!info.adminUri.empty()) Add(root, "scan:AdminURI", info.adminUri);
  auto adf = root.append_child("scan:Adf");
  AddInputCaps(adf, "scan:AdfSimplexInputCaps", info);
  if (info.duplex) AddInputCaps(adf, "scan:AdfDuplexInputCaps", info);
  Add(adf, "scan:FeederCapacity", 50);
  auto options = adf.append_child("scan:AdfOptions");
  Add(options, "scan:AdfOption", "DetectPaperLoaded");
  if (info.duplex) Add(options, "scan:AdfOption", "Duplex");
  // The service finds blank pages itself and leaves them out when a job asks.
  Add(root, "scan:BlankPageDetection", "true");
  Add(root, "scan:BlankPageDetectionAndRemoval", "true");
  return Document(doc);
}

// Stops at the first problem: `return error = ..., std::nullopt` uses the comma operator to set
// the message and then return nothing. On success `error` is left untouched.
std::optional<ScanSettings> ParseScanSettings(std::string_view body, const ScannerInfo& info,
                                              std::string& error) {
  if (body.size() > kMaxSettingsBytes) return error = "the settings are too large", std::nullopt;
  pugi::xml_document doc;
  // pugixml reads no DTD and expands no entities beyond the predefined ones: nothing is fetched.
  const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return error = std::string("not XML: ") + parsed.description(), std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "ScanSettings") return error = "not a ScanSettings document", std::nullopt;

  ScanSettings s;
  // The whole feeder is the starting area, since a region may leave elements out. With only an
  // XOffset of 300 on a 2550-wide feeder, the width stays 2550 here and is cut to 2250 further
  // down.
  s.width = info.maxWidth;
  s.height = info.maxLength;
  if (auto source = Child(root, "InputSource")) {
    const std::string v = Trimmed(source);
    if (v != "Feeder") return error = "the scanner has only a feeder, not " + v, std::nullopt;
  }
  if (auto duplex = Child(root, "Duplex")) {
    const auto v = Boolean(duplex);
    if (!v) return error = "Duplex is true or false", std::nullopt;
    s.duplex = *v;
  }
  if (auto removal = Child(root, "BlankPageDetectionAndRemoval")) {
    // Unset and false differ: unset leaves the choice to the service's default. A malformed value
    // is therefore refused instead of being passed on as unset.
    s.blankRemoval = Boolean(removal);
    if (!s.blankRemoval) return error = "BlankPageDetectionAndRemoval is true or false", std::nullopt;
  }
  // Tests the value, not the element's presence, so an explicit Duplex of false is fine on a
  // one-sided scanner.
  if (s.duplex && !info.duplex) return error = "this scanner reads one side only", std::nullopt;
  if (auto mode = Child(root, "ColorMode")) {
    const std::string v = Trimmed(mode);
    bool known = false;
    for (ColorMode m : {ColorMode::BlackAndWhite1, ColorMode::Grayscale8, ColorMode::RGB24})
      if (v == ColorModeName(m)) s.mode = m, known = true;
    if (!known) return error = "unknown ColorMode " + v, std::nullopt;
  }
  const pugi::xml_node xres = Child(root, "XResolution"), yres = Child(root, "YResolution");
  if (xres || yres) {
    // An axis left out takes the other's value: XResolution 300 alone means 300 by 300, while 300
    // by 600 is refused.
    const auto x = xres ? Number(xres, 100000) : Number(yres, 100000);
    const auto y = yres ? Number(yres, 100000) : x;
    if (!x || !y || *x != *y ||
        std::find(info.resolutions.begin(), info.resolutions.end(), *x) == info.resolutions.end())
      return error = "the resolution is not one the scanner offers", std::nullopt;
    s.resolution = *x;
  }
  // DocumentFormatExt says what the client wants where both are given.
  pugi::xml_node format = Child(root, "DocumentFormatExt");
  // The older element is read only when the Ext one is absent. An unknown Ext value is an error
  // even if DocumentFormat holds a known type.
  if (!format) format = Child(root, "DocumentFormat");
  if (format) {
    const std::string v = Trimmed(format);
    bool known = false;
    for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf})
      if (v == MimeType(f)) s.format = f, known = true;
    if (!known) return error = "unknown DocumentFormat " + v, std::nullopt;
  }
  if (auto regions = Child(root, "ScanRegions")) {
    // Only the first region is read; the capabilities advertise a maximum of one.
    const pugi::xml_node region = Child(regions, "ScanRegion");
    if (!region) return error = "ScanRegions without a ScanRegion", std::nullopt;
    // Missing units are accepted and the numbers taken as 1/300 inch. The "escl:" here is part of
    // the element's text, so LocalName does not strip it.
    if (auto units = Child(region, "ContentRegionUnits");
        units && Trimmed(units) != "escl:ThreeHundredthsOfInches")
      return error = "the region's units are not ThreeHundredthsOfInches", std::nullopt;
    const struct {
      const char* name;
      int* field;
    } fields[] = {{"XOffset", &s.x}, {"YOffset", &s.y}, {"Width", &s.width}, {"Height", &s.height}};
    for (const auto& f : fields) {
      const pugi::xml_node n = Child(region, f.name);
      if (!n) continue;
      const auto v = Number(n, 100000);
      if (!v) return error = std::string("bad ") + f.name, std::nullopt;
      *f.field = *v;
    }
    // Must come before the clamping: with both offsets inside the feeder, the subtractions below
    // stay positive. An x of 50 with a width of 2550 on a 2550-wide feeder becomes a width of
    // 2500.
    if (s.x >= info.maxWidth || s.y >= info.maxLength)
      return error = "the region is off the feeder", std::nullopt;
    // Clients round the page size up a little: a region beyond the feeder is held to it.
    s.width = std::min(s.width, info.maxWidth - s.x);
    s.height = std::min(s.height, info.maxLength - s.y);
    // Checked on the clamped size, so an x of 2540 on a 2550-wide feeder leaves 10 and is refused,
    // however wide the request was.
    if (s.width < kMinEdge || s.height < kMinEdge) return error = "the region is too small", std::nullopt;
  }
  return s;
}

std::string StatusXml(ScannerState state, AdfState adf, const std::vector<JobInfo>& jobs) {
  pugi::xml_document doc;
  auto root = Root(doc, "scan:ScannerStatus");
  Add(root, "pwg:State",
      state == ScannerState::Processing ? "Processing"
      : state == ScannerState::Down     ? "Down"
                                        : "Idle");
  Add(root, "scan:AdfState",
      adf == AdfState::Loaded  ? "ScannerAdfLoaded"
      : adf == AdfState::Empty ? "ScannerAdfEmpty"
                               : "ScannerAdfJam");
  // The Jobs element is left out entirely when there is nothing to list, instead of being written
  // empty.
  if (!jobs.empty()) {
    auto list = root.append_child("scan:Jobs");
    for (const JobInfo& j : jobs) {
      auto info = list.append_child("scan:JobInfo");
      Add(info, "pwg:JobUri", j.uri);
      Add(info, "pwg:JobUuid", j.uuid);
      Add(info, "scan:Age", j.ageSeconds);
      Add(info, "pwg:ImagesCompleted", j.imagesCompleted);
      Add(info, "pwg:ImagesToTransfer", j.imagesToTransfer);
      Add(info, "pwg:JobState", JobStateName(j.state));
      if (!j.reason.empty()) Add(info.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", j.reason);
    }
  }
  return Document(doc);
}

// Sixteen random bytes become 32 lower-case digits, the high half of each byte first: 0x3f gives
// "3f". Callers must test for the empty string before using the id.
std::string NewJobId() {
  unsigned char bytes[16];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Upper-case digits are refused because NewJobId never makes them; the job routes of the HTTP
// front match the same shape.
bool IsJobId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef. Text of another
// length comes back unchanged, which also keeps substr from throwing on a short one.
std::string UuidOf(std::string_view id) {
  if (id.size() != 32) return std::string(id);
  return std::string(id.substr(0, 8)) + "-" + std::string(id.substr(8, 4)) + "-" +
         std::string(id.substr(12, 4)) + "-" + std::string(id.substr(16, 4)) + "-" +
         std::string(id.substr(20));
}

}  // namespace trx9::scand
