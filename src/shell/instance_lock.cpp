/*
 * Keeps a second process off the same settings folder by holding a non-blocking flock on a file
 * there. The start-up entry resolves the folder, tries the lock and sorts a failure into two
 * kinds: a folder that cannot hold the file, where the app goes on without a lock, and anything
 * else, which becomes a line to print. The lock lasts as long as the descriptor owned by the
 * move-only InstanceLock, so that object must outlive all work that relies on it.
 */
#include "shell/instance_lock.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "manifest.hpp"
#include "shell/config.hpp"
#include "shell/logbuf.hpp"

namespace morvik_lib::instance_lock {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Parses the leading number, so "4321\n" gives 4321; an empty, unreadable or non-numeric file
// gives 0, which refusal_text treats as unknown. pread leaves the file offset alone.
long read_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    return ec == std::errc{} ? pid : 0;
}

// The folder could not be made because the place for it cannot hold one.
bool cannot_make_folder(const std::error_code& ec) {
    if (ec.category() != std::generic_category()) return false;
    const int err = ec.value();
    return err == EACCES || err == EROFS || err == EPERM || err == ENOTDIR || err == EEXIST;
}

// The lock file could not be made because the folder takes no new file; a lock file that is
// there but not ours to open is another matter, and refused.
bool cannot_make_file(int err, const std::filesystem::path& path) {
    if (err == EROFS) return true;
    // lstat looks at the name itself, so a dangling symlink counts as present. With EACCES and no
    // such name the result is true; with EACCES and an existing file it is false.
    struct stat st {};
    return (err == EACCES || err == EPERM) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

const std::string k_log_target = "morvik_lib::instance_lock";

} // namespace

// The source gives up its descriptor; otherwise both destructors would close it.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor already held releases its lock before the other one is adopted.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<InstanceLock, Refusal> acquire(const std::filesystem::path& settings_dir,
                                             const OpenFn& open_file) {
    std::error_code ec;
    if (!std::filesystem::is_directory(settings_dir, ec)) {
        std::filesystem::create_directories(settings_dir, ec);
        if (ec) {
            return std::unexpected(
                Refusal{false, 0, "create config dir: " + ec.message(), cannot_make_folder(ec)});
        }
        // Narrows only a folder created here; an existing one keeps its mode. A failure is
        // ignored, since ec is not read again.
        std::filesystem::permissions(settings_dir, std::filesystem::perms::owner_all, ec);
    }
    const auto path = settings_dir / k_lock_file_name;
    // No O_TRUNC: the lock is not ours yet, and truncating on open would wipe the pid the holder
    // wrote. O_NOFOLLOW makes a symlink under this name fail the open.
    constexpr int k_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    const int fd =
        open_file ? open_file(path.c_str(), k_flags, 0600) : ::open(path.c_str(), k_flags, 0600);
    if (fd < 0) {
        // Saved first, because the formatting and lstat calls below may change errno.
        const int err = errno;
        return std::unexpected(Refusal{false, 0,
                                       fmt::format("open {}: {}", path.string(), errno_text(err)),
                                       cannot_make_file(err, path)});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // The pid is read before the descriptor is closed. It can be 0 if the holder has locked
        // the file but not yet written to it.
        Refusal refusal{err == EWOULDBLOCK, read_pid(fd),
                        fmt::format("lock {}: {}", path.string(), errno_text(err))};
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    // The pid only helps the message of a second start; failing to write it is not fatal.
    if (::ftruncate(fd, 0) == 0) {
        // The file was emptied first: writing "99\n" over "12345\n" would otherwise leave
        // "99\n45\n".
        const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
        static_cast<void>(n);
    }
    return InstanceLock(fd);
}

std::string refusal_text(const Refusal& refusal, const std::filesystem::path& settings_dir) {
    if (!refusal.held_elsewhere)
        return fmt::format("morvik: cannot lock the settings folder: {}", refusal.reason);
    if (refusal.holder > 0) {
        return fmt::format("Morvik is already running (pid {}) with the settings folder {}",
                           refusal.holder, settings_dir.string());
    }
    return fmt::format("Morvik is already running with the settings folder {}",
                       settings_dir.string());
}

// Success does not imply a lock: two paths return an empty InstanceLock, so callers must ask
// held().
std::expected<InstanceLock, std::string> hold_settings_folder(const OpenFn& open_file) {
    auto dir = framework::config_dir_for(manifest::k_identifier);
    if (!dir) return InstanceLock{};
    auto lock = acquire(*dir, open_file);
    if (!lock && lock.error().unusable) {
        // Nothing can be written there to tear, so a second instance could not harm this one.
        logbuf::warn(
            k_log_target,
            "starting without the one-instance lock: the settings folder {} cannot hold it ({})",
            dir->string(), lock.error().reason);
        return InstanceLock{};
    }
    if (!lock) return std::unexpected(refusal_text(lock.error(), *dir));
    // Swept only with the lock held; without it the files could belong to an instance still
    // writing them.
    config::remove_stale_temp_files(*dir);
    return std::move(*lock);
}

} // namespace morvik_lib::instance_lock
