// SPDX-License-Identifier: MIT
// Whether the scan service (trx9-scand) holds the scanner, for a front end whose driver finds
// the scanner taken: the service leaves its address in a notice file while it runs, and the
// front end names it and how to scan through it. Thread-safe.
#pragma once

#include <string>

namespace trx9::client {

// The notice file of a service run by this user (its private runtime folder), and the system
// service's.
std::string UserServiceNoticePath();
inline constexpr const char* kSystemServiceNoticePath = "/run/trx9-scand/url";

// The service's address from the first notice file that holds one ("http://HOST:PORT/eSCL"),
// empty when no service has left one.
std::string RunningScanService();

// What to tell the user when the scanner is held and a service runs; empty otherwise.
std::string ScanServiceSentence();

}  // namespace trx9::client
