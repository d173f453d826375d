/* A stand-in driver library for the binding tests. Each answer comes from an environment
   variable that the test sets before binding:
     FAKE_TRX9_INIT_DRIVER   InitializeDriver's results, one per call, comma-separated; the
                             last one repeats (default "1")
     FAKE_TRX9_INIT_SCANNER  InitializeScanner's results, the same way (default "1")
     FAKE_TRX9_STATUS        GetScannerStatus's status bytes, the same way (default "0")
     FAKE_TRX9_ABILITY_EX    "1": the short record says a long one exists (byte 0x13 = 1)
   FakeCallCount(name) tells how often an export was called; FakeReset() starts over.
   Built without InitializeScanner when FAKE_OMIT_INITIALIZE_SCANNER is defined. */
#define TRX9_BUILDING_DRIVER 1
#include <stdlib.h>
#include <string.h>

#include "trx9driver.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

enum { kInitDriver, kInitScanner, kTerminate, kStatus, kAbility, kAbilityEx, kCounters };
static const char* const kNames[kCounters] = {"InitializeDriver", "InitializeScanner", "TerminateDriver",
                                              "GetScannerStatus", "GetScannerAbility", "GetScannerAbilityEx"};
static int g_calls[kCounters];

/* The n-th entry (0-based) of a comma-separated list, the last one when n is past the end. */
static long NthValue(const char* var, int n, long def) {
  const char* text = getenv(var);
  if (text == NULL || *text == '\0') return def;
  long value = def;
  for (int i = 0; i <= n; ++i) {
    char* end = NULL;
    value = strtol(text, &end, 10);
    if (*end != ',') break;
    text = end + 1;
  }
  return value;
}

FAKE_EXPORT int FakeCallCount(const char* name) {
  for (int i = 0; i < kCounters; ++i) {
    if (strcmp(name, kNames[i]) == 0) return g_calls[i];
  }
  return -1;
}

FAKE_EXPORT void FakeReset(void) {
  memset(g_calls, 0, sizeof g_calls);
}

BOOL InitializeDriver(void) {
  int n = g_calls[kInitDriver]++;
  return (BOOL)NthValue("FAKE_TRX9_INIT_DRIVER", n, 1);
}

#ifndef FAKE_OMIT_INITIALIZE_SCANNER
BOOL InitializeScanner(void) {
  int n = g_calls[kInitScanner]++;
  return (BOOL)NthValue("FAKE_TRX9_INIT_SCANNER", n, 1);
}
#endif

BOOL TerminateDriver(void) {
  ++g_calls[kTerminate];
  return 1;
}

BOOL GetScannerStatus(void* r1, void* r2, void* r3, BYTE* status) {
  (void)r1;
  (void)r2;
  (void)r3;
  int n = g_calls[kStatus]++;
  *status = (BYTE)NthValue("FAKE_TRX9_STATUS", n, 0);
  return 1;
}

/* Byte i of the short record is 0x40 + i, so every converted field is recognisable. */
BOOL GetScannerAbility(ScannerAbility* ability) {
  ++g_calls[kAbility];
  BYTE* p = (BYTE*)ability;
  for (int i = 0; i < (int)sizeof *ability; ++i) p[i] = (BYTE)(0x40 + i);
  p[0x13] = (BYTE)NthValue("FAKE_TRX9_ABILITY_EX", 0, 0);
  return 1;
}

BOOL GetScannerAbilityEx(ScannerAbilityEx* ability) {
  ++g_calls[kAbilityEx];
  memset(ability, 0xA5, sizeof *ability);
  return 1;
}

BOOL SetGammaTable(BYTE* table, BYTE color, DWORD length) {
  (void)table;
  (void)color;
  (void)length;
  return 1;
}
BOOL SetScanParameter(ScanParameter* parameter) {
  (void)parameter;
  return 1;
}
BOOL ReadScan(BYTE* flag, BYTE* buffer, DWORD count) {
  (void)flag;
  memset(buffer, 0, count);
  return 1;
}
BOOL StopScan(void) {
  return 1;
}
BOOL StartScan(void) {
  return 1;
}
BOOL GetADFStatus(BYTE* status) {
  *status = 0;
  return 1;
}
BOOL SetPowerSaveTime(WORD minutes) {
  (void)minutes;
  return 1;
}
void DoCancel(void) {}
