#include "base/instance_lock.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/manifest.hpp"
#include "framework/app.hpp"

namespace morvik_lib::instance_lock {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

long read_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    return ec == std::errc{} ? pid : 0;
}

// FNV-1a: stable across builds and runs, which a lock two programs must agree on needs.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

fs::path absolute_settings_path(const fs::path& dir) {
    std::error_code ec;
    fs::path path = fs::absolute(dir, ec);
    if (ec) path = dir;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path.lexically_normal();
    if (resolved.has_parent_path() && resolved.filename().empty())
        resolved = resolved.parent_path();
    return resolved;
}

bool own_folder(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

std::expected<framework::UniqueFd, std::string> open_lock_folder() {
    const std::string name = fmt::format("{}-{}", manifest::k_identifier, ::geteuid());
    std::string why;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && own_folder(runtime)) {
        auto dir = framework::open_own_dir(runtime, name);
        if (dir) return dir;
        why = dir.error() + "; ";
    }
    auto dir = framework::open_own_dir(framework::temporary_folder(), name);
    if (dir) return dir;
    return std::unexpected(why + dir.error());
}

std::string lock_file_name(const fs::path& settings_dir) {
    return fmt::format("instance-{:016x}.lock",
                       fnv1a(absolute_settings_path(settings_dir).native()));
}

std::expected<InstanceLock, Refusal> acquire(const fs::path& settings_dir) {
    auto folder = open_lock_folder();
    if (!folder) return std::unexpected(Refusal{false, 0, folder.error()});
    const std::string name = lock_file_name(settings_dir);
    constexpr int k_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    framework::UniqueFd fd(::openat(folder->get(), name.c_str(), k_flags, 0600));
    if (!fd) {
        return std::unexpected(
            Refusal{false, 0, fmt::format("open the lock file {}: {}", name, errno_text(errno))});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(Refusal{false, 0, "the lock file " + name + " is not this user's"});
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        return std::unexpected(Refusal{err == EWOULDBLOCK, read_pid(fd.get()),
                                       fmt::format("lock {}: {}", name, errno_text(err))});
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    // The pid only helps the message of a second start; failing to write it is not fatal.
    if (::ftruncate(fd.get(), 0) == 0) {
        const ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
        static_cast<void>(n);
    }
    return InstanceLock(std::move(fd));
}

std::string refusal_text(const Refusal& refusal, const fs::path& settings_dir) {
    if (!refusal.held_elsewhere)
        return fmt::format("morvik: cannot lock the settings folder: {}", refusal.reason);
    if (refusal.holder > 0) {
        return fmt::format("Morvik is already running (pid {}) with the settings folder {}",
                           refusal.holder, settings_dir.string());
    }
    return fmt::format("Morvik is already running with the settings folder {}",
                       settings_dir.string());
}

std::expected<InstanceLock, std::string> hold_settings_folder() {
    auto dir = framework::config_dir_for(manifest::k_identifier);
    if (!dir) return InstanceLock{};
    auto lock = acquire(*dir);
    if (!lock) return std::unexpected(refusal_text(lock.error(), *dir));
    // The folder as the saves expect it; one that cannot be made refuses each save in its turn.
    std::error_code ec;
    if (!fs::is_directory(*dir, ec) && fs::create_directories(*dir, ec))
        fs::permissions(*dir, fs::perms::owner_all, ec);
    config::remove_stale_temp_files(*dir);
    return std::move(*lock);
}

} // namespace morvik_lib::instance_lock
