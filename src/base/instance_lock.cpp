#include "base/instance_lock.hpp"

#include <algorithm>
#include <array>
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

#include "base/atomic_file.hpp"
#include "base/config.hpp"
#include "base/logbuf.hpp"
#include "base/manifest.hpp"
#include "framework/app.hpp"
#include "framework/self_exec.hpp"

namespace morvik_lib::instance_lock {
namespace {

namespace fs = std::filesystem;

const std::string k_log_target = "morvik_lib::instance_lock";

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

// Missing folders on the way are made private to the user; what exists is left as it is.
void make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir)
        make_private_dirs(parent);
    ::mkdir(dir.c_str(), 0700);
}

struct FolderLock {
    framework::UniqueFd fd; // open, and locked when `err` is 0
    int err = 0;            // of the flock: EWOULDBLOCK while another start holds it
};

// The folder the path leads to now, locked; no descriptor when it cannot be opened.
FolderLock lock_folder(const fs::path& dir) {
    framework::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {std::move(fd), errno};
    return {std::move(fd), 0};
}

// Why the settings in `dir` could be another account's: it, or a folder on its way (as written
// and with its links resolved), is owned or can be written by someone other than this user or
// root. The rule a program to run is judged by.
std::optional<std::string> not_users_alone(const fs::path& dir) {
    std::error_code ec;
    // One that cannot be made is no folder of anybody's: each write there fails with its reason.
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path absolute = fs::absolute(dir, ec);
    auto why = framework::self_exec::unsafe_path(ec ? dir : absolute, ::geteuid(),
                                                 framework::self_exec::PathUse::now);
    if (!why) return std::nullopt;
    return fmt::format("{} is not used: another account could change it ({})", dir.string(), *why);
}

} // namespace

std::expected<framework::UniqueFd, std::string> open_lock_folder(const fs::path& settings_dir) {
    // The same parent as the launch files: one no other user can own or make first. Where it is
    // a shared one and the name is taken, a fresh folder, kept in the settings folder.
    const std::string name = fmt::format("{}-{}", manifest::k_identifier, ::geteuid());
    return framework::open_own_dir(framework::private_parent(), name,
                                   settings_dir / k_lock_folder_record);
}

std::string lock_file_name(const fs::path& settings_dir) {
    return fmt::format("instance-{:016x}.lock",
                       fnv1a(absolute_settings_path(settings_dir).native()));
}

namespace {

// Takes the lock file `name` in the lock folder, writing our pid into it.
std::expected<framework::UniqueFd, Refusal> lock_in_folder(const fs::path& settings_dir,
                                                           const std::string& name) {
    auto folder = open_lock_folder(settings_dir);
    if (!folder) return std::unexpected(Refusal{false, 0, folder.error()});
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
                                       fmt::format("lock {}: {}", name, errno_text(err)),
                                       err != EWOULDBLOCK});
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    // The pid only helps the message of a second start; failing to write it is not fatal.
    if (::ftruncate(fd.get(), 0) == 0) {
        const ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
        static_cast<void>(n);
    }
    return fd;
}

std::expected<framework::UniqueFd, Refusal> acquire_named(const fs::path& settings_dir) {
    return lock_in_folder(settings_dir, lock_file_name(settings_dir));
}

// Where the settings folder takes no lock (a network home without its lock service): a lock
// file in the lock folder named after what the folder is, its device and inode.
std::expected<framework::UniqueFd, Refusal> lock_by_identity(const fs::path& settings_dir,
                                                             int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return std::unexpected(
            Refusal{false, 0, "look at the settings folder: " + errno_text(errno)});
    return lock_in_folder(settings_dir, fmt::format("instance-{:x}-{:x}.lock",
                                                    static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)));
}

bool same_folder(int fd, const fs::path& dir) {
    struct stat held {};
    struct stat now {};
    return ::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

} // namespace

