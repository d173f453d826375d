// SPDX-License-Identifier: MIT
// Motor ramp tables: the arithmetic on hand-checked requests, and the request/answer
// exchange over a recording transport.
#include <gtest/gtest.h>

#include <cstring>

#include "diag/status.h"
#include "fake_transport.h"
#include "pages/page_buffer.h"
#include "scanner/ramp.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;
using Bytes = std::vector<uint8_t>;

// Checks the ramp code in two layers: ComputeRampTable and RampRequestAcceptable on requests built
// by hand, then BuildRampTable trading requests and tables with a fake transport. The buffer is
// filled with 0xCC first so that an entry left unwritten shows up in the comparison, and just the
// first TableLength bytes are returned. The exchange tests use the same helper to work out the
// table that should have been sent.
Bytes Table(const RampRequest& r) {
  uint8_t table[kRampTableCapacity];
  std::memset(table, 0xCC, sizeof table);
  ComputeRampTable(r, table);
  return Bytes(table, table + r.TableLength);
}

// Equal start and end values leave no slope, so the differences between the tables come from the
// step modulus fill.
RampRequest Flat(uint16_t n, uint16_t m, uint16_t value, uint32_t p, uint32_t q) {
  RampRequest r;
  r.TableLength = n;
  r.TailLength = m;
  r.StartValue = r.EndValue = value;
  r.StepUnit = p;
  r.StepModulus = q;
  return r;
}

