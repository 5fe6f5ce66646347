// Running this program anew in its own process, for a restart: the parts of exec_self that
// read what /proc says about the running image, and the test of a path before it is run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::self_exec {

// The file to execute, from the target of /proc/self/exe. The kernel appends " (deleted)" once
// that file is removed; what is at the path then is its replacement, if anything.
std::string image_path(std::string_view exe_link);

// The arguments from the contents of /proc/self/cmdline, where each one ends with a NUL.
std::vector<std::string> split_cmdline(std::string_view cmdline);

// A file as the kernel knows it, links followed.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);
// The file this process runs ("/proc/self/exe"), whether or not its path still leads to it.
std::optional<FileId> running_image();

// What a path is judged for: for what runs now (a restart's program, a module to load), or
// for what a login entry names to run at every later login.
enum class PathUse { now, at_login };

// Why `path` is not safe to run as `uid`: it, or a folder on its way (as written and with its
// links resolved), can be changed by someone other than `uid` or root, who could have put
// anything there. A folder that others can write is safe only for what runs now, and only
// with the sticky bit and the entry below it belonging to `uid` or root: then, as the kernel
// has it, nobody else can rename or remove that entry. A login entry's path takes no such
// folder: one under /tmp can vanish at a reboot, and then anyone can make it again. Nothing
// when it is safe.
std::optional<std::string> unsafe_path(const std::filesystem::path& path, uid_t uid, PathUse use);

// Why `path` must not be run as this program now: it is not the file `running`, or it is not
// safe (`unsafe_path` for what runs now). Nothing when it may be run.
std::optional<std::string> unsafe_to_run(const std::filesystem::path& path, FileId running,
                                         uid_t uid);

} // namespace framework::self_exec

namespace framework {

// exec_self (host.hpp) where each of `extra_env` ("NAME=VALUE") replaces or adds a variable.
// The program's path is run only when it is safe (self_exec::unsafe_to_run), else the running
// image.
std::string exec_self(const std::vector<std::string>& extra_env);

} // namespace framework
