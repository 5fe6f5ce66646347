// One instance per settings folder: the lock is exclusive per folder, names its holder, is let
// go with its owner, and lives where the settings folder cannot take it away.
#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/manifest.hpp"
#include "disk_fault/disk_fault.hpp"
#include "env_var.hpp"
#include "forked_child.hpp"
#include "read_only_folder.hpp"
#include "shell_support.hpp"

namespace {

namespace lock = morvik_lib::instance_lock;
namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

std::string lock_folder_name() {
    return std::string(morvik_lib::manifest::k_identifier) + "-" + std::to_string(::geteuid());
}

// A settings home, and a runtime and a temporary folder of the test's own, so no lock of a
// running Morvik is touched.
class InstanceLock : public ::testing::Test {
protected:
    fs::path runtime() const { return m_home.root() / "run"; }
    fs::path temporary() const { return m_home.root() / "tmp"; }
    fs::path cache() const { return m_home.root() / "cache"; }
    fs::path lock_file(const fs::path& place, const fs::path& settings) const {
        return place / lock_folder_name() / lock::lock_file_name(settings);
    }

    shell_support::TempConfigHome m_home;
    bool m_made = fs::create_directory(runtime()) && fs::create_directory(temporary());
    EnvVar m_runtime{"XDG_RUNTIME_DIR", runtime().c_str()};
    EnvVar m_tmpdir{"TMPDIR", temporary().c_str()};
    EnvVar m_cache{"XDG_CACHE_HOME", cache().c_str()};
};

TEST_F(InstanceLock, OneHolderPerFolderAndItsPidIsNamed) {
    ASSERT_TRUE(m_made);
    const fs::path dir = m_home.dir();
    const fs::path other = m_home.root() / "other";
    {
        auto first = lock::acquire(dir);
        ASSERT_TRUE(first) << first.error().reason;
        EXPECT_TRUE(first->held());
        const struct stat folder = stat_of(runtime() / lock_folder_name());
        EXPECT_EQ(folder.st_mode, S_IFDIR | 0700);
        const fs::path file = lock_file(runtime(), dir);
        EXPECT_EQ(stat_of(file).st_mode, S_IFREG | 0600);
        EXPECT_EQ(shell_support::read_file(file), std::to_string(::getpid()) + "\n");

        auto second = lock::acquire(dir);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere);
        EXPECT_EQ(second.error().holder, ::getpid());
        EXPECT_EQ(lock::refusal_text(second.error(), dir),
                  "Morvik is already running (pid " + std::to_string(::getpid()) +
                      ") with the settings folder " + dir.string());

        EXPECT_TRUE(lock::acquire(other)); // another folder is another instance
    }
    EXPECT_TRUE(lock::acquire(dir)); // let go with its owner
}

TEST_F(InstanceLock, TheDescriptorIsNotPassedToAnotherProgram) {
    ASSERT_TRUE(m_made);
    auto held = lock::acquire(m_home.dir());
    ASSERT_TRUE(held);
    // Every descriptor of ours on the lock file is close-on-exec, so a restart (exec) lets go.
    bool seen = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != lock_file(runtime(), m_home.dir())) continue;
        seen = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(seen);
}

// Whatever becomes of the settings folder while the first instance runs, or was before it
// started, a second start on the same path is refused.
TEST_F(InstanceLock, TheSettingsFolderCannotTakeTheLockAway) {
    ASSERT_TRUE(m_made);
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> before; // before the first start
        std::function<void(const fs::path& dir)> during; // while it runs
        bool read_only = false;
        const char* save_error = nullptr; // the start of a save's refusal there, if it fails
    };
    const auto none = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"deleted while running", [](const fs::path& dir) { fs::create_directories(dir); },
         [](const fs::path& dir) { fs::remove_all(dir); }},
        {"deleted with its parent, then made again",
         [](const fs::path& dir) { fs::create_directories(dir); },
         [](const fs::path& dir) {
             fs::remove_all(dir.parent_path());
             fs::create_directories(dir);
         }},
        {"read-only before any lock", [](const fs::path& dir) { fs::create_directories(dir); },
         none, true, "write config: "},
        {"cannot be made (a file on its path)",
         [](const fs::path& dir) { shell_support::write_file(dir.parent_path(), "x"); }, none,
         false, "create config dir: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = m_home.root() / "homes" / c.name;
        fs::create_directories(base);
        const fs::path dir = base / "config" / "dev.morvik.assistant";
        c.before(dir);
        std::optional<ReadOnlyFolder> read_only;
        if (c.read_only) {
            read_only.emplace(dir);
            if (!read_only->holds()) {
                std::fprintf(stderr, "note: no read-only folder here for uid %d; case skipped\n",
                             static_cast<int>(::geteuid()));
                continue;
            }
        }
        auto first = lock::acquire(dir);
        ASSERT_TRUE(first) << first.error().reason;
        c.during(dir);
        auto second = lock::acquire(dir);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere) << second.error().reason;
        EXPECT_EQ(second.error().holder, ::getpid());
        if (!c.save_error) continue;
        // The instance runs, and each save there is refused with its own text.
        std::lock_guard guard(morvik_lib::config::config_lock());
        auto saved = morvik_lib::config::write_config_file(dir / "config.json",
                                                           morvik_lib::config::Config{});
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with(c.save_error)) << saved.error();
    }
}

