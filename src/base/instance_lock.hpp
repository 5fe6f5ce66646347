#pragma once
// One running instance per settings folder: an advisory lock held for the life of the process
// on a file kept where the settings folder cannot take it away (a folder of this user in
// $XDG_RUNTIME_DIR, else in the temporary folder), named after the settings folder's path.
// Deleting the settings folder, or a folder that takes no file, leaves the lock in place.
// Instances with different folders run side by side.
#include <expected>
#include <filesystem>
#include <string>

#include "framework/private_dir.hpp"

namespace morvik_lib::instance_lock {

class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(framework::UniqueFd fd) : m_fd(std::move(fd)) {}

    bool held() const { return static_cast<bool>(m_fd); }

private:
    framework::UniqueFd m_fd;
};

// Why the lock was not taken; `holder` is the running instance's pid when it could be read.
struct Refusal {
    bool held_elsewhere = false;
    long holder = 0;
    std::string reason;
};

// The folder of this user that holds the locks: "<identifier>-<uid>" in $XDG_RUNTIME_DIR when
// that is an absolute path to a folder of this user, else in the temporary folder. Made 0700
// when missing; refused when it is a link or another user's.
std::expected<framework::UniqueFd, std::string> open_lock_folder();

// The lock file's name for a settings folder: a hash of its absolute path, links resolved as
// far as the path exists, so the same folder gives the same name also once it is deleted.
std::string lock_file_name(const std::filesystem::path& settings_dir);

// Takes the lock for `settings_dir`, writing our pid into the file. The descriptor is
// close-on-exec: a restart (exec of the same program) lets go and the new image takes it again.
std::expected<InstanceLock, Refusal> acquire(const std::filesystem::path& settings_dir);

// The lock on this app's settings folder, then a sweep of the temporary files that writers no
// longer running left there. Nothing when the folder cannot be resolved (no home): the app then
// has no settings to share. The error is the line to print.
std::expected<InstanceLock, std::string> hold_settings_folder();

// The line printed when the lock is not ours.
std::string refusal_text(const Refusal& refusal, const std::filesystem::path& settings_dir);

} // namespace morvik_lib::instance_lock
