// A mkdtemp folder of mode 0700 and the files written into it, and the clean-up of those whose
// owner is gone.
#include "framework/private_dir.hpp"

#include "framework/self_exec.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace framework {

namespace {

// Reads errno at the moment of the call, so it must run before any clean-up call that could change
// it. That is why the failure paths below build `why` first and only then close, rmdir or unlink.
std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// O_NOFOLLOW refuses a link as the last part of the path and O_DIRECTORY anything but a folder.
// O_CLOEXEC also matters for the lock: a program started by exec does not inherit the descriptor
// and so cannot keep a dead owner's folder locked.
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Times a new folder is made again when a clean-up took it before its lock was ours.
constexpr int k_create_attempts = 8;

// Joined to a folder, such a name stays directly inside it: "a/b" would reach deeper, ".." the
// folder above, "." the folder itself. Hidden names such as ".x" pass.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
}

// Any negative number stands for no descriptor. `fd` must not be the one already held, which would
// be closed here and its number kept. Closing a descriptor that holds a flock gives the lock up,
// unless a duplicate is still open.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

// TMPDIR when it passes every check, else /tmp, without an error: a relative, missing or too open
// TMPDIR is passed over quietly.
std::filesystem::path temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') return "/tmp";
    const std::filesystem::path dir(tmp);
    struct stat st {};
    // stat follows a link, so a TMPDIR that links to a folder can pass. Write access for others is
    // accepted only with the sticky bit: root's folder of mode 1777 passes, the same with 0777
    // gives /tmp.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != 0) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
        return "/tmp";
    // The folders above it, as for a program to run: none another can swap it in.
    if (dir.has_parent_path() && dir.parent_path() != dir &&
        self_exec::unsafe_path(dir.parent_path(), ::geteuid(), self_exec::PathUse::now))
        return "/tmp";
    return dir;
}

// The result is the reason against the folder, so nullopt means it passed and callers test with
// `!`. lstat does not follow links: a link to a folder of the user's own is reported as not a
// folder.
std::optional<std::string> not_own_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return system_error("cannot read", dir);
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
    if (st.st_uid != ::geteuid())
        return dir.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
    // Only write access counts: 0755 passes, 0775 has the group bit 0020 and is refused. Masked
    // with 07777 the mode prints as four digits, which fit in `mode`.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return dir.string() + " can be written by others (mode " + mode + ")";
    }
    return std::nullopt;
}

namespace {

// $XDG_CACHE_HOME, else ~/.cache: in the user's home, which nobody else can write in.
std::optional<std::filesystem::path> cache_home() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::filesystem::path(cache);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

// Not a mere lookup: it may create the cache folder, and a folder of our own within it.
std::optional<std::filesystem::path> usable_cache_home() {
    auto cache = cache_home();
    if (!cache) return std::nullopt;
    std::error_code ec;
    // The mode is set only on a folder made just now; one that was there keeps its own. Errors
    // left in `ec` are not looked at, since not_own_folder then judges whatever is in place.
    if (!std::filesystem::exists(*cache, ec) && std::filesystem::create_directories(*cache, ec))
        std::filesystem::permissions(*cache, std::filesystem::perms::owner_all, ec);
    if (!not_own_folder(*cache)) return cache;
    // Still the user's (a link to a folder of theirs, a umask of 002): a folder of our own in
    // it, which only the user can enter.
    struct stat st {};
    // stat here, where not_own_folder used lstat, so a link is judged by its target. Group write
    // is tolerated, write for all is not: 0775 goes on to the inner folder, 0777 gives nullopt.
    if (::stat(cache->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_IWOTH) != 0)
        return std::nullopt;
    // Called for its effect and its verdict: the folder exists, is the user's and has mode 0700.
    // The descriptor it returns is closed at once.
    if (!open_own_dir(*cache, k_own_cache_folder)) return std::nullopt;
    return *cache / k_own_cache_folder;
}

} // namespace

std::filesystem::path private_parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && !not_own_folder(runtime)) return runtime;
    // Not the temporary folder while there is another: a folder of a fixed name there is one
    // another user can make first.
    if (auto cache = usable_cache_home()) return *cache;
    return temporary_folder();
}