TEST_F(InstanceLock, OneFolderByAnyOfItsNamesIsOneLock) {
    ASSERT_TRUE(m_made);
    const fs::path dir = m_home.dir();
    fs::create_directories(dir);
    fs::create_directory_symlink(m_home.root(), m_home.root() / "link");
    const std::string name = lock::lock_file_name(dir);
    EXPECT_TRUE(name.starts_with("instance-") && name.ends_with(".lock")) << name;
    for (const fs::path& spelling :
         {dir / "", dir / ".", m_home.root() / "x" / ".." / dir.filename(),
          m_home.root() / "link" / dir.filename(), fs::relative(dir, fs::current_path())})
        EXPECT_EQ(lock::lock_file_name(spelling), name) << spelling;
    EXPECT_NE(lock::lock_file_name(m_home.root() / "other"), name);
    // Still the same name once the folder is gone.
    fs::remove_all(dir);
    EXPECT_EQ(lock::lock_file_name(m_home.root() / "link" / dir.filename()), name);
}

// The runtime folder when it is this user's; else this user's own folder in the temporary one.
TEST_F(InstanceLock, TheLocksLiveInTheRuntimeFolderElseInAPrivateTemporaryOne) {
    ASSERT_TRUE(m_made);
    shell_support::write_file(m_home.root() / "a-file-not-a-folder", "x");
    fs::create_directory_symlink(runtime(), m_home.root() / "runtime-link");
    struct Case {
        const char* runtime; // nullptr: unset
        fs::path place;
    };
    const std::string run = runtime().string();
    const std::string file = (m_home.root() / "a-file-not-a-folder").string();
    const std::string link = (m_home.root() / "runtime-link").string();
    const std::vector<Case> cases = {
        {run.c_str(), runtime()},  {nullptr, cache()},      {"", cache()},
        {"relative/run", cache()}, {file.c_str(), cache()}, {link.c_str(), cache()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime : "unset");
        EnvVar runtime_var("XDG_RUNTIME_DIR", c.runtime);
        auto held = lock::acquire(m_home.dir());
        ASSERT_TRUE(held) << held.error().reason;
        EXPECT_TRUE(fs::is_regular_file(lock_file(c.place, m_home.dir())));
        EXPECT_EQ(stat_of(c.place / lock_folder_name()).st_mode, S_IFDIR | 0700);
    }
}

