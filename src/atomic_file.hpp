#pragma once
// Whole-file replacement: temp file in the same folder, fsync, rename, fsync of the folder.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// renames it over `target` and syncs the folder. A temp left by a failed write or rename stays.
std::expected<void, Failure> replace(const std::filesystem::path& target,
                                     const std::filesystem::path& temp, std::string_view bytes);

// The whole file as bytes; nothing when it cannot be read (missing, no permission, a folder).
std::optional<std::string> read_all(const std::filesystem::path& path);
// The same, telling a missing file (nothing) from one that is there but cannot be read as a
// file: a folder, a device, no permission ("<path>: <reason>"). Only regular files are opened.
std::expected<std::optional<std::string>, std::string>
read_existing(const std::filesystem::path& path);

// Unreadable copies kept of one file: "<name>.corrupt" and "<name>.corrupt.1" to ".9".
inline constexpr std::size_t k_max_corrupt_copies = 10;

// Before a file that its reader refuses is overwritten, keep a copy under the next free name
// ("<name>.corrupt", then "<name>.corrupt.1", …); an existing copy is never overwritten. With
// every name taken the oldest numbered copy makes room (logged). `readable` says whether the
// current bytes are accepted. A missing file needs nothing.
std::expected<void, std::string>
keep_unreadable_copy(const std::filesystem::path& target,
                     const std::function<bool(std::string_view)>& readable);

// The message formats ("...: {}") a caller gives each failing step.
struct Wording {
    const char* create_dir;
    const char* write;
    const char* commit;
};

// `replace`, with the failure worded for the caller.
std::expected<void, std::string> replace(const std::filesystem::path& target,
                                         const std::filesystem::path& temp, std::string_view bytes,
                                         const Wording& wording);

// `keep_unreadable_copy` then `replace`, with the failure worded for the caller; a failed
// copy is worded as a write failure and leaves the target untouched.
std::expected<void, std::string> write_whole(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes,
                                             const std::function<bool(std::string_view)>& readable,
                                             const Wording& wording);

} // namespace morvik_lib::atomic_file
