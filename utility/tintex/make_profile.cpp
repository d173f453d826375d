// SPDX-License-Identifier: MIT
// tintex-profile: writes an RGB input profile (matrix and tone curve) for a scanner, the kind
// tintex.so converts from. The simulator's models get theirs at build time from the table in
// utility/tintex/profiles.cmake; users make one for their own scanner the same way.
#include <lcms2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Builds an RGB profile in memory from command-line colour values and writes it to the named file.
// main starts from defaults, lets the options replace them, has lcms2 make and serialise the
// profile, and patches the creation date into the finished bytes if one was given. The output is
// opened only once those bytes are complete, so an earlier failure leaves an existing file
// untouched. Wrong arguments exit with 2, a failed profile or write with 1.
bool Numbers(const char* text, std::vector<double>& out, size_t count) {
  out.clear();
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // Nothing was parsed, as at the second comma of 0.3,,0.4.
    if (end == p) return false;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return out.size() == count;
}

// The header's creation date (bytes 24..35: year, month, day, hour, minute, second, each a
// big-endian 16-bit number), so that a build stamps its own date rather than the clock's.
void StampCreated(std::vector<uint8_t>& icc, std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, while the header wants the full year and months
  // from 1.
  const int fields[6] = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                         utc.tm_hour,        utc.tm_min,     utc.tm_sec};
  for (int i = 0; i < 6; ++i) {
    // High byte first: 2024 is 0x07E8 and is stored as 07 E8.
    icc[24 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    icc[25 + 2 * i] = static_cast<uint8_t>(fields[i] & 0xFF);
  }
}

int Usage() {
  std::fputs(
      "Usage: tintex-profile OUT.icc [--description TEXT] [--primaries RX,RY,GX,GY,BX,BY]\n"
      "                      [--white X,Y] [--gamma G] [--created SECONDS]\n"
      "Writes an RGB input profile: chromaticities of the red, green and blue primaries and the\n"
      "white point (CIE xy; default sRGB's and D65), one tone curve of exponent G for all three\n"
      "channels (default 2.0: data that quillet's tone table encoded with exponent 1/2).\n"
      "--created dates the profile SECONDS after 1970 (UTC; a build passes SOURCE_DATE_EPOCH)\n"
      "instead of now.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The output name must come first, so a lone --help also ends in the usage text.
  if (argc < 2 || argv[1][0] == '-') return Usage();
  const char* out = argv[1];
  std::string description = "Scanner RGB";
  std::vector<double> primaries = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  std::vector<double> white = {0.3127, 0.3290};
  double gamma = 2.0;
  long long created = -1;
  for (int i = 2; i < argc; ++i) {
    // An option given last, without its value, matches no branch below and ends in Usage().
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--description") == 0 && more) {
      description = argv[++i];
    } else if (std::strcmp(argv[i], "--primaries") == 0 && more) {
      if (!Numbers(argv[++i], primaries, 6)) return Usage();
    } else if (std::strcmp(argv[i], "--white") == 0 && more) {
      if (!Numbers(argv[++i], white, 2)) return Usage();
    } else if (std::strcmp(argv[i], "--gamma") == 0 && more) {
      gamma = std::strtod(argv[++i], nullptr);
      // Written as a negated range so that NaN is refused too; text without a number parses as 0
      // and fails as well.
      if (!(gamma > 0.1 && gamma < 10)) return Usage();
    } else if (std::strcmp(argv[i], "--created") == 0 && more) {
      char* end = nullptr;
      // The index moves on inside the call, so argv[i] below is the text just parsed, and end
      // equal to it means no digits were found.
      created = std::strtoll(argv[++i], &end, 10);
      // Years beyond 9999 would not fit the header's fields as dates.
      if (*end != '\0' || end == argv[i] || created < 0 || created > 253402300799LL) return Usage();
    } else {
      return Usage();
    }
  }
  const cmsCIExyY whitePoint = {white[0], white[1], 1.0};
  const cmsCIExyYTRIPLE rgb = {{primaries[0], primaries[1], 1.0},
                               {primaries[2], primaries[3], 1.0},
                               {primaries[4], primaries[5], 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&whitePoint, &rgb, curves);
  // The profile holds its own copies of the curve. Freeing it before the null check covers both
  // outcomes.
  cmsFreeToneCurve(curve);
  if (!profile) {
    std::fprintf(stderr, "tintex-profile: these chromaticities make no profile\n");
    return 1;
  }
  // lcms2 creates RGB profiles as display profiles, so the class has to be changed for a scanner.
  cmsSetDeviceClass(profile, cmsSigInputClass);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", description.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  cmsUInt32Number size = 0;
  std::vector<uint8_t> icc;
  // With no buffer, this call only reports the size needed. The minimum of 128 bytes, the length
  // of an ICC header, also keeps StampCreated's writes inside the vector.
  bool saved = cmsSaveProfileToMem(profile, nullptr, &size) && size >= 128;
  if (saved) {
    icc.resize(size);
    saved = cmsSaveProfileToMem(profile, icc.data(), &size);
  }
  cmsCloseProfile(profile);
  if (saved && created >= 0) StampCreated(icc, static_cast<std::time_t>(created));
  if (saved) {
    FILE* file = std::fopen(out, "wb");
    saved = file != nullptr && std::fwrite(icc.data(), 1, icc.size(), file) == icc.size();
    // Buffered data may reach the disk only at fclose, so its failure, for example on a full disk,
    // counts as a failed write.
    if (file != nullptr && std::fclose(file) != 0) saved = false;
  }
  if (!saved) {
    std::fprintf(stderr, "tintex-profile: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
