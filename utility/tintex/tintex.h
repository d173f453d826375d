// SPDX-License-Identifier: MIT
/* The colour-management module's interface: tintex.so, loaded by quillet at start-up when it
   is there. Colour pages pass through it block by block, in place, as the scanner delivered
   them: 3 bytes per pixel, red, green, blue. Results are informational; quillet does not use
   them. */
#ifndef TINTEX_H
#define TINTEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the input profile (an ICC file) for the following pages; 0 on success. */
typedef int (*VL_Icc_SetProfile_Fn)(const char* profilePath);
/* Prepares a page: `pixels` per block at most, `bitsPerChannel` 8. 0 on success. */
typedef int (*VL_Icc_Initial_Fn)(uint32_t pixels, uint32_t bitsPerChannel);
/* Converts `pixels` pixels from `source` to `destination` (which may be the same block). */
typedef int (*VL_Icc_Convert2_Fn)(const uint8_t* source, uint8_t* destination, uint32_t pixels);

#ifdef __cplusplus
}
#endif

#endif
