// Private folders: made fresh with mode 0700, their files 0600, written without following a
// link, gone with the object; the clean-up of those whose owner is gone; this user's own folder
// at a fixed name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "env_var.hpp"
#include "framework/private_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::PrivateDir;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PrivateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = PrivateDir::create(fs::temp_directory_path(), "private-dir-test-");
        ASSERT_TRUE(made) << made.error();
        m_parent.emplace(std::move(*made));
    }
    fs::path parent() const { return m_parent->path(); }
    std::optional<PrivateDir> m_parent;
};

TEST_F(PrivateDirTest, FolderIsFreshAndUserOnlyAndGoesWithItsObject) {
    const mode_t old_mask = ::umask(0);
    auto dir = PrivateDir::create(parent(), "app-web-");
    ::umask(old_mask);
    ASSERT_TRUE(dir) << dir.error();
    const fs::path path = dir->path();
    EXPECT_EQ(path.parent_path(), parent());
    EXPECT_TRUE(path.filename().string().starts_with("app-web-")) << path;
    EXPECT_EQ(mode_of(path), S_IFDIR | 0700);
    auto again = PrivateDir::create(parent(), "app-web-");
    ASSERT_TRUE(again);
    EXPECT_NE(again->path(), path);

    ASSERT_TRUE(dir->write("main.html", "<p>hi</p>"));
    std::optional<PrivateDir> first(std::move(*dir));
    PrivateDir moved = std::move(*first);
    first.reset(); // a moved-from object removes nothing
    EXPECT_TRUE(fs::exists(path / "main.html"));
    { PrivateDir gone = std::move(moved); }
    EXPECT_FALSE(fs::exists(path));

    EXPECT_FALSE(PrivateDir::create(parent() / "missing", "x-"));
    EXPECT_FALSE(PrivateDir::create(parent(), "a/b-"));
}

TEST_F(PrivateDirTest, FilesAreUserOnlyAndReplaceALinkInsteadOfFollowingIt) {
    auto dir = PrivateDir::create(parent(), "app-");
    ASSERT_TRUE(dir);
    const fs::path victim = parent() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, dir->path() / "icon.png");

    auto written = dir->write("icon.png", std::string("\x89PNG\r\n", 6));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir->path() / "icon.png");
    EXPECT_EQ(mode_of(*written), S_IFREG | 0600);
    EXPECT_EQ(text_of(*written), std::string("\x89PNG\r\n", 6));
    EXPECT_EQ(text_of(victim), "precious");
    // Written again: replaced whole, and no temporary name is left behind.
    ASSERT_TRUE(dir->write("icon.png", "2"));
    EXPECT_EQ(text_of(*written), "2");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 1);

    for (const char* bad : {"", ".", "..", "a/b", "../escape"})
        EXPECT_FALSE(dir->write(bad, "x")) << bad;
    EXPECT_FALSE(fs::exists(parent() / "escape"));
}

// The runtime folder only when it is this user's own and nobody else can write it: else the
// launch folder is renamed away and another put at its printed path. Without one, the cache
// folder in the user's home, which no other user can make first; the temporary folder only
// without a home.
TEST_F(PrivateDirTest, ParentIsAnOwnRuntimeFolderElseTheCacheHome) {
    EnvVar runtime("XDG_RUNTIME_DIR");
    EnvVar cache_var("XDG_CACHE_HOME");
    EnvVar home_var("HOME");
    EnvVar tmp("TMPDIR");
    ::setenv("TMPDIR", (parent() / "tmp").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", (parent() / "home").c_str(), 1);
    fs::create_directories(parent() / "home");
    fs::create_directories(parent() / "tmp");
    const fs::path cache = parent() / "home" / ".cache";
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directories(parent() / name);
        fs::permissions(parent() / name, mode);
        return parent() / name;
    };
    const fs::path own = folder("own", fs::perms::owner_all);
    const fs::path open = folder("open", fs::perms::all);
    const fs::path sticky = folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    const fs::path group = folder("group", fs::perms::owner_all | fs::perms::group_all);
    const fs::path theirs = folder("theirs", fs::perms::owner_all);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    fs::create_directory_symlink(own, parent() / "link");
    struct Case {
        std::optional<std::string> runtime; // nothing: unset
        fs::path parent;
    };
    const std::vector<Case> cases = {
        {own.string(), own},
        {std::nullopt, cache},
        {"", cache},
        {"relative/dir", cache},
        {(parent() / "gone").string(), cache},
        {open.string(), cache},
        {sticky.string(), cache},
        {group.string(), cache},
        {(parent() / "link").string(), cache},
        {theirs.string(), root ? cache : theirs},
    };
    for (const auto& c : cases) {
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(framework::private_parent(), c.parent) << c.runtime.value_or("unset");
    }
    // The cache folder is made, for this user alone.
    EXPECT_EQ(mode_of(cache), S_IFDIR | 0700);
    ::setenv("XDG_CACHE_HOME", own.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(framework::private_parent(), own);
    ::setenv("XDG_CACHE_HOME", open.c_str(), 1);
    ::unsetenv("HOME");
    EXPECT_EQ(framework::private_parent(), parent() / "tmp");

    EXPECT_EQ(framework::not_own_folder(own), std::nullopt);
    EXPECT_EQ(framework::not_own_folder(open),
              open.string() + " can be written by others (mode 0777)");
    if (root) {
        EXPECT_EQ(framework::not_own_folder(theirs),
                  theirs.string() + " belongs to uid 65534, not to this user");
    }
    EXPECT_EQ(framework::not_own_folder(parent() / "link"),
              (parent() / "link").string() + " is not a folder");
}

// A child process that holds the flock of `dir` until it is let go; it then exits without
// removing anything, as a killed run would.
class LockingChild {
public:
    explicit LockingChild(const fs::path& dir) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        const std::string path = dir.string(); // no allocation after the fork
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &held, 1);
            char byte;
            (void)!::read(go[0], &byte, 1); // until the test closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_go = go[1];
        pollfd wait{ready[0], POLLIN, 0};
        char held = '0';
        if (m_pid > 0 && ::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], &held, 1) == 1)
            m_holds = held == '1';
        ::close(ready[0]);
    }
    ~LockingChild() { let_go(); }
    bool holds() const { return m_holds; }
    void let_go() {
        if (m_go >= 0) ::close(m_go);
        m_go = -1;
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    bool m_holds = false;
};

