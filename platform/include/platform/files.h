// Files: temporary files, exclusive opens, the library's own file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::files {

struct TempFile {
  int fd = -1;
  std::string path;
};
// A new file in the temporary folder, created exclusively with mode 0600, named after
// `prefix`; nullopt when it cannot be created.
std::optional<TempFile> CreateTempFile(const std::string& prefix);

// The file name of the shared object or program that contains `address`.
std::string ModuleFileName(const void* address);

// Writes all bytes (retrying short writes). False on error.
bool WriteAll(int fd, const void* data, size_t length);
// Reads a whole file; nullopt when it cannot be read or exceeds maxBytes.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = 256u << 20);
// Replaces a file atomically: write a temporary file beside it, then rename.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);
bool FileExists(const std::string& path);

// For a file in a shared folder such as the temporary one: creates `folder` (0700) unless it
// exists, requires it to be a real directory of ours that nobody else may write, and opens
// `name` in it for appending, emptied, created 0600, never through a link. -1 when any of
// that does not hold.
int OpenPrivateFile(const std::string& folder, const std::string& name);
void CloseFile(int fd);

}  // namespace platform::files
