// SPDX-License-Identifier: MIT
// Starting programs: always with an argument list, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::process {

// Starts `program` (searched on PATH when it has no '/') with `args` (argv[1] onwards) and the
// current environment, in which each "NAME=VALUE" of `environment` replaces or adds NAME for the
// child only. The child's pid, or nullopt with `error` (errno) set.
std::optional<int> Spawn(const std::string& program, const std::vector<std::string>& args, int& error,
                         const std::vector<std::string>& environment = {});

// Waits for a child started by Spawn; its exit code, 128 + the signal for a killed child, or
// -1 when it cannot be waited for.
int Wait(int pid);

// Whether the child has ended (reaped then, with its code in `code`); does not block.
bool Poll(int pid, int& code);

}  // namespace platform::process
