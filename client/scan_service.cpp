// SPDX-License-Identifier: MIT
#include "client/scan_service.h"

#include "platform/files.h"
#include "platform/folders.h"

namespace trx9::client {
namespace {

// An address as the service writes it, nothing else: the file may be anyone's in /run.
bool PlainUrl(const std::string& url) {
  // rfind with position 0 can match only at the start, so it works as a prefix test; an empty
  // string fails it. The length cap and the character list below keep spaces, quotes and control
  // characters out of the sentence shown to the user.
  if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) || url.size() > 200) return false;
  for (char c : url)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == ':' || c == '/' || c == '-' || c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

std::string UserServiceNoticePath() {
  const std::string dir = platform::folders::PrivateRuntimeDir();
  return dir.empty() ? std::string() : platform::folders::Join(dir, "trx9-scand.url");
}

std::string RunningScanService() {
  // The user's own service comes before the system's. A notice that cannot be read, or whose text
  // is not a plain address, does not end the search; the next one is tried.
  for (const std::string& path : {UserServiceNoticePath(), std::string(kSystemServiceNoticePath)}) {
    if (path.empty()) continue;
    auto text = platform::files::ReadFile(path, 256);
    if (!text) continue;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (PlainUrl(*text)) return *text;
  }
  return {};
}

std::string ScanServiceSentence() {
  const std::string url = RunningScanService();
  if (url.empty()) return {};
  return "The scan service trx9-scand holds the scanner: scan through it at " + url +
         " with any eSCL (AirScan) client, such as scanimage or simple-scan with sane-airscan.";
}

}  // namespace trx9::client
