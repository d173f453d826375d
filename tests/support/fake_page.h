// SPDX-License-Identifier: MIT
/* The image a stand-in driver delivers, byte for byte, so that tests can tell what a page
   file should hold: a function of the page number (1-based, both sides counted), the line and
   the byte's place in the line. Smooth in grey and colour so JPEG keeps it close. */
#ifndef FAKE_PAGE_H
#define FAKE_PAGE_H

static inline unsigned char FakeWave(int v) {
  v &= 511;
  return (unsigned char)(v < 256 ? v : 511 - v);
}

/* bitsPerPixel 1, 8, 16, 24 or 48; 16-bit samples little-endian. */
static inline unsigned char FakePageByte(int page, int bitsPerPixel, int line, int index) {
  switch (bitsPerPixel) {
    case 1:
      return (unsigned char)(((line / 9 + index / 2 + page) % 4 == 0) ? 0xFF
                                                                      : (line % 13 == 0 ? 0xAA : 0x00));
    case 8:
      return FakeWave(index + 2 * line + 40 * page);
    case 24: {
      const int x = index / 3;
      switch (index % 3) {
        case 0:
          return FakeWave(x + 30 * page);
        case 1:
          return FakeWave(2 * line);
        default:
          return FakeWave(x + line + 100);
      }
    }
    default: {
      const int sample = index / 2;
      const unsigned value = (unsigned)(sample * 257 + line * 3 + page * 1000) & 0xFFFFu;
      return (unsigned char)((index & 1) ? value >> 8 : value);
    }
  }
}

#endif
