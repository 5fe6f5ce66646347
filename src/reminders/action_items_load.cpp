// Reading "action_items.json" and "dismissed_items.json", and telling a file whose content is
// unusable from one whose read failed.
#include "reminders/action_items.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::action_items {
namespace {

const std::string k_log_target = "morvik_lib::action_items";

} // namespace

std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(fmt::format("no config dir: {}", dir.error()));
    return *dir / "action_items.json";
}

Error not_loaded(const FileProblem& problem) {
    return Error(ErrorKind::not_loaded,
                 fmt::format("the tasks file could not be read ({}: {}); nothing is changed "
                             "until it reads",
                             problem.path.string(), problem.reason));
}

namespace {

Loaded read_once(const std::filesystem::path& path) {
    Loaded out;
    auto read = atomic_file::read_file(path, k_max_file_bytes);
    // Fills in the problem and moves `out` away, so each use must return at once. The items are
    // still empty here, because they are assigned only after a parse that worked.
    auto refuse = [&](std::string reason, bool not_read = false) {
        const std::string prefix = path.string() + ": ";
        // An error text may already begin with the path, which the log line and `not_loaded` print
        // themselves: "/a/x.json: denied" is kept as "denied".
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        out.seen.problem = FileProblem{path, std::move(reason), not_read};
        return std::move(out);
    };
    if (!read) {
        // Stamped when it can be, so a change to it is seen.
        out.seen.stamp = atomic_file::stamp_of(path).value_or(std::nullopt);
        return refuse(read.error(), atomic_file::read_failed(read.error()));
    }
    // A read that worked but holds no value means there is no file, which is no problem: the
    // result has no items, no stamp and no problem.
    if (!*read) return out;
    // Set before the content checks, so a refused file carries its stamp too; `read_file` compares
    // it between reads.
    out.seen.stamp = (*read)->stamp;
    const auto& bytes = (*read)->bytes;
    if (!text_utf8::is_valid_utf8(bytes)) return refuse("not UTF-8 text");
    auto items = parse_items(bytes);
    if (!items) return refuse(items.error());
    out.items = std::move(*items);
    return out;
}

} // namespace

DiskHooks disk_hooks_of(const framework::AppHandle& app) {
    DiskHooks out;
    if (auto hooks = app.state<DiskHooks>()) out = *hooks;
    // Filled in on the local copy only. `read` therefore always passes a settle that can be
    // called, while `before_commit` may stay empty.
    if (!out.settle) out.settle = atomic_file::settle_a_moment;
    return out;
}

Loaded read_file(const std::filesystem::path& path, const std::function<void()>& settle) {
    Loaded out = read_once(path);
    // A file being written (put back by a backup tool, say) reads as unusable until it is whole.
    for (int k = 0; k < atomic_file::k_settle_reads && out.seen.problem && settle; ++k) {
        settle();
        Loaded again = read_once(path);
        // Compared with the previous read, so this must come before `out` is replaced. With stamps
        // A, B, B the loop stops at the second B: the file no longer changes, and more waiting
        // would not mend it. Two missing stamps count as equal too.
        const bool still = again.seen.problem && again.seen.stamp == out.seen.stamp;
        out = std::move(again);
        if (still) break;
    }
    return out;
}

std::filesystem::path dismissed_path(const std::filesystem::path& store_path) {
    return store_path.parent_path() / dismissed_items::k_file_name;
}

void warn_problem(const FileProblem& problem) {
    if (problem.not_read) {
        logbuf::warn(k_log_target,
                     "cannot read the tasks file ({}: {}); no change is made or saved until it "
                     "reads (tried again at each pass)",
                     problem.path.string(), problem.reason);
        return;
    }
    logbuf::warn(k_log_target, "action items corrupted ({}: {}); resetting to empty list",
                 problem.path.string(), problem.reason);
}

Loaded read(const framework::AppHandle& app) {
    auto path = store_path(app);
    // Without a config dir the dismissed list is empty rather than absent, so it does not count as
    // unread, and nothing is logged here.
    if (!path) return {};
    Loaded loaded = read_file(*path, disk_hooks_of(app).settle);
    if (loaded.seen.problem) warn_problem(*loaded.seen.problem);
    auto dismissed = dismissed_items::read_file(dismissed_path(*path));
    if (dismissed) {
        loaded.dismissed = std::move(*dismissed);
    } else {
        // An empty list would claim that nothing was dismissed; the missing value keeps "unknown"
        // apart from "none".
        loaded.dismissed = std::nullopt;
        logbuf::warn(k_log_target,
                     "cannot read the dismissed tasks ({}); they are read again before the next "
                     "dismissal is saved",
                     dismissed.error());
    }
    return loaded;
}

// Drops the stamp, the problem and the dismissed tasks, so a caller cannot tell a missing file
// from an unusable one.
std::vector<ActionItem> load(const framework::AppHandle& app) { return read(app).items; }

} // namespace morvik_lib::action_items
