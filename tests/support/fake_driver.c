// SPDX-License-Identifier: MIT
/* A stand-in driver library for the utility's and trx9-scan's tests. It binds like the real
   driver and scans a feeder of sheets, delivering the image of fake_page.h. Its answers come
   from environment variables that a test sets before the call:
     FAKE_TRX9_INIT_DRIVER   InitializeDriver's results, one per call, comma-separated; the
                             last one repeats (default "1")
     FAKE_TRX9_INIT_SCANNER  InitializeScanner's results, the same way (default "1")
     FAKE_TRX9_STATUS        GetScannerStatus(Ex)'s status codes, the same way; when empty or
                             unset, the status of the last failure (0 at first)
     FAKE_TRX9_ABILITY_EX    "1": the short record says a long one exists (byte 0x13 = 1) and
                             the long one is 0xA5 throughout; "2": it says so and the long
                             one is a scanner's (area, bounds below)
     FAKE_TRX9_MAX_AREA      "W,L": maximum scan width and length in 1/300 inch (capability
                             bytes 0x50/0x52 and the short record's 0x16/0x18), default
                             2550,4200
     FAKE_TRX9_BOUNDS        "a,b,c,d,e": pixel bounds at 0x6C..0x70 (line art, grey, colour,
                             halftone), default 8,1,1,8,8; SetScanParameter refuses (151) a
                             PixelNum that is not a multiple of its mode's bound
     FAKE_TRX9_PAPER         sheets in the feeder at load and at FakeReset (default 0)
     FAKE_TRX9_FAIL          "Name#n=status,...": the n-th call of export Name fails with status
     FAKE_TRX9_LOG           a file that receives the call log too (for other processes)
   Scanning follows the driver's single-page mode: SetScanParameter, StartScan, ReadScan of
   whole lines up to LineNum, StopScan, which feeds the sheet out. A duplex sheet (ScanMethod
   4) gives its rear page at the next StartScan; the feeder reports paper until then. Invert 1
   delivers the negative. FakeCallCount(name), FakeCallLog(), FakeLastParameter(),
   FakeGammaTable(), FakeLoadPaper(), FakeSetReadHook() and FakeReset() serve in-process tests.
   The scanner has no buttons (InitialButton and ReadPushButton fail with 151).
   Built without InitializeScanner when FAKE_OMIT_INITIALIZE_SCANNER is defined. */
#define TRX9_BUILDING_DRIVER 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_page.h"
#include "trx9driver.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

enum {
  kInitDriver,
  kInitScanner,
  kTerminate,
  kStatus,
  kAbility,
  kAbilityEx,
  kSetParameter,
  kGamma,
  kStart,
  kRead,
  kStop,
  kAdf,
  kCancel,
  kCounters
};
static const char* const kNames[kCounters] = {"InitializeDriver", "InitializeScanner", "TerminateDriver",
                                              "GetScannerStatus", "GetScannerAbility", "GetScannerAbilityEx",
                                              "SetScanParameter", "SetGammaTable",     "StartScan",
                                              "ReadScan",         "StopScan",          "GetADFStatus",
                                              "DoCancel"};
static int g_calls[kCounters];

static DWORD g_lastStatus;
static int g_sheets = -1; /* -1: not loaded from the environment yet */
static int g_rearPending;
static int g_scanning;
static int g_fromMemory;
static int g_cancelled;
static int g_paramsSet;
static int g_page;
static int g_linesLeft;
static ScanParameter g_params;
static BYTE g_gamma[3][256];
static char g_log[1 << 16];
static size_t g_logLength;
static void (*g_readHook)(int call, void* context);
static void* g_readContext;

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

