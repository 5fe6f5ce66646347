// Running this program anew in its own process, for a restart: the parts of exec_self that
// read what /proc says about the running image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace framework::self_exec {

// The file to execute, from the target of /proc/self/exe. The kernel appends " (deleted)" once
// that file is removed; what is at the path then is its replacement, if anything.
std::string image_path(std::string_view exe_link);

// The arguments from the contents of /proc/self/cmdline, where each one ends with a NUL.
std::vector<std::string> split_cmdline(std::string_view cmdline);

} // namespace framework::self_exec