// What another user could plant at the fixed names is refused, never followed or used.
TEST_F(InstanceLock, APlantedLockFolderOrFileIsRefused) {
    ASSERT_TRUE(m_made);
    const fs::path victim_dir = m_home.root() / "victim-dir";
    fs::create_directory(victim_dir);
    const fs::path victim = m_home.root() / "victim";
    shell_support::write_file(victim, "precious");
    const fs::path folder = runtime() / lock_folder_name();
    struct Case {
        const char* name;
        std::function<bool()> plant; // false: cannot be planted here
        const char* reason;          // a piece of the refusal
    };
    const std::vector<Case> cases = {
        {"the lock folder is a link",
         [&] { return (fs::create_directory_symlink(victim_dir, folder), true); },
         "cannot open the folder"},
        {"the lock file is a link",
         [&] {
             fs::create_directory(folder);
             fs::create_symlink(victim, folder / lock::lock_file_name(m_home.dir()));
             return true;
         },
         "open the lock file"},
        {"the lock folder is another user's",
         [&] {
             fs::create_directory(folder);
             return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
         },
         "belongs to uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (!c.plant()) {
            std::fprintf(stderr, "note: cannot plant %s as uid %d; case skipped\n", c.name,
                         static_cast<int>(::geteuid()));
            continue;
        }
        // The runtime folder is refused as a whole; the cache folder holds the same plant.
        EnvVar runtime_var("XDG_RUNTIME_DIR", nullptr);
        EnvVar cache_var("XDG_CACHE_HOME", runtime().c_str());
        auto held = lock::acquire(m_home.dir());
        ASSERT_FALSE(held);
        EXPECT_FALSE(held.error().held_elsewhere);
        EXPECT_NE(held.error().reason.find(c.reason), std::string::npos) << held.error().reason;
        EXPECT_TRUE(lock::refusal_text(held.error(), m_home.dir())
                        .starts_with("morvik: cannot lock the settings folder: "));
        EXPECT_TRUE(fs::is_empty(victim_dir));
        EXPECT_EQ(shell_support::read_file(victim), "precious");
    }
    fs::remove_all(folder);
}

// The start's own entry: the second start's line, and the temporary files of gone writers swept.
TEST_F(InstanceLock, ASecondStartGetsTheLineToPrint) {
    ASSERT_TRUE(m_made);
    const fs::path stale = m_home.file("config.json.tmp.999999999.1");
    shell_support::write_file(stale, "{");
    auto first = lock::hold_settings_folder();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(fs::exists(stale));
    auto second = lock::hold_settings_folder();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Morvik is already running (pid " + std::to_string(::getpid()) +
                                  ") with the settings folder " + m_home.dir().string());
}

// The settings folder itself is locked: a second start finds it whatever its environment and
// whatever name it reaches the folder by.
TEST_F(InstanceLock, OneFolderIsOneLockWhateverTheEnvironment) {
    ASSERT_TRUE(m_made);
    const fs::path dir = m_home.dir();
    auto first = lock::acquire(dir);
    ASSERT_TRUE(first) << first.error().reason;
    EXPECT_TRUE(first->holds_folder());
    const fs::path elsewhere = m_home.root() / "elsewhere";
    fs::create_directories(elsewhere / "run");
    fs::create_directories(elsewhere / "tmp");
    fs::create_directory_symlink(dir, m_home.root() / "settings-link");
    struct Case {
        const char* name;
        const char* runtime; // nullptr: unset
        const char* tmpdir;
        fs::path dir;
    };
    const std::string run = (elsewhere / "run").string();
    const std::string tmp = (elsewhere / "tmp").string();
    const std::vector<Case> cases = {
        {"another runtime folder", run.c_str(), temporary().c_str(), dir},
        {"no runtime folder, another temporary one", nullptr, tmp.c_str(), dir},
        {"through a link", runtime().c_str(), temporary().c_str(), m_home.root() / "settings-link"},
        {"through a link, elsewhere", run.c_str(), tmp.c_str(), m_home.root() / "settings-link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar runtime_var("XDG_RUNTIME_DIR", c.runtime);
        EnvVar tmpdir_var("TMPDIR", c.tmpdir);
        auto second = lock::acquire(c.dir);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere) << second.error().reason;
        EXPECT_TRUE(
            lock::refusal_text(second.error(), c.dir).starts_with("Morvik is already running"));
    }
}

// Through a bind mount, in a mount namespace of a child's own, where the machine allows one.
TEST_F(InstanceLock, ABindMountOfTheFolderIsTheSameLock) {
    ASSERT_TRUE(m_made);
    const fs::path dir = m_home.dir();
    auto first = lock::acquire(dir);
    ASSERT_TRUE(first) << first.error().reason;
    const fs::path mounted = m_home.root() / "mounted";
    fs::create_directories(mounted);
    const std::string no_mount = "no bind mount";
    const std::string fault = forked_child::run([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return no_mount;
        ::setenv("XDG_RUNTIME_DIR", (m_home.root() / "other-run").c_str(), 1);
        auto second = lock::acquire(mounted);
        return !second && second.error().held_elsewhere
                   ? ""
                   : "a second start through a bind mount was let in";
    });
    if (fault == no_mount) {
        std::fprintf(stderr, "note: no bind mount here for uid %d; case skipped\n",
                     static_cast<int>(::geteuid()));
        return;
    }
    EXPECT_EQ(fault, "");
}

