// SPDX-License-Identifier: MIT
// Every status code is named once, in trx9driver.h; the driver's sources use the names. A
// status number written as a literal where a status is raised, set, returned, compared or
// stored is found here. Numbers elsewhere (resolutions, table values) are not statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The codes the public header names (0 is success, not a code to hide).
std::set<unsigned> PublicCodes() {
  const std::string header = Read(TRX9_SOURCE_DIR "/driver/include/trx9driver.h");
  static const std::regex kName(R"(TRX9_STATUS_\w+\s*=\s*(\d+))");
  std::set<unsigned> codes;
  for (std::sregex_iterator it(header.begin(), header.end(), kName), end; it != end; ++it) {
    if (unsigned code = std::stoul((*it)[1]); code != 0) codes.insert(code);
  }
  return codes;
}

// Code without comments and string literals, line by line.
std::vector<std::string> CodeLines(const std::string& source) {
  static const std::regex kNoise(R"(//[^\n]*|/\*[\s\S]*?\*/|"(\\.|[^"\\\n])*"|'(\\.|[^'\\\n])*')");
  std::vector<std::string> lines;
  std::istringstream in(std::regex_replace(source, kNoise, "\"\""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The status literal on the line, or 0.
unsigned StatusLiteral(const std::string& line, const std::set<unsigned>& codes) {
  static const std::regex kContexts[] = {
      std::regex(R"(\b(Raise|Check|SetLastStatus|Fail|DriverError)\s*[({]\s*(\d+)\s*[)}])"),
      std::regex(R"(\breturn\s+()(\d+)\s*;)"),
      std::regex(R"(\w*([Ss]tatus|[Cc]ode|[Ee]rror)\w*(?:\(\))?\s*(?:[!=]=|=)\s*(\d+)\b)"),
  };
  for (const std::regex& context : kContexts) {
    for (std::sregex_iterator it(line.begin(), line.end(), context), end; it != end; ++it) {
      if (unsigned n = std::stoul((*it)[2]); codes.count(n)) return n;
    }
  }
  return 0;
}

TEST(StatusLiterals, FoundWhereAStatusIsRaisedSetReturnedComparedOrStored) {
  const std::set<unsigned> codes = PublicCodes();
  ASSERT_TRUE(codes.count(151) && codes.count(3006));
  struct Case {
    const char* line;
    unsigned found;
  } const cases[] = {
      {"Raise(151);", 151},
      {"SetLastStatus(250);", 250},
      {"throw DriverError{129};", 129},
      {"    case 0x8004: return 184;", 184},
      {"if (LastStatus() == 164) return false;", 164},
      {"errorCode_ = 186;", 186},
      {"return status::kBadParameter;", 0},
      {"Raise(status::kSystem);", 0},
      {"const uint16_t snapped = dev.XRes > 300 ? 600 : 150;", 0},  // a resolution
      {"uint32_t connectTimeoutMs = 250;", 0},
      {"return s.inquiry[91] == 129;", 0},
      {"return 1;", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLiteral(c.line, codes), c.found) << c.line;
  EXPECT_TRUE(CodeLines("Raise(151);  // 151\nx = \"return 151;\";")[1].find("151") == std::string::npos);
}

TEST(StatusLiterals, NoneInTheDriverSources) {
  const std::set<unsigned> codes = PublicCodes();
  const std::filesystem::path driver = TRX9_SOURCE_DIR "/driver";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(driver)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    if (path.parent_path() == driver / "include") continue;
    ++files;
    const std::vector<std::string> lines = CodeLines(Read(path));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (unsigned n = StatusLiteral(lines[i], codes))
        ADD_FAILURE() << path.string() << ":" << i + 1 << ": status " << n << " as a number: " << lines[i];
    }
  }
  EXPECT_GT(files, 50u);
}

}  // namespace
