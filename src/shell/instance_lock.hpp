#pragma once
// One running instance per settings folder: an advisory lock on a file in that folder, held
// for the life of the process. Instances with different folders run side by side.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace morvik_lib::instance_lock {

inline constexpr const char* k_lock_file_name = "morvik.lock";

class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : m_fd(fd) {}
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Why the lock was not taken; `holder` is the running instance's pid when it could be read.
// `unusable`: the folder cannot hold any file (read-only, or it cannot be made), so no other
// instance can write there either.
struct Refusal {
    bool held_elsewhere = false;
    long holder = 0;
    std::string reason;
    bool unusable = false;
};

// Opens the lock file as open(2) does: a descriptor, or -1 with errno set.
using OpenFn = std::function<int(const char* path, int flags, unsigned mode)>;

// Creates the folder (0700) when missing and takes the lock, writing our pid into the file.
// The descriptor is close-on-exec: a restart (exec of the same program) lets go and the new
// image takes the lock again.
std::expected<InstanceLock, Refusal> acquire(const std::filesystem::path& settings_dir,
                                             const OpenFn& open_file = {});

// The lock on this app's settings folder, then a sweep of the temporary files that writers no
// longer running left there. Nothing when the folder cannot be resolved (no home): the app
// then has no settings to share. Nothing either, after one warning record, when the folder
// cannot hold a file: every save is then refused with its own text. The error is the line to
// print.
std::expected<InstanceLock, std::string> hold_settings_folder(const OpenFn& open_file = {});

// The line printed when the lock is not ours.
std::string refusal_text(const Refusal& refusal, const std::filesystem::path& settings_dir);

} // namespace morvik_lib::instance_lock
