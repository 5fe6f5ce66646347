// Whole-file replacement against a hostile folder: planted links at the temporary names and
// refused files that must each keep their own copy.
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "disk_fault/disk_fault.hpp"
#include "forked_child.hpp"
#include "reachable_folder.hpp"
#include "shell_support.hpp"

namespace {

namespace atomic_file = morvik_lib::atomic_file;
namespace fs = std::filesystem;
using shell_support::read_file;
using shell_support::write_file;

// The prefixes differ for each step, so a test that compares whole messages also proves which step
// failed. The braces take the reason: a failed write of the temporary file reads "write: <path>:
// File too large".
const atomic_file::Wording k_wording{"create: {}", "write: {}", "commit: {}"};

// The first two bytes decide a file's fate in these tests. "ok old" is accepted and replaced with
// no copy, while "refused 0" or "broken" must first be kept aside.
bool accepts(std::string_view bytes) { return bytes.starts_with("ok"); }
const atomic_file::Reader readable{atomic_file::k_no_cap, accepts};

// Uses lstat, so a link answers for itself and not for the file it leads to. A missing path gives
// 0, which fails the comparison with 0600 or 0700. The mask drops the file type bits and keeps the
// rest of the mode, so the comparisons are exact.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test gets its own fixture and so its own home folder. The settings folder is not made here:
// a test makes it, or leaves that to the write it is checking.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override { morvik_lib::logbuf::install(); }
    fs::path dir() const { return m_home.root() / "settings"; }
    fs::path target() const { return dir() / "file.json"; }
    // Lies beside the settings folder, not in it, so wiping that folder between cases leaves this
    // file alone and a write that followed a planted link would show here.
    fs::path outside() const { return m_home.root() / "outside.txt"; }
    shell_support::TempConfigHome m_home;
};

TEST_F(AtomicFile, NewFolderAndFileArePrivate) {
    // Neither the folder nor the file exists yet, so this one call has to make both.
    ASSERT_TRUE(
        atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok 1", readable, k_wording));
    // The modes are compared exactly. A folder made with the default 0777 under a umask of 022
    // would come out as 0755 and fail here.
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(target()), 0600u);
    EXPECT_EQ(read_file(target()), "ok 1");
}

// Each case sets up the folder, the old target and one obstacle, then makes the same write. The
// outcome must not depend on the obstacle: the new bytes are in a private regular file and the
// outside file is untouched.
TEST_F(AtomicFile, PlantedLinksAtTemporaryNamesAreNotFollowed) {
    struct Case {
        const char* name;
        const char* temp;     // where the link is planted
        // Decides whether a copy is needed. "refused old" does not pass accepts, so the write has
        // to keep it first, which is when the copy's temporary name matters; "ok old" needs no
        // copy.
        std::string existing; // the target's bytes before the write
    };
    const std::vector<Case> cases{
        {"the file's temporary name", "file.json.tmp", "ok old"},
        {"the copy's temporary name", "file.json.corrupt.tmp", "refused old"},
        {"a stale regular file", "file.json.tmp", "ok old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the folder stops a file or link of the last case from meeting this one. The
        // outside file is written again too, so each case starts from known bytes.
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(outside(), "not yours");
        write_file(target(), c.existing);
        // The case's name selects the obstacle. A name that begins with "a stale" gets a regular
        // file and the others get a link, so renaming that case would change what it tests.
        if (std::string_view(c.name).starts_with("a stale")) {
            write_file(dir() / c.temp, "half a write");
        } else {
            fs::create_symlink(outside(), dir() / c.temp);
        }
        ASSERT_TRUE(atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok new", readable,
                                             k_wording));
        EXPECT_EQ(read_file(outside()), "not yours");
        // The status is taken without following links. Had the planted link itself been renamed
        // onto the target, reading the target would still give the new bytes through it, and this
        // check would be the one to fail.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target())));
        EXPECT_EQ(read_file(target()), "ok new");
        EXPECT_EQ(mode_of(target()), 0600u);
        // Asking for the link's own status also finds a link that leads nowhere, which a plain
        // exists call would report as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.tmp")));
    }
}

