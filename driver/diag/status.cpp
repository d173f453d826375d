#include "diag/status.h"

#include <atomic>

namespace trx9 {

namespace {
std::atomic<uint32_t> g_lastStatus{0};
thread_local uint32_t* t_ownStatus = nullptr;
thread_local OwnStatus* t_ownScope = nullptr;
}  // namespace

OwnStatus::OwnStatus() : outer_(t_ownScope) {
  t_ownScope = this;
  t_ownStatus = &code_;
}

OwnStatus::~OwnStatus() {
  t_ownScope = outer_;
  t_ownStatus = outer_ != nullptr ? &outer_->code_ : nullptr;
}

void Raise(uint32_t code) {
  throw DriverError{code};
}

uint32_t LastStatus() {
  if (t_ownStatus != nullptr) return *t_ownStatus;
  return g_lastStatus.load(std::memory_order_relaxed);
}
void SetLastStatus(uint32_t code) {
  if (t_ownStatus != nullptr) {
    *t_ownStatus = code;
    return;
  }
  g_lastStatus.store(code, std::memory_order_relaxed);
}

const char* StatusMeaning(uint32_t code) {
  switch (code) {
    case 0:
      return "no error";
    case 10:
      return "mechanical positioning error";
    case 103:
    case 104:
    case 187:
      return "device-specific error";
    case 105:
      return "the feeder has no paper";
    case 107:
      return "scan method not supported";
    case 113:
      return "device reported deferred sense data";
    case 116:
      return "the device refused the request (invalid command or parameter)";
    case 123:
      return "device or protocol failure";
    case 129:
      return "no scanner found, or operation not available on this connection";
    case 131:
      return "command timed out";
    case 150:
      return "call out of sequence, or the scanner is busy with another call";
    case 151:
      return "invalid parameter, or function not supported by this scanner";
    case 152:
      return "out of memory";
    case 154:
      return "the scanner was reset or reported an internal failure";
    case 155:
      return "waiting for a button event failed";
    case 159:
      return "command aborted";
    case 162:
      return "the scanner reported a device error (90/00)";
    case 164:
      return "the scanner is not ready (lamp warming up)";
    case 166:
      return "firmware image file missing";
    case 167:
      return "firmware needs no download";
    case 176:
      return "scan head positioning error";
    case 178:
      return "lamp failure";
    case 179:
      return "device-specific positioning error";
    case 184:
      return "end of page";
    case 250:
      return "system resource or transfer failure";
    case 3001:
    case 3002:
      return "positioning error";
    case 3003:
    case 3004:
      return "internal target failure";
    case 3005:
    case 3006:
      return "lamp error";
    default:
      return "unknown status";
  }
}

}  // namespace trx9
