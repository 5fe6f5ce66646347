#pragma once
// Real child processes: posix_spawn from argv (never a shell), bounded waits.
#include "platform/process.hpp"

namespace platform::process {

std::expected<Output, RunError> spawn_and_wait(const std::vector<std::string>& argv,
                                               const Options& options);
std::expected<void, RunError> spawn_detached(const std::vector<std::string>& argv);

} // namespace platform::process