static void Log(const char* entry) {
  size_t n = strlen(entry);
  if (g_logLength + n + 2 < sizeof g_log) {
    memcpy(g_log + g_logLength, entry, n);
    g_logLength += n;
    g_log[g_logLength++] = '\n';
    g_log[g_logLength] = '\0';
  }
  const char* file = getenv("FAKE_TRX9_LOG");
  if (file != NULL && *file != '\0') {
    FILE* f = fopen(file, "a");
    if (f != NULL) {
      fprintf(f, "%s\n", entry);
      fclose(f);
    }
  }
}

/* Counts the call and answers whether FAKE_TRX9_FAIL makes this one fail (its status set). */
static int Called(int which) {
  int n = ++g_calls[which];
  const char* text = getenv("FAKE_TRX9_FAIL");
  if (text == NULL) return 0;
  char want[64];
  snprintf(want, sizeof want, "%s#%d=", kNames[which], n);
  const char* hit = strstr(text, want);
  while (hit != NULL && hit != text && hit[-1] != ',') hit = strstr(hit + 1, want);
  if (hit == NULL) return 0;
  g_lastStatus = (DWORD)strtoul(hit + strlen(want), NULL, 10);
  return 1;
}

static void LoadPaperFromEnvironment(void) {
  if (g_sheets < 0) g_sheets = (int)NthValue("FAKE_TRX9_PAPER", 0, 0);
}

static int Bound(int mode) {
  int at = mode == 0 ? 0 : mode == 1 ? 3 : mode == 2 ? 1 : 2;
  static const int kDefaults[5] = {8, 1, 1, 8, 8};
  return (int)NthValue("FAKE_TRX9_BOUNDS", at, kDefaults[at]);
}

FAKE_EXPORT int FakeCallCount(const char* name) {
  for (int i = 0; i < kCounters; ++i) {
    if (strcmp(name, kNames[i]) == 0) return g_calls[i];
  }
  return -1;
}

FAKE_EXPORT const char* FakeCallLog(void) {
  return g_log;
}

FAKE_EXPORT void FakeLastParameter(ScanParameter* out) {
  *out = g_params;
}

FAKE_EXPORT void FakeGammaTable(int channel, BYTE* out) {
  if (channel >= 1 && channel <= 3) memcpy(out, g_gamma[channel - 1], 256);
}

FAKE_EXPORT void FakeLoadPaper(int sheets) {
  g_sheets = sheets;
  g_rearPending = 0;
}

FAKE_EXPORT void FakeSetReadHook(void (*hook)(int call, void* context), void* context) {
  g_readHook = hook;
  g_readContext = context;
}

FAKE_EXPORT void FakeReset(void) {
  memset(g_calls, 0, sizeof g_calls);
  g_lastStatus = 0;
  g_sheets = -1;
  g_rearPending = g_scanning = g_fromMemory = g_cancelled = g_paramsSet = g_page = g_linesLeft = 0;
  memset(&g_params, 0, sizeof g_params);
  memset(g_gamma, 0, sizeof g_gamma);
  g_logLength = 0;
  g_log[0] = '\0';
  g_readHook = NULL;
  g_readContext = NULL;
}

static DWORD StatusAnswer(int n) {
  const char* text = getenv("FAKE_TRX9_STATUS");
  if (text == NULL || *text == '\0') return g_lastStatus;
  return (DWORD)NthValue("FAKE_TRX9_STATUS", n, 0);
}

BOOL InitializeDriver(void) {
  int n = g_calls[kInitDriver]++;
  Log("InitializeDriver");
  return (BOOL)NthValue("FAKE_TRX9_INIT_DRIVER", n, 1);
}

#ifndef FAKE_OMIT_INITIALIZE_SCANNER
BOOL InitializeScanner(void) {
  int n = g_calls[kInitScanner]++;
  return (BOOL)NthValue("FAKE_TRX9_INIT_SCANNER", n, 1);
}
#endif

BOOL TRX9SetRegistryString(const char* name, const char* value) {
  char entry[300];
  snprintf(entry, sizeof entry, "TRX9SetRegistryString %s %s", name ? name : "(null)",
           value ? value : "(null)");
  Log(entry);
  return name != NULL && *name != '\0';
}

