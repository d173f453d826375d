// SPDX-License-Identifier: MIT
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

// Fills a buffer from the kernel's random source, looping because getrandom may return fewer bytes
// than asked or be interrupted by a signal.
bool RandomBytes(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
