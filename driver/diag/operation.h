// SPDX-License-Identifier: MIT
// The boundary of a scanner operation: a raised status code becomes a FALSE result with
// the code in LastStatus; out of memory is kOutOfMemory, and nothing else escapes (kSystem).
#pragma once

#include <new>

#include "diag/status.h"

namespace trx9 {

template <typename Body>
bool Operation(Body&& body) {
  try {
    return body();
  } catch (const DriverError& e) {
    SetLastStatus(e.code);
  } catch (const std::bad_alloc&) {
    SetLastStatus(status::kOutOfMemory);
  } catch (...) {
    SetLastStatus(status::kSystem);
  }
  return false;
}

}  // namespace trx9
