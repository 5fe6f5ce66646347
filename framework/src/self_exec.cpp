// exec_self: the same program and arguments in the same process, under the program's name when
// its path is safe to run.
#include "framework/self_exec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/host.hpp"

extern char** environ;

namespace framework {

namespace self_exec {

namespace fs = std::filesystem;

namespace {

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

bool trusted_owner(uid_t owner, uid_t uid) { return owner == uid || owner == 0; }

// Whether someone other than `uid` or root can change what `p` is or holds; `below` is the
// entry of `p` on the way (none for the path's end).
std::optional<std::string> writable_by_others(const fs::path& p, const fs::path* below, uid_t uid,
                                              PathUse use) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.string() + ": " + std::strerror(errno);
    if (!trusted_owner(st.st_uid, uid))
        return p.string() + " belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    const std::string open =
        p.string() + " can be written by others (mode " + octal(st.st_mode) + ")";
    if (use != PathUse::now || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0 || !below)
        return open;
    // Sticky: only the entry's owner, the folder's and root may rename or remove the entry.
    struct stat entry {};
    if (::lstat(below->c_str(), &entry) != 0) return below->string() + ": " + std::strerror(errno);
    if (!trusted_owner(entry.st_uid, uid))
        return open + " and " + below->string() + " in it belongs to uid " +
               std::to_string(entry.st_uid);
    return std::nullopt;
}

} // namespace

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

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> running_image() { return file_id("/proc/self/exe"); }

std::optional<std::string> unsafe_path(const fs::path& path, uid_t uid, PathUse use) {
    if (!path.is_absolute()) return path.string() + " is not an absolute path";
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return path.string() + ": " + ec.message();
    // A folder on the way that others can write lets them swap what lies below it.
    for (fs::path at : {path.lexically_normal(), resolved}) {
        std::optional<fs::path> below;
        for (;;) {
            if (auto why = writable_by_others(at, below ? &*below : nullptr, uid, use)) return why;
            if (at == at.root_path()) break;
            below = at;
            at = at.parent_path();
        }
    }
    return std::nullopt;
}

std::optional<std::string> unsafe_to_run(const fs::path& path, FileId running, uid_t uid) {
    if (!path.is_absolute()) return path.string() + " is not an absolute path";
    const auto id = file_id(path);
    if (!id) return path.string() + ": " + std::strerror(errno);
    if (*id != running) return path.string() + " is not the file that runs";
    return unsafe_path(path, uid, PathUse::now);
}

} // namespace self_exec

std::string exec_self() { return exec_self(std::vector<std::string>{}); }

std::string exec_self(const std::vector<std::string>& extra_env) {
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
    // The environment as it is, each of `extra_env` replacing a variable of its name.
    std::vector<std::string> env_text = extra_env;
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& x) {
            const auto eq = x.find('=');
            return entry.starts_with(std::string_view(x).substr(0, eq + 1));
        });
        if (!replaced) envp.push_back(*e);
    }
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // By its path rather than through /proc/self/exe: the kernel names the process after the
    // file executed, and "exe" is what ps would show. But only the very file that runs, where
    // no other user could have put another in its place; else the image we run.
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
    const auto running = self_exec::running_image();
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link && running) {
        const std::string path = self_exec::image_path({link, static_cast<std::size_t>(n)});
        if (auto why = self_exec::unsafe_to_run(path, *running, ::geteuid())) {
            std::fprintf(stderr, "restart: not running %s again (%s); running the same image\n",
                         path.c_str(), why->c_str());
            std::fflush(stderr);
        } else {
            ::execve(path.c_str(), argv.data(), envp.data());
        }
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    return std::strerror(errno);
}

} // namespace framework