// A folder deleted, or swapped for a link, while the first one runs is locked again before
// its next write; one a second start took meanwhile gets no more writes from the first.
TEST_F(InstanceLock, AFolderReplacedWhileRunningIsLockedAgainOrNotWritten) {
    ASSERT_TRUE(m_made);
    const fs::path dir = m_home.dir();
    auto first = lock::acquire(dir);
    ASSERT_TRUE(first) << first.error().reason;
    EXPECT_TRUE(first->confirm());

    fs::remove_all(dir);
    ASSERT_TRUE(first->confirm()); // made again and locked
    EXPECT_TRUE(fs::is_directory(dir));
    {
        EnvVar runtime_var("XDG_RUNTIME_DIR", (m_home.root() / "elsewhere").c_str());
        auto second = lock::acquire(dir);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere);
    }

    // Swapped for a link to a folder a second start (under another environment) holds now.
    const fs::path swapped = m_home.root() / "swapped";
    fs::create_directories(swapped);
    fs::remove_all(dir);
    fs::create_directory_symlink(swapped, dir);
    fs::create_directories(m_home.root() / "elsewhere");
    EnvVar runtime_var("XDG_RUNTIME_DIR", (m_home.root() / "elsewhere").c_str());
    auto second = lock::acquire(swapped);
    ASSERT_TRUE(second) << second.error().reason;
    for (int k = 0; k < 2; ++k) {
        auto refused = first->confirm();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("another Morvik runs with it now"), std::string::npos)
            << refused.error();
    }
}

// A settings folder another account owns or can write, or reached through such a folder, holds
// settings that could be that account's: refused at start, and when swapped in while running.
TEST_F(InstanceLock, ASettingsFolderAnotherAccountCouldChangeIsRefused) {
    ASSERT_TRUE(m_made);
    const bool root = ::geteuid() == 0;
    const fs::path theirs = m_home.root() / "theirs";
    fs::create_directories(theirs / "inner");
    if (root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((theirs / "inner").c_str(), 65534, 65534), 0);
    }
    const fs::path open = m_home.root() / "open";
    fs::create_directories(open / "settings");
    fs::permissions(open, fs::perms::all);
    const struct {
        const char* what;
        fs::path dir;
        bool needs_root;
        std::string reason;
    } cases[] = {
        {"a link to another account's folder", m_home.root() / "linked", true,
         "belongs to uid 65534"},
        {"below another account's folder", theirs / "inner" / "settings", true,
         "belongs to uid 65534"},
        {"below a folder all may write", open / "settings", false,
         open.string() + " can be written by others (mode 0777)"},
        {"a folder its group may write", m_home.root() / "group", false,
         "can be written by others (mode 0770)"},
    };
    fs::create_directory_symlink(theirs, m_home.root() / "linked");
    fs::create_directory(m_home.root() / "group");
    fs::permissions(m_home.root() / "group", fs::perms::owner_all | fs::perms::group_all);
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        auto held = lock::acquire(c.dir);
        ASSERT_FALSE(held) << c.what;
        EXPECT_FALSE(held.error().held_elsewhere) << c.what;
        EXPECT_NE(held.error().reason.find(c.dir.string() + " is not used: another account could "
                                                            "change it"),
                  std::string::npos)
            << c.what << ": " << held.error().reason;
        EXPECT_NE(held.error().reason.find(c.reason), std::string::npos)
            << c.what << ": " << held.error().reason;
    }

    // Swapped while running for a link to a folder all may write: nothing more written there.
    const fs::path dir = m_home.dir();
    auto first = lock::acquire(dir);
    ASSERT_TRUE(first) << first.error().reason;
    fs::remove_all(dir);
    fs::create_directory_symlink(open / "settings", dir);
    for (int k = 0; k < 2; ++k) {
        auto refused = first->confirm();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("can be written by others (mode 0777)"), std::string::npos)
            << refused.error();
    }
}