BOOL TerminateDriver(void) {
  ++g_calls[kTerminate];
  Log("TerminateDriver");
  return 1;
}

BOOL GetScannerStatus(void* r1, void* r2, void* r3, BYTE* status) {
  (void)r1;
  (void)r2;
  (void)r3;
  int n = g_calls[kStatus]++;
  *status = (BYTE)StatusAnswer(n);
  Log("GetScannerStatus");
  return 1;
}

BOOL GetScannerStatusEx(void* r1, void* r2, void* r3, DWORD* status) {
  (void)r1;
  (void)r2;
  (void)r3;
  int n = g_calls[kStatus]++;
  *status = StatusAnswer(n);
  Log("GetScannerStatusEx");
  return 1;
}

static void PutWord(BYTE* p, int v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}

/* Byte i of the short record is 0x40 + i, so every converted field is recognisable; the
   maximum area is set only when FAKE_TRX9_MAX_AREA asks for it. */
BOOL GetScannerAbility(ScannerAbility* ability) {
  ++g_calls[kAbility];
  BYTE* p = (BYTE*)ability;
  for (int i = 0; i < (int)sizeof *ability; ++i) p[i] = (BYTE)(0x40 + i);
  p[0x13] = (BYTE)NthValue("FAKE_TRX9_ABILITY_EX", 0, 0);
  const char* area = getenv("FAKE_TRX9_MAX_AREA");
  if (area != NULL && *area != '\0') {
    PutWord(p + 0x16, (int)NthValue("FAKE_TRX9_MAX_AREA", 0, 2550));
    PutWord(p + 0x18, (int)NthValue("FAKE_TRX9_MAX_AREA", 1, 4200));
  }
  return 1;
}

BOOL GetScannerAbilityEx(ScannerAbilityEx* ability) {
  ++g_calls[kAbilityEx];
  BYTE* p = (BYTE*)ability;
  if (NthValue("FAKE_TRX9_ABILITY_EX", 0, 0) == 1) {
    memset(ability, 0xA5, sizeof *ability);
    return 1;
  }
  memset(ability, 0, sizeof *ability);
  memcpy(ability->Vendor, "FAKE", 4);
  memcpy(ability->Product, "Stand-in TRX9", 13);
  memcpy(ability->Revision, "0.1", 3);
  memcpy(ability->InterfaceName, "FAKE", 4);
  PutWord(p + 0x50, (int)NthValue("FAKE_TRX9_MAX_AREA", 0, 2550));
  PutWord(p + 0x52, (int)NthValue("FAKE_TRX9_MAX_AREA", 1, 4200));
  ability->wInquiry77 = ability->wMaxXRes;
  ability->wInquiry79 = ability->wMaxYRes;
  ability->wOpticalRes[0] = ability->wOpticalRes[1] = 600;
  ability->byLineArtBound = (BYTE)Bound(0);
  ability->byGrayBound = (BYTE)Bound(2);
  ability->byColorBound = (BYTE)Bound(3);
  ability->byHalftoneBound = (BYTE)Bound(1);
  ability->byBound70 = (BYTE)NthValue("FAKE_TRX9_BOUNDS", 4, 8);
  ability->byButtons = 3;
  return 1;
}

BOOL SetGammaTable(BYTE* table, BYTE color, DWORD length) {
  char entry[48];
  snprintf(entry, sizeof entry, "SetGammaTable %u %u", (unsigned)color, (unsigned)length);
  Log(entry);
  if (Called(kGamma)) return 0;
  if (color >= 1 && color <= 3) memcpy(g_gamma[color - 1], table, 256);
  return 1;
}