// The phases build on one another in a single folder: fill every copy name, write once more past
// the cap, then delete a copy and write twice. Moving or dropping a phase changes what the later
// ones expect.
TEST_F(AtomicFile, EveryRefusedFileKeepsItsOwnCopyUpToTheCap) {
    fs::create_directories(dir());
    // The first copy has no number: index 0 is "file.json.corrupt" and index 1 is
    // "file.json.corrupt.1". The highest index in use is therefore the cap less one.
    const auto copy = [&](std::size_t n) {
        return dir() / (n == 0 ? std::string("file.json.corrupt")
                               : "file.json.corrupt." + std::to_string(n));
    };
    const std::size_t cap = atomic_file::k_max_corrupt_copies;
    // A successful write leaves "ok" in the target, so each round has to plant refused bytes
    // again. Round i then finds names 0 to i-1 taken and its copy goes to name i.
    for (std::size_t i = 0; i < cap; ++i) {
        write_file(target(), "refused " + std::to_string(i));
        ASSERT_TRUE(
            atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording));
    }
    for (std::size_t i = 0; i < cap; ++i)
        EXPECT_EQ(read_file(copy(i)), "refused " + std::to_string(i));

    // Past the cap the oldest copy makes room, and the newest takes its name.
    const auto seq =
        morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
    // The log's last sequence number was taken just before this, so the search below looks at the
    // entries of this write and not at those of the rounds above. An empty log starts from 0.
    write_file(target(), "refused newest");
    ASSERT_TRUE(
        atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording));
    // Every name is taken, so "refused 0", the first one written, gives way. The other copies must
    // keep both their names and their bytes; nothing is shifted along.
    EXPECT_EQ(read_file(copy(0)), "refused newest");
    for (std::size_t i = 1; i < cap; ++i)
        EXPECT_EQ(read_file(copy(i)), "refused " + std::to_string(i));
    // Index cap is one past the last allowed name, so a file there would mean the limit had been
    // exceeded.
    EXPECT_FALSE(fs::exists(copy(cap)));
    bool logged = false;
    for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
        logged = logged || e.msg.find(copy(0).string()) != std::string::npos;
    EXPECT_TRUE(logged);

    // A copy the user deleted leaves a gap the next copy fills; the rotation after that still
    // removes the oldest copy, not the one in the gap.
    for (std::size_t i = 1; i < cap; ++i) {
        // Sets both the access and the modification time, because files written within one test
        // may be too close in age to order. Copy 1 gets second 1001, copy 2 gets 1002 and so on,
        // which makes copy 1 the oldest. A copy written later carries the present time and is
        // newer than all of these.
        const timespec times[2] = {{static_cast<time_t>(1000 + i), 0},
                                   {static_cast<time_t>(1000 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy(i).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Opens the gap at index 0. The lowest name and the oldest copy are now different files, which
    // is what the two writes below tell apart.
    fs::remove(copy(0));
    // The first text goes to the free name 0. The second finds no free name and must choose by
    // age, so it replaces copy 1 with its time of 1001 and not the fresh copy at 0.
    for (const char* text : {"refused in the gap", "refused after the gap"}) {
        write_file(target(), text);
        ASSERT_TRUE(
            atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording));
    }
    EXPECT_EQ(read_file(copy(0)), "refused in the gap");
    EXPECT_EQ(read_file(copy(1)), "refused after the gap"); // "refused 1" was the oldest
    // Starts at 2, since names 0 and 1 now hold the two new texts.
    for (std::size_t i = 2; i < cap; ++i)
        EXPECT_EQ(read_file(copy(i)), "refused " + std::to_string(i));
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
    // Each case plants one obstacle and states the step that must fail and the path its reason
    // must begin with. That path is not always the target: it may be the folder or the temporary
    // file.
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path target;
        fs::path named;
        atomic_file::Step step;
        std::string worded;
    };
    // Two levels below the blocker. With a regular file at "blocker" the folder "blocker/settings"
    // cannot be made, and the error names that folder, not the file in its way.
    const fs::path blocked = m_home.root() / "blocker" / "settings" / "file.json";
    const fs::path temp = target().string() + ".tmp";
    // The folders planted at the temporary name and at the target each hold an inner folder. Being
    // non-empty, they can be removed neither by unlink nor by rmdir, so the obstacle stays in
    // place for both calls below.
    const std::vector<Case> cases = {
        {"a file where the folder goes", [&] { write_file(m_home.root() / "blocker", "x"); },
         blocked, blocked.parent_path(), atomic_file::Step::create_dir, "create: "},
        {"a folder at the temporary name", [&] { fs::create_directories(temp / "inner"); },
         target(), temp, atomic_file::Step::write, "write: "},
        {"a folder at the target", [&] { fs::create_directories(target() / "inner"); }, target(),
         target(), atomic_file::Step::commit, "commit: "},
    };
    for (const auto& c : cases) {
        // Both possible obstacles are cleared first. A blocker or folder left from an earlier case
        // could otherwise make this one fail at another step.
        fs::remove_all(m_home.root() / "blocker");
        fs::remove_all(dir());
        c.plant();
        // Without a wording the error holds the step and the bare reason apart. The second call
        // meets the same obstacle with a wording, and its text must be the step's prefix followed
        // by exactly that reason.
        auto done = atomic_file::replace(c.target, temp, "ok");
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().step, c.step) << c.name;
        EXPECT_TRUE(done.error().reason.starts_with(c.named.string() + ": "))
            << done.error().reason;
        auto worded = atomic_file::replace(c.target, temp, "ok", k_wording);
        ASSERT_FALSE(worded) << c.name;
        EXPECT_EQ(worded.error(), c.worded + done.error().reason) << c.name;
        // The step shows only in the text once a wording is used; the kind is the same for all
        // three.
        EXPECT_EQ(worded.error().kind, framework::ErrorKind::io) << c.name;
    }
}