// A shared temporary folder where another account took the lock folder's name first: the
// start goes on in a fresh folder, and the next start finds the same one.
TEST_F(InstanceLock, ATakenLockFolderNameInASharedFolderGivesWay) {
    ASSERT_TRUE(m_made);
    const fs::path shared = m_home.root() / "shared-tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    shell_support::write_file(shared / lock_folder_name(), "squatted");
    EnvVar runtime_var("XDG_RUNTIME_DIR", nullptr);
    EnvVar cache_var("XDG_CACHE_HOME", (shared / lock_folder_name() / "cache").c_str());
    EnvVar home_var("HOME", nullptr);
    EnvVar tmp_var("TMPDIR", shared.c_str());
    ASSERT_EQ(framework::private_parent(), shared);
    {
        auto first = lock::acquire(m_home.dir());
        ASSERT_TRUE(first) << first.error().reason;
        auto second = lock::acquire(m_home.dir());
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere) << second.error().reason;
    }
    EXPECT_EQ(shell_support::read_file(shared / lock_folder_name()), "squatted");
}

// Every temporary file the saves of the settings files leave, and only those, goes at start.
TEST_F(InstanceLock, TheStartRemovesTheTemporaryFilesOfEverySettingsFile) {
    ASSERT_TRUE(m_made);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0); // its pid now names no running process
    const std::string gone = std::to_string(child);
    const std::string ours = std::to_string(::getpid());
    struct Case {
        std::string file;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"config.json.tmp." + gone + ".0", true},
        {"config.json.tmp." + ours + ".3", true}, // ours from before a restart (exec keeps the pid)
        {"config.json.tmp." + std::to_string(::getppid()) + ".1",
         true},                          // no other writer runs here
        {"action_items.json.tmp", true}, // an older version's
        {"action_items.json.tmp." + gone, true},
        {"reminder_notify.json.tmp", true},
        {"reminder_notify.json.tmp." + gone, true},
        {"dismissed_items.json.tmp." + gone, true},
        {"config.json.tmp." + gone + ".2.held", true},
        {"config.json.tmp.x.1", false},
        {"config.json", false},
        {"action_items.json", false},
        {"action_items.json.corrupt", false},
        {"notes.json.tmp.1", false},
    };
    fs::create_directories(m_home.dir());
    for (const auto& c : cases)
        shell_support::write_file(m_home.file(c.file), "{}");
    auto held = lock::hold_settings_folder();
    ASSERT_TRUE(held) << held.error();
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(m_home.file(c.file)), !c.removed) << c.file;
}

// A settings folder that takes no lock for another reason than a holder (ENOLCK on a network
// home without its lock service) does not stop the start: it says that one instance per folder
// cannot be guaranteed there and why, and a lock keyed by the folder's device and inode, in the
// lock folder, still refuses a second start, also once the lock named after its path is gone.
TEST_F(InstanceLock, AFolderThatTakesNoLockStillStartsAndSaysSo) {
    ASSERT_TRUE(m_made);
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    const fs::path dir = m_home.dir();
    fs::create_directories(dir);
    disk_fault::set({.name = dir.filename().c_str(), .flock_errno = ENOLCK});
    auto first = lock::acquire(dir);
    ASSERT_TRUE(first) << first.error().reason;
    EXPECT_FALSE(first->holds_folder());
    EXPECT_EQ(first->note(), "one instance per settings folder cannot be guaranteed "
                             "here: lock " +
                                 dir.string() +
                                 ": No locks available; locked by its device and "
                                 "inode in " +
                                 runtime().string());
    EXPECT_TRUE(first->confirm());
    fs::remove(lock_file(runtime(), dir));
    auto second = lock::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_elsewhere) << second.error().reason;
    EXPECT_EQ(second.error().holder, ::getpid());

    // Nor does a lock folder whose own file system takes no lock: the settings folder's holds.
    const fs::path other = m_home.root() / "other";
    const std::string named = lock::lock_file_name(other);
    disk_fault::set({.name = named.c_str(), .flock_errno = ENOLCK});
    auto elsewhere = lock::acquire(other);
    ASSERT_TRUE(elsewhere) << elsewhere.error().reason;
    EXPECT_TRUE(elsewhere->holds_folder());
    EXPECT_TRUE(elsewhere->held());
    EXPECT_NE(elsewhere->note().find("No locks available"), std::string::npos) << elsewhere->note();
    auto again = lock::acquire(other);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().held_elsewhere) << again.error().reason;
}

} // namespace
