#pragma once
// A host built as a loadable module, so that a process which runs another host never maps the
// module's libraries. The module exports one C entry point that makes the host; its references
// to the framework resolve against the executable, which exports the framework's symbols, so
// there is one copy of the framework and of its state in the process.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "framework/host.hpp"

namespace framework {

// What the executable asks of the host it loads.
struct HostModuleOptions {
    bool control = false; // the test-control surface
};

// The module's entry point, exported under k_host_module_factory: a new host the caller owns,
// or nullptr with `error` set. It never throws.
using HostModuleFactory = Host* (*)(const HostModuleOptions& options, std::string& error);
inline constexpr const char* k_host_module_factory = "morvik_host_module_create";

// Loads the module at `path` (an absolute path: no search path is consulted) and makes its
// host. The module stays loaded for the rest of the process, as the host's code must outlive
// the host. The error says which file and why, in one line.
std::expected<std::shared_ptr<Host>, std::string>
load_host_module(const std::string& path, const HostModuleOptions& options);

// `file_name` in the folder of this process's executable (from /proc/self/exe, so the
// working folder and the environment choose nothing).
std::expected<std::string, std::string> beside_executable(std::string_view file_name);

} // namespace framework
