#include "base/atomic_file.hpp"

#include "base/logbuf.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvik_lib::atomic_file {
namespace {

const std::string k_log_target = "morvik_lib::atomic_file";
constexpr mode_t k_file_mode = 0600;
constexpr mode_t k_dir_mode = 0700;
constexpr std::string_view k_corrupt = ".corrupt";
constexpr std::string_view k_kept = ".kept";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A failure names the file or folder it concerns, so a message can be acted on.
std::string at(const std::filesystem::path& path, const std::string& why) {
    return path.string() + ": " + why;
}

// An open that failed on these found an entry that is no file to read: that is its content.
// Any other failure (no permission, I/O, no memory, interrupted, no descriptor left) is a read
// that did not happen, and says nothing of what the file holds.
constexpr std::array k_unusable_entry_errors{ELOOP, ENXIO, ENODEV, EOVERFLOW, EISDIR};

ErrorKind kind_of_open_error(int err) {
    if (err == EACCES || err == EPERM) return ErrorKind::permission;
    if (std::ranges::find(k_unusable_entry_errors, err) != k_unusable_entry_errors.end())
        return ErrorKind::unreadable_file;
    return ErrorKind::io;
}

// Flags of renameat2 that network and FUSE file systems refuse.
bool flags_refused(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

// Moves `from` to `to` unless `to` exists (EEXIST then), where the file system has no such
// rename too: a second name, made only where none is, then the first one removed.
int move_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!flags_refused(errno)) return -1;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return -1;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Writes every byte, retrying short writes and interrupted calls.
bool write_fully(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A stale file or a planted link at the temporary name goes first; the new one is created
// fresh, so the write can never follow a link out of the folder.
std::expected<void, std::string> write_synced(const std::filesystem::path& path,
                                              std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_file_mode);
    if (fd < 0) return std::unexpected(errno_text(errno));
    if (!write_fully(fd, bytes) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

// A folder fsync makes the rename durable; file systems that refuse it are not an error.
void sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int rc = ::fsync(fd);
    static_cast<void>(rc);
    ::close(fd);
}

// Missing folders are made private to the user; existing ones are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto failed = create_private_dirs(parent)) return failed;
    }
    if (::mkdir(dir.c_str(), k_dir_mode) != 0 && errno != EEXIST)
        return {errno, std::generic_category()};
    if (!std::filesystem::is_directory(dir, ec))
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::filesystem::path copy_name(const std::filesystem::path& target, std::size_t n,
                                std::string_view suffix = k_corrupt) {
    auto copy = target;
    copy += n == 0 ? std::string(suffix) : fmt::format("{}.{}", suffix, n);
    return copy;
}

struct Age {
    std::int64_t changed_ns = 0;
    std::int64_t modified_ns = 0;
    std::size_t n = 0;
    auto operator<=>(const Age&) const = default;
};

// A copy's age is when it was kept (a link or a rename changes the entry), then when it was
// written; the name only breaks ties, since a copy made after one was deleted takes that gap.
std::optional<Age> age_of(const std::filesystem::path& copy, std::size_t n) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return Age{ns(st.st_ctim), ns(st.st_mtim), n};
}