std::expected<InstanceLock, Refusal> acquire(const fs::path& settings_dir) {
    make_private_dirs(settings_dir);
    if (auto why = not_users_alone(settings_dir)) return std::unexpected(Refusal{false, 0, *why});
    auto named = acquire_named(settings_dir);
    if (!named && !named.error().no_lock_there) return std::unexpected(named.error());
    // A lock folder whose file system takes no lock: the settings folder's lock still holds.
    const std::string unnamed = named ? std::string() : named.error().reason;
    auto folder = lock_folder(settings_dir);
    if (folder.err == EWOULDBLOCK) {
        return std::unexpected(Refusal{
            true, 0, fmt::format("lock {}: {}", settings_dir.string(), errno_text(folder.err))});
    }
    InstanceLock held(settings_dir, std::move(folder.fd),
                      named ? std::move(*named) : framework::UniqueFd());
    if (!unnamed.empty())
        held.m_note = "one instance per settings folder cannot be guaranteed if the "
                      "folder is replaced: " +
                      unnamed;
    if (folder.err == 0) return held;
    // Any other failure says nothing of another instance: the start goes on, held by the lock
    // that can be taken, and says what cannot be guaranteed.
    TRY(held.fall_back(folder.err));
    return held;
}

std::expected<void, Refusal> InstanceLock::fall_back(int err) {
    std::string instead = "no other lock could be taken";
    if (m_folder) {
        auto fallback = lock_by_identity(m_dir, m_folder.get());
        if (!fallback && fallback.error().held_elsewhere) return std::unexpected(fallback.error());
        if (fallback) {
            m_fallback = std::move(*fallback);
            instead = "locked by its device and inode in " + framework::private_parent().string();
        }
    }
    m_folder_locked = false;
    m_note = fmt::format("one instance per settings folder cannot be guaranteed here: "
                         "lock {}: {}; {}",
                         m_dir.string(), errno_text(err), instead);
    return {};
}

std::expected<void, std::string> InstanceLock::confirm() {
    if (m_dir.empty()) return {};
    if (m_folder && same_folder(m_folder.get(), m_dir)) return {};
    make_private_dirs(m_dir);
    // Put in its place by someone else, or reached through a folder another can change now.
    if (auto why = not_users_alone(m_dir)) {
        if (!m_said) logbuf::error(k_log_target, "{}; nothing written", *why);
        m_said = true;
        return std::unexpected(*why);
    }
    auto folder = lock_folder(m_dir);
    if (folder.fd && folder.err != 0 && folder.err != EWOULDBLOCK) {
        m_folder = std::move(folder.fd);
        if (auto fell = fall_back(folder.err); !fell) {
            m_folder.reset();
            folder.err = EWOULDBLOCK;
        } else {
            logbuf::warn(k_log_target, "the settings folder {} was replaced while running; {}",
                         m_dir.string(), m_note);
            return {};
        }
    }
    if (folder.fd && folder.err == 0) {
        logbuf::warn(k_log_target, "the settings folder {} was replaced while running; locked it",
                     m_dir.string());
        m_folder = std::move(folder.fd);
        m_folder_locked = true;
        m_said = false;
        return {};
    }
    if (folder.err != EWOULDBLOCK) return {};
    const std::string why = fmt::format(
        "the settings folder {} was replaced, and another Morvik runs with it now; nothing "
        "written",
        m_dir.string());
    if (!m_said) logbuf::error(k_log_target, "{}", why);
    m_said = true;
    return std::unexpected(why);
}

std::expected<void, std::string> confirm_writable(const framework::AppHandle& app) {
    auto held = app.state<Held>();
    if (!held) return {};
    std::lock_guard lock(held->mutex);
    return held->lock.confirm();
}

void remove_temp_files(const fs::path& settings_dir) {
    static constexpr std::array<std::string_view, 4> k_files{
        "config.json", "action_items.json", "reminder_notify.json", "dismissed_items.json"};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(settings_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!std::ranges::any_of(k_files, [&](std::string_view file) {
                return atomic_file::is_temp_of(name, file);
            }))
            continue;
        // Only files: a folder at such a name is not one a save of ours left.
        if (entry.is_regular_file(ec) || entry.is_symlink(ec)) fs::remove(entry.path(), ec);
    }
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
    // One line, on standard error and in the log.
    if (!lock->note().empty()) logbuf::warn(k_log_target, "{}", lock->note());
    // The folder is made by the lock; one that cannot be made refuses each save in its turn.
    remove_temp_files(*dir);
    return std::move(*lock);
}

} // namespace morvik_lib::instance_lock
