#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Pillow and NumPy timings for the filter benchmark.

Reads the cases as JSON from argv[1] ([{"key", "op", "width", "height", "bands", "bits"}]), builds
each page with the same pattern as the C++ side, times the operation inside the interpreter
(best of argv[2] runs; argv[3] "cpu" for processor time, else elapsed) and prints one line per
library and case: "<key> <library> <MB/s of input>".
A library that is missing or has no equivalent operation prints nothing for the case.
"""
import json
import sys
import time

try:
    import numpy as np
except ImportError:  # pragma: no cover - reported by the benchmark
    np = None
try:
    from PIL import Image
except ImportError:  # pragma: no cover
    Image = None

CELL = [[124, 97, 56, 137], [83, 43, 178, 110], [29, 164, 205, 70], [151, 191, 218, 16]]


def page(width, height, samples):
    """The benchmark page: the same formula as Pattern() in filters.cpp."""
    y = np.arange(height, dtype=np.uint32).reshape(height, 1)
    x = np.arange(samples, dtype=np.uint32).reshape(1, samples)
    v = (x * 7 + y * 13) ^ ((x * y) >> 5)
    return (v & 0xFF).astype(np.uint8)


CLOCK = time.perf_counter


def best(fn, runs):
    fn()
    times = []
    for _ in range(runs):
        start = CLOCK()
        fn()
        times.append(CLOCK() - start)
    return min(times)


def numpy_case(op, a, w, h, bands, d):
    """The operation on array a (h × w × bands, or 16-bit as uint16), or None."""
    if op == "pack":
        planar = a.reshape(h, 3, w)
        return lambda: np.ascontiguousarray(planar.transpose(0, 2, 1))
    if op == "linediff":
        def run():
            out = np.empty((h - 2 * d, w, 3), np.uint8)
            out[..., 0] = a[: h - 2 * d, :, 0]
            out[..., 1] = a[d : h - d, :, 1]
            out[..., 2] = a[2 * d :, :, 2]
            return out
        return run
    if op == "cut":
        return lambda: a[:, 8 : w - 8].copy()
    if op == "area":
        hh, ww = h // 2 * 2, w // 2 * 2
        return lambda: (a[:hh, :ww].reshape(hh // 2, 2, ww // 2, 2, bands).sum(axis=(1, 3), dtype=np.uint16) >> 2).astype(np.uint8)
    if op == "nearest":
        return lambda: a[::2, ::2].copy()
    if op == "grey":
        return lambda: ((54 * a[..., 0].astype(np.uint16) + 183 * a[..., 1] + 19 * a[..., 2]) >> 8).astype(np.uint8)
    if op in ("rgb48to24", "grey16to8"):
        return lambda: (a >> 8).astype(np.uint8)
    if op == "grey8to16":
        return lambda: a.astype(np.uint16) << 8
    if op == "threshold":
        return lambda: np.packbits(a[..., 0] >= 127, axis=1)
    if op == "dither":
        m = np.array(CELL, np.uint8)
        t = np.tile(m, (h // 4 + 1, w // 4 + 1))[:h, :w]
        return lambda: np.packbits(a[..., 0] >= t, axis=1)
    return None


def pillow_case(op, a, w, h, bands):
    if op in ("pack", "linediff", "rgb48to24", "grey16to8", "grey8to16", "dither"):
        return None  # no operation of that kind (or no 16-bit colour mode)
    img = Image.frombuffer("L" if bands == 1 else "RGB", (w, h), a.tobytes(), "raw", "L" if bands == 1 else "RGB", 0, 1)
    img = img.copy()
    if op == "cut":
        return lambda: img.crop((8, 0, w - 8, h)).load()
    if op == "area":
        return lambda: img.reduce(2)
    if op == "nearest":
        return lambda: img.resize((w // 2, h // 2), Image.NEAREST)
    if op == "grey":
        return lambda: img.convert("L")
    if op == "threshold":
        lut = [255 if v >= 127 else 0 for v in range(256)]
        return lambda: img.point(lut, "1")
    if op == "fs":
        return lambda: img.convert("1")  # Floyd-Steinberg is Pillow's default
    return None


def main():
    cases = json.loads(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if len(sys.argv) > 3 and sys.argv[3] == "cpu":
        global CLOCK
        CLOCK = time.process_time
    if np is None:
        return
    for c in cases:
        w, h, bands, bits, op = c["width"], c["height"], c["bands"], c["bits"], c["op"]
        samples = w * bands * (bits // 8)
        raw = page(w if op != "pack" else w * 3, h, samples if op != "pack" else w * 3)
        if bits == 16:
            a = raw.view(np.uint16).reshape(h, w, bands)
        elif op == "pack":
            a = raw
        else:
            a = raw.reshape(h, w, bands)
        mb = raw.nbytes / 1e6
        fn = numpy_case(op, a, w, h, bands, c.get("d", 0))
        if fn is not None:
            print(c["key"], "numpy", round(mb / best(fn, runs), 1), flush=True)
        if Image is not None and bits == 8:
            fn = pillow_case(op, a, w, h, bands)
            if fn is not None:
                print(c["key"], "pillow", round(mb / best(fn, runs), 1), flush=True)


if __name__ == "__main__":
    main()
