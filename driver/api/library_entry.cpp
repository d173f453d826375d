// SPDX-License-Identifier: MIT
// The library's load and unload hooks: process attach and detach.
#include "api/driver_state.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  trx9::ProcessAttach();
}
__attribute__((destructor)) void OnUnload() {
  trx9::ProcessDetach();
}

}  // namespace