BOOL SetScanParameter(ScanParameter* parameter) {
  Log("SetScanParameter");
  LoadPaperFromEnvironment();
  if (Called(kSetParameter)) return 0;
  if (g_rearPending) return 1; /* the stored rear page keeps its parameters */
  const BYTE method = parameter->ScanMethod;
  if ((method == 1 || method == 4 || method == 5) && g_sheets <= 0) {
    g_lastStatus = 105;
    return 0;
  }
  if ((method == 4 && (parameter->byPagesThisJob & 1)) || parameter->BitPerPixel == 0 ||
      parameter->PixelNum % Bound(parameter->ScanMode) != 0) {
    g_lastStatus = 151;
    return 0;
  }
  g_params = *parameter;
  g_paramsSet = 1;
  return 1;
}

BOOL StartScan(void) {
  Log("StartScan");
  LoadPaperFromEnvironment();
  if (Called(kStart)) return 0;
  if (g_rearPending) {
    g_fromMemory = 1;
  } else if (!g_paramsSet || g_sheets <= 0) {
    g_lastStatus = g_paramsSet ? 105 : 151;
    return 0;
  } else {
    g_fromMemory = 0;
  }
  ++g_page;
  g_scanning = 1;
  g_linesLeft = g_params.LineNum;
  return 1;
}

BOOL ReadScan(BYTE* flag, BYTE* buffer, DWORD count) {
  const DWORD lineSize = (DWORD)g_params.PixelNum * g_params.BitPerPixel / 8;
  char entry[48];
  snprintf(entry, sizeof entry, "ReadScan %u", lineSize ? (unsigned)(count / lineSize) : 0u);
  Log(entry);
  int call = g_calls[kRead] + 1;
  if (Called(kRead)) return 0;
  if (!g_scanning) {
    g_lastStatus = 150;
    return 0;
  }
  if (lineSize == 0 || count % lineSize != 0 || count / lineSize > (DWORD)g_linesLeft) {
    g_lastStatus = 151;
    return 0;
  }
  const int first = g_params.LineNum - g_linesLeft;
  const int lines = (int)(count / lineSize);
  for (int l = 0; l < lines; ++l) {
    BYTE* row = buffer + (size_t)l * lineSize;
    for (DWORD i = 0; i < lineSize; ++i) {
      BYTE b = FakePageByte(g_page, g_params.BitPerPixel, first + l, (int)i);
      row[i] = g_params.Invert == 1 ? (BYTE)~b : b;
    }
  }
  g_linesLeft -= lines;
  if (g_fromMemory) *flag = 0;
  if (g_readHook) g_readHook(call, g_readContext);
  return 1;
}

BOOL StopScan(void) {
  Log("StopScan");
  if (Called(kStop)) return 0;
  if (!g_scanning) return 1;
  g_scanning = 0;
  g_paramsSet = 0;   /* single-page mode: every page ends the job */
  if (g_cancelled) { /* the sheet is withdrawn and a stored rear page dropped */
    g_cancelled = 0;
    if (!g_fromMemory && g_sheets > 0) --g_sheets;
    g_rearPending = 0;
  } else if (g_fromMemory) {
    g_rearPending = 0;
  } else {
    if (g_sheets > 0) --g_sheets;
    if (g_params.ScanMethod == 4) g_rearPending = 1;
  }
  g_fromMemory = 0;
  return 1;
}

BOOL GetADFStatus(BYTE* status) {
  Log("GetADFStatus");
  LoadPaperFromEnvironment();
  if (Called(kAdf)) return 0;
  *status = (BYTE)((g_sheets > 0 || g_rearPending) ? 1 : 0);
  return 1;
}

BOOL SetPowerSaveTime(WORD minutes) {
  (void)minutes;
  return 1;
}

/* A scanner without buttons. */
BOOL InitialButton(ButtonInfo* info) {
  (void)info;
  g_lastStatus = 151;
  return 0;
}

BOOL ReadPushButton(BYTE* record) {
  (void)record;
  g_lastStatus = 151;
  return 0;
}

void DoCancel(void) {
  Log("DoCancel");
  ++g_calls[kCancel];
  g_cancelled = 1;
}
