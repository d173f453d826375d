// SPDX-License-Identifier: MIT
// The eSCL documents the service speaks: the scanner's capabilities and status as XML, and a
// client's ScanSettings read into a scan request checked against those capabilities. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trx9driver.h"

namespace trx9::scand {

// Lengths are in 1/300 inch, eSCL's ThreeHundredthsOfInches.
struct ScannerInfo {
  std::string makeAndModel;
  std::string serialNumber;
  std::string uuid;      // 8-4-4-4-12 hex digits
  std::string adminUri;  // may be empty
  int maxWidth = 2550;
  int maxLength = 4200;
  bool duplex = false;
  int maxResolution = 600;
  std::vector<int> resolutions;  // ascending
};

// The scanner's capabilities as the driver reports them; duplex from capability bit 0x2000.
ScannerInfo InfoFromAbility(const ScannerAbilityEx& ability);

enum class ColorMode { BlackAndWhite1, Grayscale8, RGB24 };
enum class DocumentFormat { Jpeg, Png, Pdf };

const char* ColorModeName(ColorMode mode);
const char* MimeType(DocumentFormat format);

struct ScanSettings {
  ColorMode mode = ColorMode::RGB24;
  int resolution = 300;
  bool duplex = false;
  DocumentFormat format = DocumentFormat::Jpeg;
  int x = 0, y = 0, width = 0, height = 0;  // 1/300 inch from the feeder's top left corner
  // scan:BlankPageDetectionAndRemoval: unset when the client does not say (the service's
  // default applies).
  std::optional<bool> blankRemoval;
};

// The largest ScanSettings document accepted.
inline constexpr size_t kMaxSettingsBytes = 64 * 1024;

// Reads a ScanSettings document. Missing elements take the defaults (the whole feeder width and
// length, colour, 300 dpi, JPEG); an unknown mode, format or source, a resolution or area the
// scanner does not offer, or a body that is not such a document gives nothing with `error`.
std::optional<ScanSettings> ParseScanSettings(std::string_view body, const ScannerInfo& info,
                                              std::string& error);

std::string CapabilitiesXml(const ScannerInfo& info);

enum class AdfState { Loaded, Empty, Jam };
enum class JobState { Pending, Processing, Completed, Canceled, Aborted };

struct JobInfo {
  std::string uri;  // /eSCL/ScanJobs/<id>
  std::string uuid;
  JobState state = JobState::Pending;
  std::string reason;  // a pwg JobStateReason keyword
  int imagesCompleted = 0;
  int imagesToTransfer = 0;
  int64_t ageSeconds = 0;
};

enum class ScannerState { Idle, Processing, Down };
std::string StatusXml(ScannerState state, AdfState adf, const std::vector<JobInfo>& jobs);

// A job identifier: 32 hex digits of random, or empty when the kernel gives no random.
std::string NewJobId();
// True for exactly the shape NewJobId makes.
bool IsJobId(std::string_view text);
// The 8-4-4-4-12 form of a 32-digit job id.
std::string UuidOf(std::string_view id);

}  // namespace trx9::scand