// The free name for the next copy: "<name><suffix>", then "<suffix>.1", ".2", … With every
// name taken the oldest copy, by its age, is removed and its name is the free one.
std::filesystem::path next_copy_name(const std::filesystem::path& target,
                                     std::string_view suffix = k_corrupt) {
    std::error_code ec;
    for (std::size_t n = 0; n < k_max_corrupt_copies; ++n) {
        if (!std::filesystem::exists(
                std::filesystem::symlink_status(copy_name(target, n, suffix), ec)))
            return copy_name(target, n, suffix);
    }
    std::optional<Age> oldest;
    for (std::size_t n = 0; n < k_max_corrupt_copies; ++n) {
        auto age = age_of(copy_name(target, n, suffix), n);
        if (age && (!oldest || *age < *oldest)) oldest = age;
    }
    const auto name = copy_name(target, oldest ? oldest->n : 0, suffix);
    std::filesystem::remove(name, ec); // a kept folder with content stays
    logbuf::warn(k_log_target, "{} copies kept; removed the oldest, {}", k_max_corrupt_copies,
                 name.string());
    return name;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The copy already kept of the entry at `target` (a link to it made by an earlier write whose
// rename then failed), so one file is not kept twice.
std::optional<std::filesystem::path> kept_already(const std::filesystem::path& target) {
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0) return std::nullopt;
    for (std::size_t n = 0; n < k_max_corrupt_copies; ++n) {
        struct stat copy {};
        const auto name = copy_name(target, n);
        if (::lstat(name.c_str(), &copy) == 0 && same_entry(now, copy)) return name;
    }
    return std::nullopt;
}

// 0, or -1 with errno (EEXIST when `to` exists). A second name keeps the entry in place until
// the new file replaces it, so a crash between the two steps leaves the target as it was; a
// folder, or a file system without links, has the entry renamed instead.
int keep_under(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return 0;
    if (errno == EEXIST) return -1;
    return move_noreplace(from, to);
}

Stamp stamp_from(const struct stat& st) {
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A path that leads nowhere is missing only when no entry is there: a link to nothing is not.
bool is_dangling_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

constexpr std::string_view k_dangling = "a link to a missing file";

std::string over_cap(std::uint64_t size, std::size_t cap) {
    return fmt::format("over the size cap ({} bytes, at most {})", size, cap);
}

} // namespace

std::expected<void, Failure> replace(const std::filesystem::path& target,
                                     const std::filesystem::path& temp, std::string_view bytes) {
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        if (auto ec = create_private_dirs(dir))
            return std::unexpected(Failure{Step::create_dir, at(dir, ec.message())});
    }
    if (auto w = write_synced(temp, bytes); !w) {
        ::unlink(temp.c_str());
        return std::unexpected(Failure{Step::write, at(temp, w.error())});
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(Failure{Step::commit, at(target, errno_text(err))});
    }
    sync_dir(dir);
    return {};
}