// The answer has two layers. The outer one tells whether the look succeeded, the inner one whether
// a file was there, so a missing file is a success that holds nothing.
TEST_F(AtomicFile, ReadExistingTellsAMissingFileFromOneThatIsNoFile) {
    auto missing = atomic_file::read_existing(target());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    write_file(target(), "ok");
    auto read = atomic_file::read_existing(target());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<std::string>("ok"));
    // The file has to go first, because a folder cannot be made where a regular file stands.
    fs::remove(target());
    fs::create_directories(target());
    auto folder = atomic_file::read_existing(target());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), target().string() + ": Is a directory");
    EXPECT_EQ(folder.error().kind, framework::ErrorKind::unreadable_file);
    // The device opens and reads as empty without any system error, so it takes a check of the
    // file's type to refuse it. The folder above is refused with the system's own text instead.
    auto device = atomic_file::read_existing("/dev/null");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "/dev/null: not a regular file");
    EXPECT_EQ(device.error().kind, framework::ErrorKind::unreadable_file);
}

// Looks at the entry itself, so a link to a device is "link" and not "other". The test below uses
// this to show that the copy is the very thing that stood at the target and not a file filled with
// its bytes.
std::string kind_of(const fs::path& p) {
    switch (fs::symlink_status(p).type()) {
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "folder";
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::symlink: return "link";
    case fs::file_type::not_found: return "missing";
    default: return "other";
    }
}