// A start equal to the end generates one entry: the entries after it stay cleared, the
// step-modulus fill goes to the front (at most 255 each, never into the last entry), and
// the final decrement wraps the zeros.
TEST(RampTable, StepModulusAdjustmentAndFinalDecrement) {
  struct Case {
    const char* name;
    RampRequest request;
    Bytes table;
  };
  // A fill of 10: 10 needs 10 more to reach 20, then drops to 19. With unit 4, 10 * 4 = 40 lacks
  // 24 to 64, which is 6 entries' worth, giving 16 and then 15. For 250 and 256, 5 of the 6 fit
  // below 255 and 1 carries over. For 1000 the missing 990 is cut to 255: 245 go into the first
  // entry and 10 into the second.
  const Case cases[] = {
      {"aligned already", Flat(4, 2, 16, 1, 16), {15, 255, 255, 255}},
      {"fill of 10", Flat(4, 2, 10, 1, 20), {19, 255, 255, 255}},
      {"fill divided by the unit", Flat(3, 1, 10, 4, 64), {15, 255, 255}},
      {"carry into the next entry", Flat(3, 1, 250, 1, 256), {254, 0, 255}},
      {"fill capped at 255", Flat(3, 1, 10, 1, 1000), {254, 9, 255}},
      {"never into the last entry", Flat(2, 1, 250, 1, 1000), {254, 255}},
      {"no modulus", Flat(3, 1, 10, 1, 0), {9, 255, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(Table(c.request), c.table) << c.name;
}

TEST(RampTable, BisectionFindsARampOfTheWantedLength) {
  RampRequest r;
  r.TableLength = 12;
  r.TailLength = 3;  // 10 ramp entries, then the end value repeated
  r.StartValue = 200;
  r.EndValue = 40;
  Bytes t = Table(r);
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t[0], 199);
  // Neighbours may be equal, since whole numbers can repeat on a shallow stretch.
  for (int i = 1; i < 10; ++i) EXPECT_LE(t[i], t[i - 1]) << i;
  EXPECT_GT(t[8], 39);  // the end value is reached at entry T - 1, not before
  // The tail covers entries 9 to 11, and its first entry is also the last of the ramp; 40 is
  // stored as 39 after the final decrement.
  for (int i = 9; i < 12; ++i) EXPECT_EQ(t[i], 39) << i;
}

TEST(RampTable, RequestsThatCannotBeBuiltAreRejected) {
  RampRequest good;
  good.TableLength = 10;
  good.TailLength = 2;
  good.StartValue = 100;
  good.EndValue = 50;
  EXPECT_TRUE(RampRequestAcceptable(good));
  struct Case {
    const char* name;
    std::function<void(RampRequest&)> spoil;
  };
  // Each row breaks one field of a request that is known to pass, so a rejection has a single
  // cause. The bounds are tight: an end of 101 against a start of 100, and a tail of 10 in a table
  // of 10.
  const Case cases[] = {
      {"end above start", [](RampRequest& r) { r.EndValue = 101; }},
      {"end zero", [](RampRequest& r) { r.EndValue = 0; }},
      {"tail not shorter", [](RampRequest& r) { r.TailLength = 10; }},
      {"other kind", [](RampRequest& r) { r.RampKind = 1; }},
      {"larger than the buffer", [](RampRequest& r) { r.TableLength = 1001; }},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps the broken fields from adding up.
    RampRequest r = good;
    c.spoil(r);
    EXPECT_FALSE(RampRequestAcceptable(r)) << c.name;
  }
}

class RampExchange : public ::testing::Test {
 protected:
  RampExchange() {
    auto io = std::make_unique<FakeTransport>(&sent_);
    // The raw pointer is taken before ownership moves to s_.io; it stays usable for as long as the
    // scanner state keeps that transport.
    fake_ = io.get();
    s_.io = std::move(io);
    SetLastStatus(0);
  }
  void Request(Bytes wire, uint32_t readError = 0, uint32_t sendError = 0) {
    // One answer serves each read, whatever index it asks for, so a request count above 1 yields
    // identical requests.
    fake_->answers[FakeTransport::Key(0x28, 0x6C)] = {readError, std::move(wire)};
    fake_->answers[FakeTransport::Key(0x2A, 0x6C)] = {sendError, {}};
  }
  static Bytes Wire(uint16_t n, uint16_t m, uint16_t s, uint16_t f, uint8_t kind, uint8_t count) {
    // Lays out the 24-byte request, high byte first: a length of 300 becomes 01 2C. P and Q are
    // four bytes wide, so setting bytes 7 and 11 gives 3 and 7.
    Bytes w(24, 0);
    w[0] = static_cast<uint8_t>(n >> 8), w[1] = static_cast<uint8_t>(n);
    w[2] = static_cast<uint8_t>(m >> 8), w[3] = static_cast<uint8_t>(m);
    w[7] = 3;   // P
    w[11] = 7;  // Q
    w[12] = static_cast<uint8_t>(s >> 8), w[13] = static_cast<uint8_t>(s);
    w[14] = static_cast<uint8_t>(f >> 8), w[15] = static_cast<uint8_t>(f);
    w[16] = kind;
    w[17] = count;
    return w;
  }
  size_t Count(uint8_t opcode) const {
    size_t n = 0;
    for (const Sent& c : sent_) n += c.command[0] == opcode;
    return n;
  }

  // Declared before s_ and so destroyed after it, because the transport owned by s_ holds a
  // pointer to this vector.
  std::vector<Sent> sent_;
  FakeTransport* fake_ = nullptr;
  ScannerState s_;
};

TEST_F(RampExchange, AnswersEveryRequestWithItsIndex) {
  Request(Wire(300, 20, 0x0200, 0x0100, 0, 3));
  EXPECT_EQ(BuildRampTable(s_), RampOutcome::kDone);
  // Three requests, each a read followed by its send, so request i sits at positions 2i and 2i +
  // 1.
  ASSERT_EQ(sent_.size(), 6u);
  RampRequest parsed = ParseRampRequest(Wire(300, 20, 0x0200, 0x0100, 0, 3).data());
  EXPECT_EQ(parsed.StepUnit, 3u);
  EXPECT_EQ(parsed.StepModulus, 7u);
  for (uint8_t i = 0; i < 3; ++i) {
    const Sent& read = sent_[2 * i];
    const Sent& send = sent_[2 * i + 1];
    EXPECT_EQ(read.command[3], i);  // request index as read type
    EXPECT_EQ(read.requested, 24u);
    EXPECT_EQ(send.command[5], i);  // and as qualifier
    EXPECT_EQ(send.dataOut, Table(parsed));
  }
}

TEST_F(RampExchange, EndsRejectsOrFails) {
  struct Case {
    const char* name;
    Bytes wire;
    uint32_t readError, sendError;
    RampOutcome outcome;
    size_t sends;
    uint32_t status;
  };
  // A failed read ends the exchange as done and leaves the status at 0, just like a count of zero.
  // An end of 150 above a start of 100 is rejected before any send. A failed send stops the loop,
  // so two announced requests produce one send, and its 116 stays as the last status.
  const Case cases[] = {
      {"no requests", Wire(10, 2, 100, 50, 0, 0), 0, 0, RampOutcome::kDone, 0, 0},
      {"read fails", Wire(10, 2, 100, 50, 0, 1), 154, 0, RampOutcome::kDone, 0, 0},
      {"rejected", Wire(10, 2, 100, 150, 0, 1), 0, 0, RampOutcome::kRejected, 0, 0},
      {"send fails", Wire(10, 2, 100, 50, 0, 2), 0, 116, RampOutcome::kFailed, 1, 116},
  };
  for (const Case& c : cases) {
    sent_.clear();
    SetLastStatus(0);
    Request(c.wire, c.readError, c.sendError);
    EXPECT_EQ(BuildRampTable(s_), c.outcome) << c.name;
    EXPECT_EQ(Count(0x2A), c.sends) << c.name;
    EXPECT_EQ(LastStatus(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace trx9
