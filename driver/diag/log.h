// SPDX-License-Identifier: MIT
// The driver's diagnostics: the log ("TRX9Dbg.txt" in SAVEPATH), tuning values from
// "TRX9Dbg.ini" beside the library, and raw dumps.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace trx9 {

// Logger lifetime (process attach and detach). Start returns 0 or the failure code.
uint32_t LoggerStart(const std::string& logFilePath, uint32_t flags, int32_t level, bool buffered);
void LoggerStop();
int32_t LoggerLevel();
// True when a line of this level would be written.
bool LogEnabled(int level);

int DebugPrint(int level, const char* text);
int DebugPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int DebugVPrintf(int level, const char* format, va_list args);

bool RegisterLogThread(uint64_t threadId);
bool UnregisterLogThread(uint64_t threadId);

// Integer key `name` of section "Debug" in TRX9Dbg.ini beside the library, cached.
int QueryDebugValue(const char* name);
void ResetDebugValueCache();  // tests only

inline constexpr uint32_t kDumpReplace = 1;
inline constexpr uint32_t kDumpAppend = 2;
inline constexpr uint32_t kDumpInSavePath = 0x100;
// Writes a dump: mode low byte 2 append, 1 replace; bit 0x100 puts `name` in SAVEPATH.
// Replace with length 0 deletes the file. Failures are silent.
void DumpToFile(const std::string& name, const void* data, uint32_t length, uint32_t mode);

// Logs the CPU report (attach step) when the log is on; the frequency is measured once per
// process, when the log first needs it (a few ms, never at exit).
void LogCpuReport();
double CpuFrequencyMHz();

}  // namespace trx9