Result<std::optional<Contents>> read_file(const std::filesystem::path& path,
                                          std::size_t max_bytes) {
    auto fails = [&path](ErrorKind kind, std::string_view why) {
        return std::unexpected(Error(kind, at(path, std::string(why))));
    };
    auto unreadable = [&](std::string_view why) { return fails(ErrorKind::unreadable_file, why); };
    auto refused = [&](int err) { return fails(kind_of_open_error(err), errno_text(err)); };
    // Without waiting: a FIFO with no writer would hold the open, and the start, for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && is_dangling_link(path)) return unreadable(k_dangling);
        if (err == ENOENT || err == ENOTDIR) return std::nullopt;
        return refused(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fails(ErrorKind::io, errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unreadable(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return unreadable(over_cap(static_cast<std::uint64_t>(st.st_size), max_bytes));
    }
    Contents out{{}, stamp_from(st)};
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fails(ErrorKind::io, errno_text(err));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the cap as well.
        if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return unreadable(over_cap(out.bytes.size() + static_cast<std::size_t>(n), max_bytes));
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::optional<std::string>> read_existing(const std::filesystem::path& path,
                                                 std::size_t max_bytes) {
    std::optional<Contents> read = TRY(read_file(path, max_bytes));
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
    auto read = read_existing(path);
    if (!read) return std::nullopt;
    return *read;
}

Result<std::optional<Stamp>> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return stamp_from(st);
    const int err = errno;
    if (err == ENOENT && is_dangling_link(path))
        return std::unexpected(
            Error(ErrorKind::unreadable_file, at(path, std::string(k_dangling))));
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return std::unexpected(Error(kind_of_open_error(err), at(path, errno_text(err))));
}

bool read_failed(const Error& error) { return error.kind != ErrorKind::unreadable_file; }

std::expected<std::optional<std::filesystem::path>, std::string>
keep_unreadable_copy(const std::filesystem::path& target, const Reader& reader) {
    auto read = read_file(target, reader.max_bytes);
    if (read && (!*read || (reader.readable && reader.readable((*read)->bytes))))
        return std::nullopt;
    // What a failed read leaves unknown is never written over.
    if (!read && read_failed(read.error()))
        return std::unexpected("cannot read " + read.error().text + "; it is not replaced");
    if (auto kept = kept_already(target)) return kept;
    // An existing copy is never replaced: a name taken meanwhile sends the copy to the next one.
    for (std::size_t attempt = 0; attempt <= k_max_corrupt_copies; ++attempt) {
        const auto copy = next_copy_name(target);
        if (keep_under(target, copy) == 0) {
            sync_dir(target.parent_path());
            return copy;
        }
        if (errno != EEXIST)
            return std::unexpected("keep unreadable copy: " + at(copy, errno_text(errno)));
    }
    return std::unexpected("keep unreadable copy: " + at(target, "no free name"));
}

namespace {

std::unexpected<Error> word(const char* format, const std::string& reason) {
    return std::unexpected(Error(ErrorKind::io, fmt::format(fmt::runtime(format), reason)));
}

} // namespace

Result<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                     std::string_view bytes, const Wording& wording) {
    auto done = replace(target, temp, bytes);
    if (done) return {};
    switch (done.error().step) {
    case Step::create_dir: return word(wording.create_dir, done.error().reason);
    case Step::write: return word(wording.write, done.error().reason);
    case Step::commit:
    default: return word(wording.commit, done.error().reason);
    }
}

namespace {

// Gives the copy of what left the target a name of its own; the entry is at `from`.
std::expected<std::filesystem::path, std::string> keep_moved(const std::filesystem::path& target,
                                                             const std::filesystem::path& from) {
    for (std::size_t attempt = 0; attempt <= k_max_corrupt_copies; ++attempt) {
        const auto copy = next_copy_name(target, k_kept);
        if (move_noreplace(from, copy) == 0) return copy;
        if (errno != EEXIST) return std::unexpected(at(copy, errno_text(errno)));
    }
    return std::unexpected(at(target, "no free name"));
}

std::optional<Stamp> stamp_now(const std::filesystem::path& path) {
    return stamp_of(path).value_or(std::nullopt);
}

// Where the names cannot be exchanged: the entry in place gets a second name first, so what
// the rename puts out of place is still at hand, to the last byte written to it, and is kept
// when it is not the one expected. Without links either, the last look is just before the
// rename, and a change found then is copied aside.
std::expected<std::optional<std::filesystem::path>, int>
commit_unexchanged(const std::filesystem::path& target, const std::filesystem::path& temp,
                   const Expect& expect) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
        // A link fails where a file appeared meanwhile; that one is looked at below.
        if (::linkat(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0) == 0) {
            ::unlink(temp.c_str());
            return std::nullopt;
        }
        if (errno != EEXIST) {
            if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
            return std::nullopt;
        }
    }
    auto held = temp;
    held += ".held";
    ::unlink(held.c_str());
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, held.c_str(), 0) != 0) {
        std::optional<std::filesystem::path> kept;
        if (stamp_now(target) != expect.stamp) {
            auto bytes = read_existing(target);
            const auto copy = next_copy_name(target, k_kept);
            if (!bytes || !*bytes || !write_synced(copy, **bytes)) return std::unexpected(EBUSY);
            kept = copy;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
        return kept;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(held.c_str());
        return std::unexpected(err);
    }
    if (stamp_now(held) == expect.stamp) {
        ::unlink(held.c_str());
        return std::nullopt;
    }
    auto kept = keep_moved(target, held);
    if (kept) return *kept;
    // Put back what was there rather than lose it: the save fails instead.
    if (::rename(held.c_str(), target.c_str()) != 0)
        logbuf::warn(k_log_target, "could not keep {} ({}); it is at {}", target.string(),
                     kept.error(), held.string());
    return std::unexpected(EBUSY);
}

// Puts `temp` in place of `target`. With a stamp expected, the names are exchanged, so the
// entry that leaves is the one actually there at that instant: when it is not the expected
// one it is kept. Answers the copy's name; fails when the rename does (errno set).
std::expected<std::optional<std::filesystem::path>, int>
commit(const std::filesystem::path& target, const std::filesystem::path& temp,
       const std::optional<Expect>& expect) {
    if (!expect) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
                0)
                return std::nullopt;
            if (errno == EEXIST) continue;
            break;
        }
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        // The entry that was the target is at the temporary name now.
        if (stamp_now(temp) == expect->stamp) {
            ::unlink(temp.c_str());
            return std::nullopt;
        }
        auto kept = keep_moved(target, temp);
        if (kept) return *kept;
        // Put back what was there rather than lose it: the save fails instead.
        const int err = EBUSY;
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            logbuf::warn(k_log_target, "could not keep {} ({}); it is at {}", target.string(),
                         kept.error(), temp.string());
        return std::unexpected(err);
    }
    // No exchange here, or it failed for another reason: the change is still looked for.
    return commit_unexchanged(target, temp, *expect);
}

