// SPDX-License-Identifier: MIT
#include "scanner/ramp.h"

#include <cstring>

#include "diag/log.h"
#include "diag/status.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "scanner/commands.h"

namespace trx9 {

namespace {

// Answers a device's requests for motor ramp tables, one request at a time. BuildRampTable reads a
// request by index, has it parsed and checked, computes the table and sends it under the same
// index, until the count in the request is reached. ComputeRampTable searches for the factor at
// which Generate's curve has the wanted length, then fills the tail, adjusts the sum and lowers
// the entries by one.
constexpr uint8_t kRampCode = protocol::dtc::kRamp;
using protocol::Be16;
using protocol::Be32;
constexpr int kMaxEntries = 999;

// Geometric approach from S to F with factor k; entries overwrite the buffer's head.
int Generate(const RampRequest& r, double k, uint8_t* table) {
  table[0] = static_cast<uint8_t>(r.StartValue);
  if (r.StartValue == r.EndValue) return 1;
  double v = r.StartValue;
  int count = 1;
  while (count < kMaxEntries) {
    // v keeps its fraction and only the stored entry is rounded: from 100 to 50 with k 0.5 the
    // table reads 100, 75, 63, 56, 53, 52, 51, 50.
    v = v - (v - r.EndValue) * k;
    const auto e = static_cast<int32_t>(v + 0.5);
    table[count++] = static_cast<uint8_t>(e);
    if (e == r.EndValue) break;
  }
  return count;
}

}  // namespace

RampRequest ParseRampRequest(const uint8_t* w) {
  RampRequest r;
  r.TableLength = Be16(w);
  r.TailLength = Be16(w + 2);
  r.StepUnit = Be32(w + 4);
  r.StepModulus = Be32(w + 8);
  r.StartValue = Be16(w + 12);
  r.EndValue = Be16(w + 14);
  r.RampKind = w[16];
  r.RequestCount = w[17];
  return r;
}

// Only falling or flat ramps pass. An end value of 0 would wrap to 255 when ComputeRampTable takes
// one off.
bool RampRequestAcceptable(const RampRequest& r) {
  // The table must fit the buffer: the length comes from the device.
  return r.EndValue <= r.StartValue && r.EndValue != 0 && r.TableLength > r.TailLength && r.RampKind == 0 &&
         r.TableLength <= kRampTableCapacity;
}

void ComputeRampTable(const RampRequest& r, uint8_t* table) {
  std::memset(table, 0, kRampTableCapacity);
  const int n = r.TableLength;
  // For N 100 and M 20 the curve gets 81 entries and entries 81 to 99 repeat its last one, so 20
  // equal entries end the table.
  const int wanted = n - r.TailLength + 1;

  float lo = 0.001f;
  float hi = 1.0f;
  for (;;) {
    const float mid = (lo + hi) * 0.5f;
    const int count = Generate(r, mid, table);
    if (count == wanted) break;
    // A larger factor reaches the end value sooner, so a table that is too short lowers the upper
    // bound.
    if (count < wanted) {
      hi = mid;
    } else {
      lo = mid;
    }
    // Some lengths match no factor; this bound ends the search after at most 14 halvings.
    if (hi - lo <= 0.0001) break;
  }
  for (int i = wanted; i < n; ++i) table[i] = table[wanted - 1];

  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += table[i];
  const uint32_t q = r.StepModulus;
  const uint32_t p = r.StepUnit;
  // Without a modulus (or a unit) there is nothing to align to.
  if (q != 0 && p != 0 && (sum * p) % q != 0) {
    // Sum 1000, P 2 and Q 300 leave 200, so 50 is added from the front: a first entry of 220 takes
    // 35, the next takes 15.
    uint32_t extra = (q - (sum * p) % q) / p;
    if (extra > 255) extra = 255;
    for (int i = 0; i < n - 1 && extra > 0; ++i) {
      const uint32_t room = 255u - table[i];
      const uint32_t add = extra < room ? extra : room;
      table[i] = static_cast<uint8_t>(table[i] + add);
      extra -= add;
    }
  }
  for (int i = 0; i < n; ++i) table[i] = static_cast<uint8_t>(table[i] - 1);
}

RampOutcome BuildRampTable(ScannerState& s) {
  uint8_t table[kRampTableCapacity];
  for (uint32_t index = 0; index < 256; ++index) {
    uint8_t wire[kRampRequestLength] = {};
    uint32_t length = kRampRequestLength;
    if (ScsiRead(*s.io, kRampCode, length, static_cast<uint8_t>(index), wire, nullptr) != 0) {
      return RampOutcome::kDone;
    }
    const RampRequest request = ParseRampRequest(wire);
    if (request.RequestCount == 0) return RampOutcome::kDone;
    if (!RampRequestAcceptable(request)) {
      DebugPrintf(1, "Motor ramp request %u rejected", index);
      return RampOutcome::kRejected;
    }
    ComputeRampTable(request, table);
    uint32_t error = ScsiSend(*s.io, kRampCode, static_cast<uint16_t>(index), request.TableLength, table);
    if (error != 0) {
      SetLastStatus(error);
      return RampOutcome::kFailed;
    }
    if (index + 1 >= request.RequestCount) break;
  }
  return RampOutcome::kDone;
}

}  // namespace trx9
