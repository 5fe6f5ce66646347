// A folder only this user can enter, for files another local user must neither read nor plant
// (the web host's launch files and script token, the tray icon). Its name is picked by
// mkdtemp, so nobody can make it or link it in advance; files are written inside it under a
// fresh temporary name and renamed into place, never through an existing name.
//
// The object holds an exclusive flock on the folder itself for the folder's life, so a clean-up
// tells the folder of a live owner (any process, under any name) from one a killed run left.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace framework {

// Why `dir` cannot hold what no other user may touch: it is not a folder of this user (a link
// is none), or others can write it, so they could rename what is in it away and put their own
// in its place. Nothing when it can.
std::optional<std::string> not_own_folder(const std::filesystem::path& dir);

// $XDG_RUNTIME_DIR when it names a folder of this user's own (`not_own_folder`); else the cache
// folder of the XDG base directories ($XDG_CACHE_HOME, else ~/.cache, made when missing), which
// no other user can make first: as it is when it is this user's alone, else, when it is still
// this user's (a link to a folder of theirs, or one their group may write), a folder of mode
// 0700 made in it (`k_own_cache_folder`); the temporary folder only when neither is there.
std::filesystem::path private_parent();
inline constexpr const char* k_own_cache_folder = "morvik";
// $TMPDIR when no other account can change what is in it (it is this user's or root's, and
// others can write it only with the sticky bit, which keeps each entry its owner's), and so
// every folder on its way; else /tmp.
std::filesystem::path temporary_folder();

// An open descriptor, closed when this goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

class PrivateDir {
public:
    // Makes `parent`/`prefix`XXXXXX, mode 0700, and takes its lock.
    static std::expected<PrivateDir, std::string> create(const std::filesystem::path& parent,
                                                         std::string_view prefix);
    // In private_parent(), else (a runtime folder left from another session, not ours to
    // write) in the cache folder.
    static std::expected<PrivateDir, std::string> create(std::string_view prefix);
    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    // Removes the folder and what it holds, then lets go of its lock.
    ~PrivateDir();

    const std::filesystem::path& path() const { return m_path; }
    // Writes `bytes` as `name` (one plain name, no folder), mode 0600, and answers its path.
    std::expected<std::filesystem::path, std::string> write(std::string_view name,
                                                            std::string_view bytes) const;

private:
    PrivateDir(std::filesystem::path path, UniqueFd lock)
        : m_path(std::move(path)), m_lock(std::move(lock)) {}
    void remove();

    std::filesystem::path m_path;
    UniqueFd m_lock; // the folder itself, flocked; close-on-exec, so an exec lets go too
};

// Removes the folders named `prefix`… in `parent` that their owner left behind (killed, or
// replaced by exec): only folders of this user, never through a link, and only those whose
// lock nobody holds. Answers how many went.
std::size_t remove_dead_private_dirs(const std::filesystem::path& parent, std::string_view prefix);
// The same in every place PrivateDir::create(prefix) may use, and in the temporary folder,
// where earlier runs made them.
std::size_t remove_dead_private_dirs(std::string_view prefix);

// `parent`/`name`, made when missing, as an open descriptor: a folder (not a link) of this
// user, mode 0700 (set again when it is wider). For a fixed name that two runs must both find.
std::expected<UniqueFd, std::string> open_own_dir(const std::filesystem::path& parent,
                                                  std::string_view name);
// The same, but where `parent` is shared (others may write in it) and another has taken the
// name first: a folder of this user made by mkdtemp beside it ("`name`-XXXXXX"), whose path is
// written to the file `record` (in a folder of this user) so that later calls find it again.
std::expected<UniqueFd, std::string> open_own_dir(const std::filesystem::path& parent,
                                                  std::string_view name,
                                                  const std::filesystem::path& record);

} // namespace framework
