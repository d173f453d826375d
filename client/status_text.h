// SPDX-License-Identifier: MIT
// What a driver status code means to the person at the scanner: what happened and what to do,
// from one table that every front end over the driver's C interface uses. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace trx9::client {

struct StatusText {
  const char* what;  // what happened, one sentence
  const char* todo;  // what the user can do, one sentence
};

// The entry for `code`; codes the table does not know get the device-error entry.
StatusText DescribeStatus(uint32_t code);
// "what todo" as one line.
std::string StatusSentence(uint32_t code);
// True for the statuses that mean another program has the scanner or the driver's call sequence.
bool HeldElsewhere(uint32_t code);

}  // namespace trx9::client