// Whatever stands at the target and cannot be read as an accepted file is said, and kept whole
// under the copy's name before the new file takes its place; a second write keeps no second copy.
TEST_F(AtomicFile, EveryKindOfUnreadableFileIsSaidAndKeptBeforeItIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason; // after "<target>: "; empty when the bytes are read and refused
        // The kind expected at the copy's name. It matches what was planted: a link is kept as a
        // link, whatever it leads to.
        const char* kept_as;
    };
    // A FIFO can make an ordinary open wait for a writer and /dev/zero has no end, so both must be
    // refused by type before any read. "ok and too long" passes accepts and is 15 bytes, so only
    // the cap of 8 can refuse it. "broken" comes last because the check after the loop reads its
    // copy.
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", "fifo"},
        {"a folder with content", [](const fs::path& p) { write_file(p / "inner.txt", "mine"); },
         "Is a directory", "folder"},
        {"a link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links", "link"},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("gone.json", p); },
         "a link to a missing file", "link"},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file", "link"},
        {"a file over the cap", [](const fs::path& p) { write_file(p, "ok and too long"); },
         "over the size cap (15 bytes, at most 8)", "file"},
        {"bytes refused", [](const fs::path& p) { write_file(p, "broken"); }, "", "file"},
    };
    const atomic_file::Reader capped{8, accepts};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        c.plant(target());
        // This read comes before the write so that the reason is checked on the planted entry
        // while it still stands at the target.
        auto read = atomic_file::read_file(target(), capped.max_bytes);
        // An empty reason marks the bytes that can be read. read_file looks at the kind and the
        // size but not at the content; accepts is applied later, inside write_whole.
        if (c.reason.empty()) {
            ASSERT_TRUE(read && *read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), target().string() + ": " + c.reason);
            EXPECT_EQ(read.error().kind, framework::ErrorKind::unreadable_file);
        }
        const auto seq =
            morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
        ASSERT_TRUE(
            atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", capped, k_wording));
        EXPECT_EQ(read_file(target()), "ok");
        const fs::path copy = dir() / "file.json.corrupt";
        // Proves the entry was moved as it was. A folder could not be kept by copying bytes, and a
        // link that was followed would show up as another kind.
        EXPECT_EQ(kind_of(copy), c.kept_as);
        bool logged = false;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
            logged |= e.msg == "kept the unreadable " + target().string() + " as " + copy.string();
        EXPECT_TRUE(logged);
        // The target now holds "ok", which is readable and accepted, so this write has nothing to
        // keep and no numbered copy may appear.
        ASSERT_TRUE(
            atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok 2", capped, k_wording));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.corrupt.1")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.tmp")));
    }
    // Each case wipes the folder when it starts, so what is left here is from the last case, the
    // refused bytes.
    EXPECT_EQ(read_file(dir() / "file.json.corrupt"), "broken");
}