std::expected<PrivateDir, std::string> PrivateDir::create(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
    // With a '/' the folder would land somewhere other than directly in `parent`, where
    // remove_dead_private_dirs looks for it.
    if (prefix.find('/') != std::string_view::npos)
        return std::unexpected("a private folder's prefix holds no '/'");
    const std::string name = (parent / prefix).string() + "XXXXXX";
    for (int attempt = 0; attempt < k_create_attempts; ++attempt) {
        // A fresh copy for each attempt: mkdtemp overwrites the six X in place, so
        // "/run/x/app-XXXXXX" becomes something like "/run/x/app-a1B2c3", and a second call needs
        // the X back.
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) return std::unexpected(system_error("cannot make", name));
        std::filesystem::path path(buffer.data());
        // mkdtemp gives 0700 already; a umask can only take bits away, and this says so plainly.
        if (::chmod(path.c_str(), S_IRWXU) != 0) {
            std::string why = system_error("cannot set the mode of", path);
            ::rmdir(path.c_str());
            return std::unexpected(std::move(why));
        }
        UniqueFd lock(::open(path.c_str(), k_dir_flags));
        if (!lock) {
            std::string why = system_error("cannot open", path);
            ::rmdir(path.c_str());
            return std::unexpected(std::move(why));
        }
        // Until the lock is ours a clean-up may take the new folder for a dead one: it then
        // holds the lock, or has removed the folder already. Either way, make another.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;
            std::string why = system_error("cannot lock", path);
            ::rmdir(path.c_str());
            return std::unexpected(std::move(why));
        }
        struct stat st {};
        // A folder removed between open and flock can still be locked through its descriptor, but
        // its link count is then 0. The check has to follow the lock: before it, a clean-up could
        // still remove the folder.
        if (::fstat(lock.get(), &st) != 0 || st.st_nlink == 0) continue;
        return PrivateDir(std::move(path), std::move(lock));
    }
    return std::unexpected("cannot make " + name + ": taken away by clean-ups each time");
}

std::expected<PrivateDir, std::string> PrivateDir::create(std::string_view prefix) {
    const std::filesystem::path parent = private_parent();
    auto made = create(parent, prefix);
    if (made) return made;
    // The cache is the second choice when the first parent fails, for instance because it is full.
    // If it was the first parent already, or there is none, the first error stands; otherwise the
    // second attempt's result is returned, error or not.
    const auto fallback = usable_cache_home();
    if (!fallback || *fallback == parent) return made;
    return create(*fallback, prefix);
}

// The source's path is emptied explicitly, because remove() takes an empty path to mean nothing is
// owned. Otherwise the source's destructor could delete the folder just handed over.
PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_lock(std::move(other.m_lock)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    // Without this test a self-move would delete the object's own folder. The old folder goes
    // before its path is overwritten, as nothing else here remembers it.
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

PrivateDir::~PrivateDir() { remove(); }

// The lock is held until the files are gone, so no clean-up works on the folder at the same time.
// Failures are ignored and the path is cleared all the same; what is left is then unlocked, and
// remove_dead_private_dirs can take it later.
void PrivateDir::remove() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
    m_lock.reset();
}

// The bytes go to a temporary file that is renamed onto `name`, so a reader finds the old content
// or the whole new one. An existing file of that name is replaced, and the new one has mode 0600.
std::expected<std::filesystem::path, std::string> PrivateDir::write(std::string_view name,
                                                                    std::string_view bytes) const {
    if (m_path.empty()) return std::unexpected("the private folder is gone");
    if (!plain_name(name)) return std::unexpected("not a plain file name: " + std::string(name));
    const std::filesystem::path target = m_path / name;
    // For "key" this gives ".key-XXXXXX". It lies in the same folder because rename cannot cross
    // file systems.
    std::string temp = (m_path / ("." + std::string(name) + "-")).string() + "XXXXXX";
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    // mkostemp creates with O_EXCL and mode 0600: a name that exists, a link too, is refused.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("cannot create", temp));
    const std::filesystem::path written(buffer.data());
    std::string_view rest = bytes;
    // write may take only part: of 10000 bytes it may accept 4096, and the loop goes on with the
    // other 5904. Empty `bytes` skip the loop and leave an empty file.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = system_error("cannot write", written);
            ::close(fd);
            ::unlink(written.c_str());
            return std::unexpected(std::move(why));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a write error that came late, so the rename happens only after it succeeds
    // and an incomplete file does not replace a good one.
    if (::close(fd) != 0 || ::rename(written.c_str(), target.c_str()) != 0) {
        std::string why = system_error("cannot write", target);
        ::unlink(written.c_str());
        return std::unexpected(std::move(why));
    }
    return target;
}