// Only folders of this user under the prefix, whose lock nobody holds, go; a live owner keeps
// its folder whatever its process is called, and nothing is followed through a link.
TEST_F(PrivateDirTest, CleanUpRemovesOnlyTheFoldersWhoseOwnerIsGone) {
    const std::string prefix = "app-web-";
    const fs::path victim_dir = parent() / "victim-dir";
    fs::create_directory(victim_dir);
    std::ofstream(victim_dir / "kept") << "precious";

    auto live = PrivateDir::create(parent(), prefix);
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->write("main.html", "<p>live</p>"));
    // Held by another open description of this process, and by another process.
    const fs::path held = parent() / (prefix + "HeldFd");
    fs::create_directory(held);
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
    const fs::path by_child = parent() / (prefix + "Child1");
    fs::create_directory(by_child);
    LockingChild child(by_child);
    ASSERT_TRUE(child.holds());
    // Left by a killed run: a link to outside inside it is removed, not followed.
    const fs::path dead = parent() / (prefix + "Dead01");
    fs::create_directories(dead / "sub");
    std::ofstream(dead / "main.html") << "old";
    fs::create_directory_symlink(victim_dir, dead / "sub" / "out");
    fs::create_symlink(victim_dir / "kept", dead / "token");
    // Not folders of ours under the prefix: a link to one, a file, another prefix.
    const fs::path unlocked_target = parent() / "target";
    fs::create_directory(unlocked_target);
    std::ofstream(unlocked_target / "kept") << "precious";
    fs::create_directory_symlink(unlocked_target, parent() / (prefix + "Link01"));
    std::ofstream(parent() / (prefix + "File01")) << "x";
    fs::create_directory(parent() / "app-tray-Dead02");
    std::optional<fs::path> theirs;
    if (::geteuid() == 0) {
        theirs = parent() / (prefix + "Theirs");
        fs::create_directory(*theirs);
        ASSERT_EQ(::chown(theirs->c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(framework::remove_dead_private_dirs(parent(), prefix), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
    EXPECT_EQ(text_of(live->path() / "main.html"), "<p>live</p>");
    EXPECT_TRUE(fs::is_directory(held));
    EXPECT_TRUE(fs::is_directory(by_child));
    EXPECT_TRUE(fs::is_symlink(parent() / (prefix + "Link01")));
    EXPECT_EQ(text_of(unlocked_target / "kept"), "precious");
    EXPECT_EQ(text_of(victim_dir / "kept"), "precious");
    EXPECT_TRUE(fs::is_regular_file(parent() / (prefix + "File01")));
    EXPECT_TRUE(fs::is_directory(parent() / "app-tray-Dead02"));
    if (theirs) {
        EXPECT_TRUE(fs::is_directory(*theirs));
    }

    // Once their owners are gone, they go too; the live object's folder stays.
    child.let_go();
    ::close(held_fd);
    EXPECT_EQ(framework::remove_dead_private_dirs(parent(), prefix), 2u);
    EXPECT_FALSE(fs::exists(by_child));
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(live->path() / "main.html"));
    EXPECT_EQ(framework::remove_dead_private_dirs(parent(), prefix), 0u);
}

// A fixed name both runs find: made 0700, this user's, never a link or another user's folder.
TEST_F(PrivateDirTest, OwnFolderAtAFixedNameIsThisUsersAndNoLink) {
    const mode_t old_mask = ::umask(0777);
    auto made = framework::open_own_dir(parent(), "locks-1000");
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(parent() / "locks-1000"), S_IFDIR | 0700);
    fs::permissions(parent() / "locks-1000", fs::perms(0777));
    auto again = framework::open_own_dir(parent(), "locks-1000");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(mode_of(parent() / "locks-1000"), S_IFDIR | 0700); // narrowed again
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::fstat(made->get(), &a), 0);
    ASSERT_EQ(::fstat(again->get(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    fs::create_directory(parent() / "elsewhere");
    fs::create_directory_symlink(parent() / "elsewhere", parent() / "locks-link");
    auto linked = framework::open_own_dir(parent(), "locks-link");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("cannot open the folder"), std::string::npos) << linked.error();
    std::ofstream(parent() / "locks-file") << "x";
    EXPECT_FALSE(framework::open_own_dir(parent(), "locks-file"));
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_FALSE(framework::open_own_dir(parent(), bad)) << bad;
    if (::geteuid() == 0) {
        fs::create_directory(parent() / "locks-theirs");
        ASSERT_EQ(::chown((parent() / "locks-theirs").c_str(), 65534, 65534), 0);
        auto theirs = framework::open_own_dir(parent(), "locks-theirs");
        ASSERT_FALSE(theirs);
        EXPECT_NE(theirs.error().find("belongs to uid 65534"), std::string::npos) << theirs.error();
    }
}

// A cache folder that is still the user's, though not theirs alone, holds a 0700 folder of
// their own; a temporary folder that another could change things in is not used.
TEST_F(PrivateDirTest, CacheAndTemporaryFoldersAreJudgedByWhoCanChangeThem) {
    EnvVar runtime("XDG_RUNTIME_DIR");
    EnvVar cache_var("XDG_CACHE_HOME");
    EnvVar tmp("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directories(parent() / name);
        fs::permissions(parent() / name, mode);
        return parent() / name;
    };
    const fs::path own = folder("own", fs::perms::owner_all);
    const fs::path group = folder("group", fs::perms::owner_all | fs::perms::group_all);
    const fs::path open = folder("open", fs::perms::all);
    const fs::path sticky = folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    const fs::path tmp_dir = folder("tmp", fs::perms::owner_all);
    fs::create_directory_symlink(own, parent() / "link");
    ::setenv("TMPDIR", tmp_dir.c_str(), 1);
    const struct {
        fs::path cache;
        fs::path parent;
    } caches[] = {
        {own, own},
        {parent() / "link", parent() / "link" / framework::k_own_cache_folder},
        {group, group / framework::k_own_cache_folder},
        {open, tmp_dir},
        {sticky, tmp_dir},
    };
    for (const auto& c : caches) {
        ::setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
        EXPECT_EQ(framework::private_parent(), c.parent) << c.cache;
        if (c.parent.filename() == framework::k_own_cache_folder) {
            EXPECT_EQ(mode_of(c.parent), S_IFDIR | 0700) << c.cache;
        }
    }

    fs::create_directory(open / "inner");
    const struct {
        fs::path tmpdir;
        fs::path used;
    } temporaries[] = {
        {own, own},
        {sticky, sticky},
        {group, "/tmp"},
        {open, "/tmp"},
        {open / "inner", "/tmp"}, // a folder above it is open to all
        {parent() / "gone", "/tmp"},
        {"relative", "/tmp"},
    };
    for (const auto& t : temporaries) {
        ::setenv("TMPDIR", t.tmpdir.c_str(), 1);
        EXPECT_EQ(framework::temporary_folder(), t.used) << t.tmpdir;
    }
}

// In a shared folder a fixed name another took first gives way to a fresh folder, which the
// record leads the next call back to.
TEST_F(PrivateDirTest, ATakenFixedNameInASharedFolderGivesAFreshRecordedOne) {
    const fs::path shared = parent() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path record = parent() / "where";
    const auto folder_of = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    // Free: the fixed name itself, and no record.
    auto fixed = framework::open_own_dir(shared, "locks-free", record);
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(folder_of(fixed->get()), inode_of(shared / "locks-free"));
    EXPECT_FALSE(fs::exists(record));

    std::ofstream(shared / "locks") << "taken";
    auto first = framework::open_own_dir(shared, "locks", record);
    ASSERT_TRUE(first) << first.error();
    const fs::path made(text_of(record).substr(0, text_of(record).size() - 1));
    EXPECT_EQ(made.parent_path(), shared);
    EXPECT_TRUE(made.filename().string().starts_with("locks-")) << made;
    EXPECT_EQ(mode_of(made), S_IFDIR | 0700);
    auto again = framework::open_own_dir(shared, "locks", record);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(folder_of(again->get()), folder_of(first->get()));

    // A record that leads elsewhere is not followed: a fresh folder again.
    std::ofstream(record) << (parent() / "own-elsewhere").string() << "\n";
    fs::create_directory(parent() / "own-elsewhere");
    auto fresh = framework::open_own_dir(shared, "locks", record);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(folder_of(fresh->get()), inode_of(parent() / "own-elsewhere"));
    // In a folder only the user can write, what is at the name stays refused.
    std::ofstream(parent() / "mine") << "x";
    EXPECT_FALSE(framework::open_own_dir(parent(), "mine", record));
}

} // namespace