// A file the user may not read (mode 000) is a read that fails, not unusable content: it is
// neither kept nor written over. As root every file reads, so the case runs in a child that has
// become another user, on files it can reach.
TEST_F(AtomicFile, AFileWithoutReadPermissionIsSaidAndNotWrittenOver) {
    // Filled only when the test runs as root. It is declared out here so that the folder outlives
    // the child that works in it.
    std::optional<ReachableFolder> reachable;
    fs::path base = m_home.root();
    if (::geteuid() == 0) {
        reachable.emplace();
        if (reachable->root().empty()) GTEST_SKIP() << reachable->why();
        base = reachable->root();
    }
    const fs::path dir = base / "settings";
    const fs::path target = dir / "file.json";
    fs::create_directories(dir);
    // The child reports by its returned text, with empty meaning success, because a failed
    // expectation in another process would not be counted in this one.
    const std::string fault = forked_child::run([&]() -> std::string {
        const uid_t nobody = 65534;
        // The order matters. The folders are handed over while the process is still root, and the
        // groups are dropped before the user, since after setuid it may no longer change them. Any
        // failing call ends the chain with a fault. A process that is not root skips all of this.
        if (::geteuid() == 0 &&
            (::chown(base.c_str(), nobody, nobody) != 0 ||
             ::chown(dir.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
             ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            return "could not become another user";
        // Written after the change of user, so the file belongs to the user who then loses access
        // to it. The mode of 0 shuts out its owner as well.
        write_file(target, "ok mine");
        ::chmod(target.c_str(), 0);
        auto read = atomic_file::read_file(target);
        if (read || read.error() != target.string() + ": Permission denied" ||
            read.error().kind != framework::ErrorKind::permission)
            return "read: " + (read ? std::string("read") : read.error().text);
        if (atomic_file::write_whole(target, dir / "file.json.tmp", "ok new", readable, k_wording))
            return "the write was not refused";
        // An owner may change the mode of a file it cannot read. The access has to come back
        // before the bytes can be compared.
        if (::chmod(target.c_str(), 0600) != 0 || read_file(target) != "ok mine")
            return "the file is not as it was";
        if (fs::exists(fs::symlink_status(dir / "file.json.corrupt")) ||
            fs::exists(fs::symlink_status(dir / "file.json.tmp")))
            return "a copy or a temporary file was left";
        return "";
    });
    EXPECT_EQ(fault, "");
}

// With no name free for its copy the file stays as it is, nothing is written, and the write
// says why.
TEST_F(AtomicFile, AFileThatCannotBeKeptIsNotWrittenOver) {
    fs::create_directories(dir());
    write_file(target(), "broken");
    // Takes every allowed copy name with a folder that has something in it. A file cannot be
    // renamed over a folder, and a non-empty one cannot simply be removed, so rotation cannot free
    // a name either.
    for (std::size_t n = 0; n < atomic_file::k_max_corrupt_copies; ++n) {
        const auto copy = dir() / (n == 0 ? std::string("file.json.corrupt")
                                          : "file.json.corrupt." + std::to_string(n));
        write_file(copy / "inner.txt", "a kept folder");
    }
    auto done =
        atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok", readable, k_wording);
    ASSERT_FALSE(done);
    // The wording's prefix comes first and the failed sub-step after it, so the user learns that
    // the old file could not be kept, not that the new one could not be written.
    EXPECT_TRUE(done.error().text.starts_with("write: keep unreadable copy: ")) << done.error();
    EXPECT_EQ(read_file(target()), "broken");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.tmp")));
}

// A write that fails part way leaves no temporary file behind, and the old file as it was.
TEST_F(AtomicFile, AFailedWriteRemovesItsTemporaryFile) {
    fs::create_directories(dir());
    write_file(target(), "ok old");
    const fs::path temp = dir() / "file.json.tmp";
    // 64 KiB against a limit of 4096 bytes, so the write starts and then fails with part of its
    // bytes on disk. The "ok " put in front keeps the content acceptable and leaves size as the
    // only cause.
    const std::string big(64 * 1024, 'x');
    {
        // The limit lasts for this block only. Both entry points fail inside it, and the checks on
        // what is left behind run after it has been lifted.
        shell_support::FileSizeLimit limit(4096);
        auto replaced = atomic_file::replace(target(), temp, "ok " + big);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().step, atomic_file::Step::write);
        auto whole = atomic_file::write_whole(target(), temp, "ok " + big, readable, k_wording);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error(), "write: " + temp.string() + ": File too large");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(read_file(target()), "ok old");
}

} // namespace

namespace {

// A file put back in place (truncated and written again, as a restore does) between the save's
// look at it and its rename is never replaced unseen: the save gives up for its caller to read
// it again, or keeps it as a copy and says so.
TEST_F(AtomicFile, AFileRestoredDuringASaveIsNotReplacedUnseen) {
    fs::create_directories(dir());
    write_file(target(), "ok as read");
    const auto read = atomic_file::read_file(target());
    ASSERT_TRUE(read && *read);
    // The stamp describes the file as it was read. Passing it to the write is what lets the write
    // notice that another version has since taken its place.
    const auto stamp = (*read)->stamp;
    const auto temp = atomic_file::temp_for(target());
    // The temporary name carries the process id, for example "file.json.tmp.123", so two processes
    // do not share one.
    EXPECT_EQ(temp.filename(), "file.json.tmp." + std::to_string(::getpid()));
    // Writing into the same file can leave its identity unchanged. The new text also differs in
    // length, 23 bytes against 10, so the change shows even where two times are too close to tell
    // apart.
    const auto restore = [&] { write_file(target(), "ok restored, and longer"); };
    const auto kept = dir() / "file.json.kept";

    // The last argument holds the expected stamp, whether to go ahead and keep a changed file, and
    // a function run between the look and the rename. With false the write gives up, which is a
    // success with moved set and not an error.
    auto gave_up = atomic_file::write_expecting(target(), temp, "ok new", readable, k_wording,
                                                {stamp, false, restore});
    ASSERT_TRUE(gave_up) << gave_up.error();
    EXPECT_TRUE(gave_up->moved);
    EXPECT_EQ(read_file(target()), "ok restored, and longer");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(kept));

    // Puts the first text back. This is itself a change to the file, so the old stamp no longer
    // fits and a new one is taken before the second write.
    write_file(target(), "ok as read");
    const auto again = atomic_file::stamp_of(target());
    ASSERT_TRUE(again && *again);
    const auto seq =
        morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
    // With true the write goes through in spite of the change. The restored text ends up under the
    // ".kept" name, which the result reports and the log mentions.
    auto replaced = atomic_file::write_expecting(target(), temp, "ok new", readable, k_wording,
                                                 {**again, true, restore});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_FALSE(replaced->moved);
    EXPECT_EQ(replaced->kept, kept);
    EXPECT_EQ(read_file(target()), "ok new");
    EXPECT_EQ(read_file(kept), "ok restored, and longer");
    EXPECT_FALSE(fs::exists(temp));
    bool said = false;
    for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
        said = said || e.msg.find(kept.string()) != std::string::npos;
    EXPECT_TRUE(said);

    // Unchanged, or gone as expected: replaced with no copy.
    auto plain = atomic_file::write_expecting(
        target(), temp, "ok newer", readable, k_wording,
        {atomic_file::stamp_of(target()).value().value(), false, nullptr});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->moved);
    EXPECT_FALSE(plain->kept);
    EXPECT_EQ(read_file(target()), "ok newer");
    // A file that appears where none was expected counts as a change too.
    fs::remove(target());
    // An empty stamp means that no file is expected. The restore then creates one, and since
    // keeping is off the write must step back and leave it.
    auto appeared = atomic_file::write_expecting(target(), temp, "ok mine", readable, k_wording,
                                                 {std::nullopt, false, restore});
    ASSERT_TRUE(appeared);
    EXPECT_TRUE(appeared->moved);
    EXPECT_EQ(read_file(target()), "ok restored, and longer");
}

