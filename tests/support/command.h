// SPDX-License-Identifier: MIT
// Runs an independent tool (tiffinfo, pdfimages, qpdf, djpeg) and captures what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace trx9::test {

struct CommandResult {
  int status = -1;  // exit code
  std::string out;  // standard output and error together
};

// Arguments are quoted for the shell, so file names with spaces stay one argument.
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    line += " '";
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  line += " 2>&1";
  CommandResult result;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace trx9::test