// A file that is a link (a dotfiles manager's) is written through it: the link stays, and the
// file it leads to is replaced in its own folder, the temporary file beside it. A link to
// nothing, or to no regular file, is left to be kept as unreadable.
std::pair<std::filesystem::path, std::filesystem::path>
through_link(const std::filesystem::path& target, const std::filesystem::path& temp) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {target, temp};
    std::error_code ec;
    const auto real = std::filesystem::canonical(target, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return {target, temp};
    const std::string name = target.filename().string();
    std::string suffix = temp.filename().string();
    suffix = suffix.starts_with(name) ? suffix.substr(name.size()) : ".tmp";
    auto real_temp = real;
    real_temp += suffix;
    return {real, real_temp};
}

Result<Written> write_checked(const std::filesystem::path& named,
                              const std::filesystem::path& named_temp, std::string_view bytes,
                              const Reader& reader, const Wording& wording,
                              const std::optional<Expect>& expect) {
    const auto [target, temp] = through_link(named, named_temp);
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        if (auto ec = create_private_dirs(dir))
            return word(wording.create_dir, at(dir, ec.message()));
    }
    if (auto w = write_synced(temp, bytes); !w) {
        ::unlink(temp.c_str());
        return word(wording.write, at(temp, w.error()));
    }
    auto kept = keep_unreadable_copy(target, reader);
    if (!kept) {
        ::unlink(temp.c_str());
        return word(wording.write, kept.error());
    }
    std::optional<Expect> held;
    if (expect) {
        held = *expect;
        // An unreadable file just kept aside is the one being replaced, whatever its stamp.
        if (*kept) held->stamp = stamp_now(target);
        if (held->before_commit) held->before_commit();
        if (!held->keep_moved && stamp_now(target) != held->stamp) {
            ::unlink(temp.c_str());
            return Written{true, std::nullopt};
        }
    }
    auto done = commit(target, temp, held);
    if (!done) {
        ::unlink(temp.c_str());
        return word(wording.commit, at(target, errno_text(done.error())));
    }
    sync_dir(dir);
    if (*kept)
        logbuf::warn(k_log_target, "kept the unreadable {} as {}", target.string(),
                     (*kept)->string());
    if (*done)
        logbuf::warn(k_log_target, "{} changed while it was saved; kept what was there as {}",
                     target.string(), (*done)->string());
    return Written{false, *done};
}

} // namespace

Result<void> write_whole(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, const Reader& reader, const Wording& wording) {
    TRY(write_checked(target, temp, bytes, reader, wording, std::nullopt));
    return {};
}

std::expected<Written, std::string> write_expecting(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::string_view bytes, const Reader& reader,
                                                    const Wording& wording, const Expect& expect) {
    return write_checked(target, temp, bytes, reader, wording, expect);
}

void settle_a_moment() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

std::filesystem::path temp_for(const std::filesystem::path& target) {
    auto temp = target;
    temp += fmt::format(".tmp.{}", ::getpid());
    return temp;
}

bool is_temp_of(std::string_view name, std::string_view file_name) {
    if (!name.starts_with(file_name)) return false;
    name.remove_prefix(file_name.size());
    if (!name.starts_with(".tmp")) return false;
    name.remove_prefix(4);
    // The second name a save gives the file it replaces where names cannot be exchanged.
    if (name.ends_with(".held")) name.remove_suffix(5);
    for (int part = 0; part < 2 && !name.empty(); ++part) {
        if (name[0] != '.' || name.size() < 2) return false;
        name.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
            ++digits;
        if (digits == 0) return false;
        name.remove_prefix(digits);
    }
    return name.empty();
}

} // namespace morvik_lib::atomic_file
