// exec_self: the same program and arguments in the same process, under the program's name.
#include "framework/self_exec.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/host.hpp"

namespace framework {

namespace self_exec {

std::string image_path(std::string_view exe_link) {
    constexpr std::string_view deleted = " (deleted)";
    if (exe_link.ends_with(deleted)) exe_link.remove_suffix(deleted.size());
    return std::string(exe_link);
}

std::vector<std::string> split_cmdline(std::string_view cmdline) {
    std::vector<std::string> args;
    while (!cmdline.empty()) {
        const std::size_t end = cmdline.find('\0');
        args.emplace_back(cmdline.substr(0, end));
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    return args;
}

} // namespace self_exec

std::string exec_self() {
    // Not fflush(nullptr): that takes every stream's lock, stdin's too, which a thread blocked
    // reading commands from standard input holds until a line arrives.
    std::fflush(stdout);
    std::fflush(stderr);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<std::string> args = self_exec::split_cmdline(cmdline);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // By its path rather than through /proc/self/exe: the kernel names the process after the
    // file executed, and "exe" is what ps would show. A file that was replaced (an update or a
    // rebuild) is run as it is now, as the host module beside it is loaded as it is now.
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
        const std::string path = self_exec::image_path({link, static_cast<std::size_t>(n)});
        ::execv(path.c_str(), argv.data());
    }
    // Removed with nothing in its place, or not reachable by that path: the image we run.
    ::execv("/proc/self/exe", argv.data());
    return std::strerror(errno);
}

} // namespace framework
