// Loading a host module: dlopen by absolute path, one factory looked up, errors as lines.
#include "framework/host_module.hpp"

#include "framework/self_exec.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace framework {

namespace {

std::string dl_error(const std::string& path, const char* fallback) {
    const char* why = ::dlerror();
    std::string text = why ? why : fallback;
    // dlerror names the file for most failures; the line must always say which one it was.
    if (text.find(path) == std::string::npos) text = path + ": " + text;
    return text;
}

} // namespace

std::expected<std::shared_ptr<Host>, std::string>
load_host_module(const std::string& path, const HostModuleOptions& options) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected("\"" + path + "\": a host module is loaded by absolute path only");
    }
    // Its code runs as the user: only from where nobody else could have put it.
    if (auto why = self_exec::unsafe_path(path, ::geteuid(), self_exec::PathUse::now))
        return std::unexpected(path + " is not loaded: " + *why);
    // Every symbol bound now, so that a module built against another executable fails here
    // rather than at its first call; local, so that its symbols resolve nothing else.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::unexpected(dl_error(path, "cannot be loaded"));
    ::dlerror();
    void* entry = ::dlsym(module, k_host_module_factory);
    if (!entry) {
        std::string why = dl_error(path, "has no host factory");
        ::dlclose(module);
        return std::unexpected(why);
    }
    const auto factory = reinterpret_cast<HostModuleFactory>(entry);
    std::string error;
    Host* host = factory(options, error);
    if (!host) {
        // The factory may have started the libraries it links; the module stays mapped.
        return std::unexpected(path + ": " + (error.empty() ? "its factory made no host" : error));
    }
    return std::shared_ptr<Host>(host);
}

std::expected<std::string, std::string> beside_executable(std::string_view file_name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::unexpected(std::string("cannot read /proc/self/exe: ") +
                               (n < 0 ? std::strerror(errno) : "path too long"));
    }
    std::string dir(buffer, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1); // readlink of /proc/self/exe is absolute: a '/' is there
    return dir + std::string(file_name);
}

} // namespace framework
