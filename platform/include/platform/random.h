// SPDX-License-Identifier: MIT
// Random bytes from the kernel's generator, for identifiers that must not be guessed.
// Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Fills `data` with `size` random bytes; false when the kernel cannot give them.
bool RandomBytes(void* data, size_t size);

}  // namespace platform
