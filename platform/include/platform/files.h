// SPDX-License-Identifier: MIT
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
// Reads a whole regular file; nullopt when it cannot be read, is no regular file (a FIFO or
// a device would block or never end) or exceeds maxBytes. `why` (optional) gets the reason.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = 256u << 20,
                                    std::string* why = nullptr);
// Replaces a file atomically: write a temporary file beside it, then rename.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);
bool FileExists(const std::string& path);

// For a file in a shared folder such as the temporary one: creates `folder` (0700) unless it
// exists, requires it to be a real directory of ours that nobody else may write, and opens
// `name` in it for appending, emptied, created 0600, never through a link. -1 when any of
// that does not hold.
int OpenPrivateFile(const std::string& folder, const std::string& name);
void CloseFile(int fd);

// Opens `path` for writing as a file of this user's: created 0600 when missing, never
// through a link, and refused (-1) when it exists as anything but a regular file of this
// user with a single name. `truncate` empties it only after those checks.
int OpenOwnFile(const std::string& path, bool truncate);
// Appends to `path` (opened as OpenOwnFile does) under an exclusive lock that other
// processes appending the same way respect; waits at most `lockWaitMs` for that lock and
// then writes anyway, so nothing is lost to a stuck process. False when it cannot be
// opened or written.
bool AppendToOwnFile(const std::string& path, const void* data, size_t length, uint32_t lockWaitMs);
enum class LockResult { Locked, Busy, Failed };
// Takes an exclusive lock without waiting (the "not shared" open of the dump writer).
LockResult TryLockExclusive(int fd);
bool RemoveFile(const std::string& path);
bool Truncate(int fd);
// Writes all bytes at the end of the file.
bool AppendAll(int fd, const void* data, size_t length);

// A file without a name in `folder`, for data that must not outlive the process: created
// exclusively, readable and writable by its owner only, and never reachable by a path, so
// nothing is left behind even when the process is killed. Linux's O_TMPFILE where the file
// system has it; elsewhere a file created exclusively (0600) and unlinked at once before
// anyone else can open it. -1 on failure. `way` (optional) tells which way was taken.
enum class UnnamedWay { TmpFile, UnlinkedAtOnce };
int CreateUnnamedFile(const std::string& folder, UnnamedWay* way = nullptr);
// Reads or writes exactly `length` bytes at `offset` (retrying short transfers); false on an
// error or, for reading, the end of the file.
bool ReadAt(int fd, void* data, size_t length, uint64_t offset);
bool WriteAt(int fd, const void* data, size_t length, uint64_t offset);

}  // namespace platform::files
