// SPDX-License-Identifier: MIT
/* A driver library that initialises at once and then refuses its capability calls as the
   real driver does while another program holds its call sequence: FALSE with status 150.
   REFUSING_ABILITY_FAILS is the number of GetScannerAbility calls refused (default 0), and
   REFUSING_ABILITY_STATUS their status (default 150). Binding tests only. */
#define TRX9_BUILDING_DRIVER 1
#include <stdlib.h>
#include <string.h>

#include "trx9driver.h"

static DWORD g_status;
static int g_calls;

static int Env(const char* name, int def) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? atoi(v) : def;
}

BOOL InitializeDriver(void) {
  return 1;
}
BOOL InitializeScanner(void) {
  return 1;
}
BOOL TerminateDriver(void) {
  return 1;
}

BOOL GetScannerStatus(void* a, void* b, void* c, BYTE* status) {
  (void)a;
  (void)b;
  (void)c;
  *status = (BYTE)g_status;
  return 1;
}

BOOL GetScannerAbility(ScannerAbility* ability) {
  if (g_calls++ < Env("REFUSING_ABILITY_FAILS", 0)) {
    memset(ability, 0x5A, sizeof *ability); /* what a refused call leaves is not a record */
    g_status = (DWORD)Env("REFUSING_ABILITY_STATUS", 150);
    return 0;
  }
  memset(ability, 0, sizeof *ability);
  BYTE* p = (BYTE*)ability;
  p[0x16] = 0xF6; /* maximum width 2550 */
  p[0x17] = 0x09;
  p[0x18] = 0x68; /* maximum length 4200 */
  p[0x19] = 0x10;
  return 1;
}