// A temporary name is the file's own name, ".tmp", and then at most two parts that are a dot with
// digits, as in ".123" or ".123.4". An empty part, a letter or a third part rules the name out,
// and so does another file's name in front.
TEST(AtomicFileNames, TemporaryNamesOfAFile) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"config.json.tmp", true},        {"config.json.tmp.123", true},
        {"config.json.tmp.123.4", true},  {"config.json.tmp.", false},
        {"config.json.tmp.x.1", false},   {"config.json.tmp.1.2.3", false},
        {"config.json", false},           {"config.json.tmpx", false},
        {"config.json.corrupt", false},   {"other.json.tmp.1", false},
        {"config.json.tmp.12..3", false},
    };
    for (const auto& [name, temp] : cases)
        EXPECT_EQ(atomic_file::is_temp_of(name, "config.json"), temp) << name;
}

} // namespace

namespace {

// A read that fails says nothing of what the file holds: whatever the failure, the file is
// neither kept as unreadable nor written over, and the write says why.
TEST_F(AtomicFile, AFileWhoseReadFailsIsNeitherKeptNorReplaced) {
    // Where faults cannot be injected the test ends here and checks nothing.
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    struct Case {
        const char* name;
        disk_fault::Faults faults;
        const char* reason;
    };
    // The failures come from the open in some cases and from the read in another. None of them
    // shows that the content is bad, so none may lead to a copy or a replacement, unlike a FIFO or
    // refused bytes.
    const std::vector<Case> cases = {
        {"an I/O error on reading", {.name = "file.json", .read_errno = EIO}, "Input/output error"},
        {"no memory to open it",
         {.name = "file.json", .open_errno = ENOMEM},
         "Cannot allocate memory"},
        {"an interrupted open",
         {.name = "file.json", .open_errno = EINTR},
         "Interrupted system call"},
        {"no descriptor left", {.name = "file.json", .open_errno = EMFILE}, "Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        // The file is put in place before the fault is set, so the planting itself does not meet
        // it.
        write_file(target(), "ok as it was");
        disk_fault::set(c.faults);
        auto read = atomic_file::read_file(target());
        ASSERT_FALSE(read);
        // This is the test by which a caller tells "could not look" from "looked and cannot use
        // it".
        EXPECT_TRUE(atomic_file::read_failed(read.error()));
        EXPECT_EQ(read.error(), target().string() + ": " + c.reason);
        auto written = atomic_file::write_whole(target(), dir() / "file.json.tmp", "ok new",
                                                readable, k_wording);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "write: cannot read " + target().string() + ": " + c.reason +
                                       "; it is not replaced");
        // Cleared before the checks, since reading the target back would otherwise run into the
        // same fault.
        disk_fault::clear();
        EXPECT_EQ(read_file(target()), "ok as it was");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.corrupt")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "file.json.tmp")));
    }
}

// A file system that exchanges no names (network and FUSE homes): a change made between the
// save's look and its rename is still found, and kept as a copy by the last try.
TEST_F(AtomicFile, WithoutAnExchangeAChangeIsStillFoundAndKept) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    const auto kept = dir() / "file.json.kept";
    struct Case {
        const char* name;
        const char* before; // nothing: no file
        const char* during; // written between the look and the rename; nothing: none
        bool keep_moved;
        bool moved;
        const char* after;     // the target then
        const char* kept_text; // nothing: no copy
    };
    // Only the case that allows another try reports moved and leaves the edit in the target. On a
    // last try the new text goes in and the edit, or the file made meanwhile, is found under the
    // kept name.
    const std::vector<Case> cases = {
        {"unchanged", "ok old", nullptr, true, false, "ok new", nullptr},
        {"edited, last try", "ok old", "ok edited by hand", true, false, "ok new",
         "ok edited by hand"},
        {"edited, a try before", "ok old", "ok edited by hand", false, true, "ok edited by hand",
         nullptr},
        {"none, and none came", nullptr, nullptr, true, false, "ok new", nullptr},
        {"none, and one came", nullptr, "ok made meanwhile", true, false, "ok new",
         "ok made meanwhile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        if (c.before) write_file(target(), c.before);
        // Taken before the hook can run. With no file it is empty, so a file that appears later
        // differs from it.
        const auto stamp = atomic_file::stamp_of(target()).value();
        disk_fault::set({.refuse_rename_flags = true});
        // Holds the case by reference, which is enough because the write that calls it ends within
        // this round of the loop.
        const std::function<void()> during = [&c, this] {
            if (c.during) write_file(target(), c.during);
        };
        const auto temp = atomic_file::temp_for(target());
        auto written = atomic_file::write_expecting(target(), temp, "ok new", readable, k_wording,
                                                    {stamp, c.keep_moved, during});
        disk_fault::clear();
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->moved, c.moved);
        EXPECT_EQ(read_file(target()), c.after);
        if (c.kept_text) {
            EXPECT_EQ(written->kept, kept);
            EXPECT_EQ(read_file(kept), c.kept_text);
        } else {
            EXPECT_FALSE(written->kept);
            EXPECT_FALSE(fs::exists(kept));
        }
        // Goes through the whole folder and not just the known temporary name, so a leftover under
        // any other name is caught too.
        for (const auto& entry : fs::directory_iterator(dir()))
            EXPECT_TRUE(entry.path() == target() || entry.path() == kept) << entry.path();
    }
}

