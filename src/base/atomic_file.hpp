#pragma once
// Whole-file replacement: temp file in the same folder, fsync, rename, fsync of the folder; and
// the reading of a file that may be anything but a readable file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvik_lib::atomic_file {

// Which step failed, so each caller can word its own message.
enum class Step { create_dir, write, commit };

struct Failure {
    Step step;
    // "<path>: <system's reason>", the path being the folder, temporary file or target that
    // the step failed on.
    std::string reason;
};

// Creates the parent folder (with ancestors, mode 0700), writes `bytes` to `temp` (a stale
// file or link there removed first, the new one created exclusively, mode 0600), syncs it,
// renames it over `target` and syncs the folder. A temp whose write or rename failed is removed.
std::expected<void, Failure> replace(const std::filesystem::path& target,
                                     const std::filesystem::path& temp, std::string_view bytes);

inline constexpr std::size_t k_no_cap = std::numeric_limits<std::size_t>::max();

// Which file a path named when it was read or written: a file put in its place, or written by
// someone else, differs in one of these.
struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

struct Contents {
    std::string bytes;
    Stamp stamp;
};

// The whole file and its stamp; nothing when no entry is at the path. Anything else that
// cannot be read as a file of at most `max_bytes` fails with "<path>: <reason>": an entry that
// is there and no usable file (kind unreadable_file: a folder, a FIFO or a device, opened
// without waiting and never read, a link loop, a link to nothing, a file over the cap); or a
// read that failed, which says nothing of what the file holds (permission; io: an I/O error,
// no memory, an interrupted call, no descriptor left).
Result<std::optional<Contents>> read_file(const std::filesystem::path& path,
                                          std::size_t max_bytes = k_no_cap);
// The read failed: what the file holds is not known, so it must not be taken for unusable
// content, nor be written over.
bool read_failed(const Error& error);
// The same, bytes only.
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path,
                                                 std::size_t max_bytes = k_no_cap);
// The bytes; nothing when the file is missing or cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);
// The stamp of the file the path leads to now; nothing when no entry is there, an error when
// it cannot be looked at.
Result<std::optional<Stamp>> stamp_of(const std::filesystem::path& path);

// Unreadable copies kept of one file: "<name>.corrupt" and "<name>.corrupt.1" to ".9"; the
// same number of copies of a file that changed under a save: "<name>.kept" to ".kept.9".
inline constexpr std::size_t k_max_corrupt_copies = 10;

// The temporary name a save of `target` writes in this process: "<name>.tmp.<pid>". Two
// processes never share one; saves of one file within a process run one at a time.
std::filesystem::path temp_for(const std::filesystem::path& target);
// Whether `name` is a temporary name a save of `file_name` leaves: "<file_name>.tmp", or that
// followed by "." and a number, or by ".<number>.<number>".
bool is_temp_of(std::string_view name, std::string_view file_name);

// How a writer's own file is read: its cap, and whether bytes within it are accepted.
struct Reader {
    std::size_t max_bytes = k_no_cap;
    std::function<bool(std::string_view)> readable;
};

// Before a file that cannot be read, or whose bytes `reader` refuses, is written over, it is
// kept under the next free name ("<name>.corrupt", then "<name>.corrupt.1", …), whatever it is
// (a file, a folder, a FIFO, a link): a second name is linked to it, or, where that cannot be
// done (a folder), it is renamed. An existing copy is never overwritten; one already kept of
// the same file is not made again. With every name taken the oldest numbered copy makes room
// (logged). The copy's name, or nothing when none was needed; an error when none could be
// made, and then nothing may be written over the file. A file whose read fails (`read_failed`)
// is not kept nor replaced: the error says so.
std::expected<std::optional<std::filesystem::path>, std::string>
keep_unreadable_copy(const std::filesystem::path& target, const Reader& reader);

// The message formats ("...: {}") a caller gives each failing step.
struct Wording {
    const char* create_dir;
    const char* write;
    const char* commit;
};

// `replace`, with the failure worded for the caller (kind io).
Result<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                     std::string_view bytes, const Wording& wording);

// `replace` with `keep_unreadable_copy` between the temporary write and the rename, so the
// target is never left without its copy; a failed copy is worded as a write failure and leaves
// the target untouched. A kept copy is logged with the file it came from. A target that is a
// link to a file is written through it: the link stays, and the file it leads to is replaced
// in its own folder.
Result<void> write_whole(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, const Reader& reader, const Wording& wording);

// Waits of a file's readers and writers, as the app's managed state; tests give their own.
struct DiskHooks {
    // Before an unusable file is read again (it may still be being written); empty: a short
    // real wait.
    std::function<void()> settle;
    // Between a save's last look at its file and the rename.
    std::function<void()> before_commit;
};
// An unusable file is read again at most this many times while it keeps changing.
inline constexpr int k_settle_reads = 5;
// A save whose file keeps changing under it is tried this many times; the last keeps what is
// there as a copy.
inline constexpr int k_save_tries = 3;
// The real wait of `DiskHooks::settle`.
void settle_a_moment();

// What a save expects to replace. The file is looked at again after the new bytes are written,
// just before the rename, and once more as it is swapped for them (an exchange of the two
// names, so nothing written between the look and the swap is lost either). Where the file
// system has no exchange, the file in place is given a second name before the rename and looked
// at through it after, so a change is still found and kept.
struct Expect {
    // The target's stamp when the bytes were made from it; nothing: there was no file.
    std::optional<Stamp> stamp;
    // Moved before the rename: false gives up (the caller reads it again and applies its change
    // to that); true keeps it as "<name>.kept…" and replaces it.
    bool keep_moved = false;
    // Runs between the look at the target and the rename; for tests of a file put back then.
    std::function<void()> before_commit;
};

struct Written {
    bool moved = false;                        // given up: the file moved, nothing was written
    std::optional<std::filesystem::path> kept; // the copy kept of a file that moved
};

// `write_whole`, with the target held to `expect`. A copy kept is logged with its file.
std::expected<Written, std::string> write_expecting(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::string_view bytes, const Reader& reader,
                                                    const Wording& wording, const Expect& expect);

} // namespace morvik_lib::atomic_file
