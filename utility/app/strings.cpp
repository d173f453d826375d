// SPDX-License-Identifier: MIT
#include "app/strings.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace quillet {
namespace {

// Keeps the texts in one constant table ordered by number and finds them by binary search. LoadStr
// takes the first entry not below the wanted number and accepts it only if the numbers are equal,
// so gaps in the numbering give an empty string. The search relies on the order and nothing here
// checks it: a new entry must go in its numeric place, or lookups can miss it and its neighbours.
struct StringEntry {
  int id;
  const char* text;
};

// Sorted by number.
constexpr std::array kStrings = {
    StringEntry{1, "Scan Setting"},
    StringEntry{2, "Page Size"},
    StringEntry{3, "Resolution"},
    StringEntry{4, "Image Type"},
    StringEntry{5, "LineArt"},
    StringEntry{6, "Gray"},
    StringEntry{7, "True Color"},
    StringEntry{8, "Save Format"},
    StringEntry{9, "Scan Path"},
    StringEntry{10, "Function"},
    StringEntry{11, "Scan To File"},
    StringEntry{12, "Scan To Email"},
    StringEntry{13, "Scan To Printer"},
    StringEntry{14, "Run Application"},
    StringEntry{15, "Contrast"},
    StringEntry{16, "Brightness"},
    StringEntry{18, "Invert"},
    StringEntry{19, "Duplex"},
    StringEntry{20, "Browse"},
    StringEntry{21, "Function Items"},
    StringEntry{24, "Ok"},
    StringEntry{25, "Cancel"},
    StringEntry{26, "Apply"},
    StringEntry{27, "Browse For Folder"},
    StringEntry{10087, "Saving File"},
    StringEntry{10203, "Scan size is less than 64 pixel or 0.5 inches"},
    StringEntry{10208, "Scanning Image"},
    StringEntry{10209, "Initializing Scanner"},
    StringEntry{10216, "Error Code"},
    StringEntry{10217,
                "Scanner not ready or Scanner driver is not installed \nfine.Please check it out .\n"
                "1.)Power off\n2.)Cable failure\n3.)Select scanner source again."},
    StringEntry{10222, "Scanner lamp does  not warm up yet.\nPlease wait 30 seconds."},
    StringEntry{10224, "Can't find transparency kit."},
    StringEntry{10225, "Driver busy"},
    StringEntry{10226, "Parameter Check Error."},
    StringEntry{10227, "Allocate Memory Failed."},
    StringEntry{10228, "Scanner Connect Failed!!"},
    StringEntry{10229, "Read Image Error!!"},
    StringEntry{10230, "Scanner Busy"},
    StringEntry{10231, "Initialize scanner"},
    StringEntry{10232, "Driver Initial Failed."},
    StringEntry{10233, "Driver Initial Failed."},
    StringEntry{10234, "Scanner lock error."},
    StringEntry{10235, "System error!!"},
    StringEntry{10236, "Disk space is not enough for allocating memory."},
    StringEntry{10237, "Warn up failed!!"},
};

}  // namespace

QString LoadStr(int id, int maxChars) {
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const StringEntry& e, int wanted) { return e.id < wanted; });
  // The end test must come first, since a number above 10237 leaves nothing to dereference. For 17
  // the search stops at entry 18, the numbers differ, and the result is empty.
  if (it == std::end(kStrings) || it->id != id) return {};
  // The cut is made after decoding, so it counts QString characters and not UTF-8 bytes. A
  // negative `maxChars` is raised to 0 because left() would otherwise return the whole text.
  return QString::fromUtf8(it->text).left(std::max(maxChars, 0));
}

}  // namespace quillet