// A file that is a link (a dotfiles manager's) is written through it: the link stays, the file
// it leads to is replaced in its own folder, and nothing is left beside either.
TEST_F(AtomicFile, ALinkedFileIsWrittenThroughItsLink) {
    const fs::path dotfiles = m_home.root() / "dotfiles";
    const fs::path real = dotfiles / "morvik.json";
    // Runs the same checks on both entry points, the plain write and the one held to a stamp,
    // because each has to follow the link.
    for (bool expecting : {false, true}) {
        SCOPED_TRACE(expecting ? "held to its stamp" : "whole");
        fs::remove_all(dir());
        fs::remove_all(dotfiles);
        write_file(real, "ok mine");
        fs::create_directories(dir());
        fs::create_symlink(real, target());
        // This name lies beside the link, while the file to replace is in another folder. The
        // counts at the end show that it is left in neither.
        const auto temp = atomic_file::temp_for(target());
        if (expecting) {
            auto w = atomic_file::write_expecting(
                target(), temp, "ok new", readable, k_wording,
                {atomic_file::stamp_of(target()).value(), true, nullptr});
            ASSERT_TRUE(w) << w.error();
            EXPECT_FALSE(w->kept);
        } else {
            ASSERT_TRUE(atomic_file::write_whole(target(), temp, "ok new", readable, k_wording));
        }
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target())));
        EXPECT_EQ(fs::read_symlink(target()), real);
        EXPECT_EQ(read_file(real), "ok new");
        EXPECT_EQ(mode_of(real), 0600u);
        // The single entry is the link itself, and below it is the real file. A copy, a kept file
        // or a temporary one would raise either count.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
    }
}

} // namespace