std::size_t remove_dead_private_dirs(const std::filesystem::path& parent, std::string_view prefix) {
    // An empty prefix would match every folder in `parent`, so it is refused here.
    if (prefix.empty() || prefix.find('/') != std::string_view::npos) return 0;
    const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkdtemp adds six characters, so the bare prefix is not one of ours. The match is on the
        // start alone: "app-" also finds "app-log-a1B2c3" and any other unlocked folder of this
        // user so named, so a prefix must not begin names used for something else.
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat named {};
        if (::fstatat(parent_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid())
            continue;
        const UniqueFd dir(::openat(parent_fd.get(), name.c_str(), k_dir_flags));
        struct stat opened {};
        // The name could come to mean another folder between fstatat and openat; equal device and
        // inode numbers show that the one opened is the one examined.
        if (!dir || ::fstat(dir.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino || opened.st_uid != ::geteuid())
            continue;
        // Held: its owner runs, whatever its name. Ours now: nobody holds it, and nobody will,
        // since a new folder's maker checks that its folder is still there once it has the lock.
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code gone;
        // `dir` keeps the lock until the end of this round, so a maker that has just created the
        // folder sees it as taken. On failure remove_all returns the largest value, not 0, hence
        // the test of `gone` as well.
        if (std::filesystem::remove_all(parent / name, gone) > 0 && !gone) ++removed;
    }
    return removed;
}

std::size_t remove_dead_private_dirs(std::string_view prefix) {
    // The places where create(prefix) may have put a folder, now or under another environment.
    // Without a runtime folder private_parent() is often the cache itself, so equal paths are
    // dropped and not scanned twice.
    std::vector<std::filesystem::path> places{private_parent()};
    for (auto place : {usable_cache_home(), std::optional(temporary_folder())}) {
        if (place && std::find(places.begin(), places.end(), *place) == places.end())
            places.push_back(*place);
    }
    std::size_t removed = 0;
    for (const auto& place : places)
        removed += remove_dead_private_dirs(place, prefix);
    return removed;
}

std::expected<UniqueFd, std::string> open_own_dir(const std::filesystem::path& parent,
                                                  std::string_view name) {
    if (!plain_name(name)) return std::unexpected("not a plain folder name: " + std::string(name));
    const std::filesystem::path path = parent / name;
    // EEXIST is no failure: the folder may be from an earlier run. It may also be a link or a
    // file, which the open below refuses.
    if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return std::unexpected(system_error("cannot make", path));
    UniqueFd dir(::open(path.c_str(), k_dir_flags));
    if (!dir) return std::unexpected(system_error("cannot open the folder", path));
    struct stat st {};
    // Owner and mode are read from the open descriptor, not the path, so they belong to the very
    // folder that is returned even if the name is changed meanwhile.
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(system_error("cannot read", path));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(path.string() + " belongs to uid " + std::to_string(st.st_uid) +
                               ", not to this user");
    }
    // Brings 0755 back to 0700, and clears extra bits such as a setgid bit taken over from the
    // parent. The owner is checked first because root could change the mode of anyone's folder.
    if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.get(), S_IRWXU) != 0)
        return std::unexpected(system_error("cannot set the mode of", path));
    return dir;
}

namespace {

// Whether others may write in `dir`: then a name in it can be taken first.
bool shared_folder(const std::filesystem::path& dir) {
    // The sticky bit makes no difference here: /tmp with 1777 counts as shared, since others can
    // still create a name first. A folder that cannot be read counts as not shared.
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The folder `record` names, when it is one made in `parent` for `name` and still this user's.
UniqueFd recorded_dir(const std::filesystem::path& parent, std::string_view name,
                      const std::filesystem::path& record) {
    // Every failure gives an empty UniqueFd, which the caller takes as no usable record and
    // answers by making a new folder.
    const UniqueFd file(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    char text[4096];
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0) return {};
    std::string path(text, static_cast<std::size_t>(n));
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    const std::filesystem::path named(path);
    // The record is not taken at its word. For parent "/tmp" and name "app", "/tmp/app-a1B2c3"
    // passes and "/home/app-a1B2c3" does not. Paths are compared as written, so `parent` must be
    // spelled as it was when the record was made.
    if (named.parent_path() != parent ||
        !named.filename().string().starts_with(std::string(name) + "-"))
        return {};
    UniqueFd dir(::open(named.c_str(), k_dir_flags));
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.get(), S_IRWXU) != 0))
        return {};
    return dir;
}

// `text` as the whole of `path`, through a fresh name renamed into place.
bool write_record(const std::filesystem::path& path, const std::string& text) {
    std::string temp = path.string() + "-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // One write, without a loop: a short one counts as failure. close is called first in the test
    // below, so the descriptor is released whatever the outcome.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

std::expected<UniqueFd, std::string> open_own_dir(const std::filesystem::path& parent,
                                                  std::string_view name,
                                                  const std::filesystem::path& record) {
    auto fixed = open_own_dir(parent, name);
    // The detour is only for a shared parent, where another user may hold the fixed name.
    // Elsewhere the first error is returned unchanged.
    if (fixed || !plain_name(name) || !shared_folder(parent)) return fixed;
    // A folder from an earlier run is used again, so what was kept in it is found; without this
    // each call would make another.
    if (auto found = recorded_dir(parent, name, record)) return found;
    std::string made = (parent / (std::string(name) + "-")).string() + "XXXXXX";
    if (!::mkdtemp(made.data()))
        return std::unexpected(fixed.error() + "; " + system_error("cannot make", made));
    UniqueFd dir(::open(made.c_str(), k_dir_flags));
    if (!dir || ::fchmod(dir.get(), S_IRWXU) != 0)
        return std::unexpected(system_error("cannot open the folder", made));
    // The random name is known only from the record, so a folder that cannot be recorded is an
    // error: the next run could not find it.
    if (!write_record(record, made + "\n"))
        return std::unexpected(fixed.error() + "; " + system_error("cannot write", record));
    return dir;
}

} // namespace framework
