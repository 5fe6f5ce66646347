#include "atomic_file.hpp"

#include "shell/logbuf.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvik_lib::atomic_file {
namespace {

const std::string k_log_target = "morvik_lib::atomic_file";
constexpr mode_t k_file_mode = 0600;
constexpr mode_t k_dir_mode = 0700;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A failure names the file or folder it concerns, so a message can be acted on.
std::string at(const std::filesystem::path& path, const std::string& why) {
    return path.string() + ": " + why;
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

std::filesystem::path copy_name(const std::filesystem::path& target, std::size_t n) {
    auto copy = target;
    copy += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    return copy;
}

// The free name for the next copy: "<name>.corrupt", then ".corrupt.1", ".2", … Past the last
// numbered name the oldest numbered copy is removed and the others move down one.
std::filesystem::path next_copy_name(const std::filesystem::path& target) {
    std::error_code ec;
    for (std::size_t n = 0; n < k_max_corrupt_copies; ++n) {
        if (!std::filesystem::exists(std::filesystem::symlink_status(copy_name(target, n), ec)))
            return copy_name(target, n);
    }
    const auto oldest = copy_name(target, 1);
    std::filesystem::remove(oldest, ec);
    logbuf::warn(k_log_target, "{} unreadable copies kept; removed the oldest, {}",
                 k_max_corrupt_copies, oldest.string());
    for (std::size_t n = 2; n < k_max_corrupt_copies; ++n) {
        std::filesystem::rename(copy_name(target, n), copy_name(target, n - 1), ec);
    }
    return copy_name(target, k_max_corrupt_copies - 1);
}

// 0, or -1 with errno (EEXIST when `to` exists). Folders whose file system cannot rename without
// replacing fall back to a hard link, which refuses an existing name as well.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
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
        return std::unexpected(Failure{Step::write, at(temp, w.error())});
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return std::unexpected(Failure{Step::commit, at(target, errno_text(errno))});
    }
    sync_dir(dir);
    return {};
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
    auto read = read_existing(path);
    if (!read) return std::nullopt;
    return *read;
}

std::expected<std::optional<std::string>, std::string>
read_existing(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    auto unreadable = [&path](const std::string& why) { return std::unexpected(at(path, why)); };
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return unreadable(ec.message());
    if (status.type() == fs::file_type::directory) return unreadable(errno_text(EISDIR));
    if (status.type() != fs::file_type::regular) return unreadable("not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable(errno_text(errno));
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return unreadable(errno_text(err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<void, std::string>
keep_unreadable_copy(const std::filesystem::path& target,
                     const std::function<bool(std::string_view)>& readable) {
    auto bytes = read_all(target);
    if (!bytes || readable(*bytes)) return {};
    auto temp = target;
    temp += ".corrupt.tmp";
    if (auto w = write_synced(temp, *bytes); !w)
        return std::unexpected("keep unreadable copy: " + at(temp, w.error()));
    // An existing copy is never replaced: a name taken meanwhile sends the copy to the next one.
    for (std::size_t attempt = 0; attempt <= k_max_corrupt_copies; ++attempt) {
        const auto copy = next_copy_name(target);
        if (rename_no_replace(temp, copy) == 0) {
            sync_dir(target.parent_path());
            return {};
        }
        if (errno != EEXIST)
            return std::unexpected("keep unreadable copy: " + at(copy, errno_text(errno)));
    }
    return std::unexpected("keep unreadable copy: " + at(target, "no free name"));
}

namespace {

std::unexpected<std::string> word(const char* format, const std::string& reason) {
    return std::unexpected(fmt::format(fmt::runtime(format), reason));
}

} // namespace

std::expected<void, std::string> replace(const std::filesystem::path& target,
                                         const std::filesystem::path& temp, std::string_view bytes,
                                         const Wording& wording) {
    auto done = replace(target, temp, bytes);
    if (done) return {};
    switch (done.error().step) {
    case Step::create_dir: return word(wording.create_dir, done.error().reason);
    case Step::write: return word(wording.write, done.error().reason);
    case Step::commit:
    default: return word(wording.commit, done.error().reason);
    }
}

std::expected<void, std::string> write_whole(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes,
                                             const std::function<bool(std::string_view)>& readable,
                                             const Wording& wording) {
    if (auto kept = keep_unreadable_copy(target, readable); !kept)
        return word(wording.write, kept.error());
    return replace(target, temp, bytes, wording);
}

} // namespace morvik_lib::atomic_file
