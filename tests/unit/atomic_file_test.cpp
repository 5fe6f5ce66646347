// Whole-file replacement against a hostile folder: planted links at the temporary names and
// refused files that must each keep their own copy.
#include "atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/logbuf.hpp"
#include "shell_support.hpp"

namespace {

namespace atomic_file = morvik_lib::atomic_file;
namespace fs = std::filesystem;
using shell_support::read_file;
using shell_support::write_file;

// One format per step, each with its own prefix, so a message shows which step failed.
const atomic_file::Wording k_wording{"create: {}", "write: {}", "commit: {}"};

// Stands in for a real parser: content that does not start with "ok" is refused, and write_whole
// must copy it aside before replacing it.
bool readable(std::string_view bytes) { return bytes.starts_with("ok"); }

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AtomicFile : public ::testing::Test {
protected:
    // The cap test reads the log, so the buffer has to be in place before a test writes.
    void SetUp() override { morvik_lib::logbuf::install(); }
    fs::path dir() const { return m_home.root() / "settings"; }
    fs::path target() const { return dir() / "file.json"; }
    // Lies beside the settings folder, so clearing that folder between cases does not remove it.
    fs::path outside() const { return m_home.root() / "outside.txt"; }
    shell_support::TempConfigHome m_home;
};

// The folder does not exist yet, so this also covers its creation by write_whole.
TEST_F(AtomicFile, NewFolderAndFileArePrivate) {
    ASSERT_TRUE(
        atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok 1", readable, k_wording));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(target()), 0600u);
    EXPECT_EQ(read_file(target()), "ok 1");
}

TEST_F(AtomicFile, PlantedLinksAtTemporaryNamesAreNotFollowed) {
    struct Case {
        const char* name;
        const char* temp;     // where the link is planted
        std::string existing; // the target's bytes before the write
    };
    // The second case needs a refused target, because the copy's temporary name comes into play
    // only when the old content is kept aside.
    const std::vector<Case> cases{
        {"the file's temporary name", "file.json.tmp", "ok old"},
        {"the copy's temporary name", "file.json.corrupt.tmp", "refused old"},
        {"a stale regular file", "file.json.tmp", "ok old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        // Written anew for each case; if a planted link were followed, these bytes would change.
        write_file(outside(), "not yours");
        write_file(target(), c.existing);
        if (std::string_view(c.name).starts_with("a stale")) {
            write_file(dir() / c.temp, "half a write");
        } else {
            fs::create_symlink(outside(), dir() / c.temp);
        }
        ASSERT_TRUE(atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok new", readable,
                                             k_wording));
        EXPECT_EQ(read_file(outside()), "not yours");
        // symlink_status does not follow links, so a link left in the target's place would fail
        // here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target())));
        EXPECT_EQ(read_file(target()), "ok new");
        EXPECT_EQ(mode_of(target()), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.tmp")));
    }
}

TEST_F(AtomicFile, EveryRefusedFileKeepsItsOwnCopyUpToTheCap) {
    fs::create_directories(dir());
    // The first copy has no number: copy(0) is "file.json.corrupt" and copy(1) is
    // "file.json.corrupt.1".
    const auto copy = [&](std::size_t n) {
        return dir() / (n == 0 ? std::string("file.json.corrupt")
                               : "file.json.corrupt." + std::to_string(n));
    };
    const std::size_t cap = atomic_file::k_max_corrupt_copies;
    for (std::size_t i = 0; i < cap; ++i) {
        // Each round plants new refused content, which the following write moves to the next free
        // copy, so round i fills copy(i).
        write_file(target(), "refused " + std::to_string(i));
        ASSERT_TRUE(
            atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording));
    }
    for (std::size_t i = 0; i < cap; ++i)
        EXPECT_EQ(read_file(copy(i)), "refused " + std::to_string(i));

    // Past the cap the oldest numbered copy makes room; the first one, the user's original, stays.
    const auto seq =
        morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
    write_file(target(), "refused newest");
    ASSERT_TRUE(
        atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording));
    EXPECT_EQ(read_file(copy(0)), "refused 0");
    // The numbered copies move down by one. With a cap of 4, copies 0 to 3 would go from refused
    // 0, 1, 2, 3 to refused 0, 2, 3, newest: "refused 1" is the one lost.
    for (std::size_t i = 1; i + 1 < cap; ++i)
        EXPECT_EQ(read_file(copy(i)), "refused " + std::to_string(i + 1));
    EXPECT_EQ(read_file(copy(cap - 1)), "refused newest");
    EXPECT_FALSE(fs::exists(copy(cap)));
    bool logged = false;
    // Only entries after the remembered sequence number count, and one must name copy(1), the
    // place whose old content was given up.
    for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
        logged = logged || e.msg.find(copy(1).string()) != std::string::npos;
    EXPECT_TRUE(logged);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir()))
        ++files;
    EXPECT_EQ(files, cap + 1); // the copies and the file itself, no temporary left
}

} // namespace

namespace {

// Each failing step names the folder or file it failed on, so its message can be acted on, and
// is worded with the caller's format for that step.
TEST_F(AtomicFile, EveryFailedStepNamesItsPath) {
    // The named path is the one the error must begin with; it differs from the target when the
    // folder or the temporary file is at fault.
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path target;
        fs::path named;
        atomic_file::Step step;
        std::string worded;
    };
    // Its folder would have to be made below "blocker", which the first case plants as a plain
    // file.
    const fs::path blocked = m_home.root() / "blocker" / "settings" / "file.json";
    const fs::path temp = target().string() + ".tmp";
    // The "inner" folders keep the planted folders from being empty, so they cannot be removed or
    // replaced like an empty one.
    const std::vector<Case> cases = {
        {"a file where the folder goes", [&] { write_file(m_home.root() / "blocker", "x"); },
         blocked, blocked.parent_path(), atomic_file::Step::create_dir, "create: "},
        {"a folder at the temporary name", [&] { fs::create_directories(temp / "inner"); },
         target(), temp, atomic_file::Step::write, "write: "},
        {"a folder at the target", [&] { fs::create_directories(target() / "inner"); }, target(),
         target(), atomic_file::Step::commit, "commit: "},
    };
    for (const auto& c : cases) {
        // Both places are cleared, because an obstacle left from one case would make the next fail
        // at the wrong step.
        fs::remove_all(m_home.root() / "blocker");
        fs::remove_all(dir());
        c.plant();
        auto done = atomic_file::replace(c.target, temp, "ok");
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().step, c.step) << c.name;
        EXPECT_TRUE(done.error().reason.starts_with(c.named.string() + ": "))
            << done.error().reason;
        // The obstacle is still there, so the second overload fails in the same way and its text
        // must be the prefix plus the first call's reason.
        auto worded = atomic_file::replace(c.target, temp, "ok", k_wording);
        ASSERT_FALSE(worded) << c.name;
        EXPECT_EQ(worded.error(), c.worded + done.error().reason) << c.name;
    }
}

// A missing file is a success without a value, so callers can start fresh; a path that exists but
// cannot be read as a file is an error.
TEST_F(AtomicFile, ReadExistingTellsAMissingFileFromOneThatIsNoFile) {
    auto missing = atomic_file::read_existing(target());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    write_file(target(), "ok");
    auto read = atomic_file::read_existing(target());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<std::string>("ok"));
    fs::remove(target());
    fs::create_directories(target());
    auto folder = atomic_file::read_existing(target());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), target().string() + ": Is a directory");
    // The device exists and can be opened, so it is refused for its type and not for a failed
    // read.
    auto device = atomic_file::read_existing("/dev/null");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "/dev/null: not a regular file");
}

} // namespace
