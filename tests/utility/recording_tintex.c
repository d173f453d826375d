// SPDX-License-Identifier: MIT
/* A colour module for the job tests: it records every call and converts by swapping red and
   blue, so a test can see both the calls and that their result reached the page. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static char g_log[1 << 14];

static void Append(const char* entry) {
  size_t used = strlen(g_log);
  if (used + strlen(entry) + 2 < sizeof g_log) {
    strcat(g_log, entry);
    strcat(g_log, "\n");
  }
}

EXPORT const char* RecordingTintexLog(void) {
  return g_log;
}

EXPORT void RecordingTintexReset(void) {
  g_log[0] = '\0';
}

EXPORT int VL_Icc_SetProfile(const char* path) {
  (void)path;
  Append("SetProfile");
  return 0;
}

EXPORT int VL_Icc_Initial(uint32_t pixels, uint32_t bits) {
  char entry[64];
  snprintf(entry, sizeof entry, "Initial %u %u", (unsigned)pixels, (unsigned)bits);
  Append(entry);
  return 0;
}

EXPORT int VL_Icc_Convert2(const uint8_t* source, uint8_t* destination, uint32_t pixels) {
  char entry[64];
  snprintf(entry, sizeof entry, "Convert2 %u %s", (unsigned)pixels,
           source == destination ? "in-place" : "copy");
  Append(entry);
  for (uint32_t i = 0; i < pixels; ++i) {
    const uint8_t r = source[3 * i], g = source[3 * i + 1], b = source[3 * i + 2];
    destination[3 * i] = b;
    destination[3 * i + 1] = g;
    destination[3 * i + 2] = r;
  }
  return 0;
}
