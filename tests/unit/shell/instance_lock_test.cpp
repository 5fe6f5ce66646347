// One instance per settings folder: the lock is exclusive per folder, names its holder and is
// let go with its owner.
#include "shell/instance_lock.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/config.hpp"
#include "shell/logbuf.hpp"
#include "shell_support.hpp"

namespace {

namespace lock = morvik_lib::instance_lock;
namespace fs = std::filesystem;

TEST(InstanceLock, OneHolderPerFolderAndItsPidIsNamed) {
    shell_support::TempConfigHome home;
    const fs::path dir = home.dir();
    const fs::path other = home.root() / "other";
    {
        auto first = lock::acquire(dir);
        ASSERT_TRUE(first) << first.error().reason;
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(shell_support::read_file(dir / lock::k_lock_file_name),
                  std::to_string(::getpid()) + "\n");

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

TEST(InstanceLock, TheDescriptorIsNotPassedToAnotherProgram) {
    shell_support::TempConfigHome home;
    auto held = lock::acquire(home.dir());
    ASSERT_TRUE(held);
    // Every descriptor of ours on the lock file is close-on-exec, so a restart (exec) lets go.
    bool seen = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != home.file(lock::k_lock_file_name)) continue;
        seen = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(seen);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnErrorNotAHolder) {
    shell_support::TempConfigHome home;
    shell_support::write_file(home.root() / "file", "x");
    auto refused = lock::acquire(home.root() / "file" / "dir");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().held_elsewhere);
    EXPECT_TRUE(lock::refusal_text(refused.error(), home.root())
                    .starts_with("morvik: cannot lock the settings folder: "));
}

// A folder that takes no new file, also for root (who ignores mode bits): the immutable flag,
// cleared again on the way out. Without that flag (not root), a mode without write bits.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& dir) : m_dir(dir) {
        if (::geteuid() != 0) {
            fs::permissions(dir, fs::perms(0500));
            return;
        }
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ReadOnlyFolder() {
        const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (m_immutable && fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::permissions(m_dir, fs::perms(0700), ec);
    }
    // Whether a file really cannot be made there.
    bool holds() const {
        const auto probe = m_dir / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return true;
        ::close(fd);
        fs::remove(probe);
        return false;
    }

private:
    fs::path m_dir;
    bool m_immutable = false;
};

std::uint64_t last_seq() {
    const auto logs = morvik_lib::logbuf::get_logs();
    return logs.empty() ? 0 : logs.back().seq;
}

lock::OpenFn failing_with(int err) {
    return [err](const char*, int, unsigned) {
        errno = err;
        return -1;
    };
}

// A folder that cannot hold the lock is started without it, after one warning, and each save
// there is then refused with its own text; a lock file that is there but will not open is still
// a refusal.
TEST(InstanceLock, AFolderThatCannotHoldAFileStartsWithoutTheLock) {
    morvik_lib::logbuf::install();
    struct Case {
        const char* name;
        // Makes the settings folder unusable under `home`; the open seam, when the fault is
        // injected rather than made.
        std::function<lock::OpenFn(const shell_support::TempConfigHome&,
                                   std::optional<ReadOnlyFolder>&)>
            prepare;
        bool starts;
        const char* save_error; // the start of the save's refusal, when the save is tried
    };
    const std::vector<Case> cases = {
        {"XDG_CONFIG_HOME names a file",
         [](const auto& home, auto&) {
             shell_support::write_file(home.root() / "file", "x");
             ::setenv("XDG_CONFIG_HOME", (home.root() / "file").c_str(), 1);
             return lock::OpenFn{};
         },
         true, "create config dir: "},
        {"the settings folder's name is a file",
         [](const auto& home, auto&) {
             shell_support::write_file(home.dir(), "x");
             return lock::OpenFn{};
         },
         true, "create config dir: "},
        {"a read-only settings folder",
         [](const auto& home, auto& read_only) {
             fs::create_directories(home.dir());
             read_only.emplace(home.dir());
             return lock::OpenFn{};
         },
         true, "write config: "},
        {"a read-only file system (injected)",
         [](const auto&, auto&) { return failing_with(EROFS); }, true, nullptr},
        {"no right to add a file (injected)",
         [](const auto&, auto&) { return failing_with(EACCES); }, true, nullptr},
        {"a lock file there that will not open (injected)",
         [](const auto& home, auto&) {
             shell_support::write_file(home.file(lock::k_lock_file_name), "1\n");
             return failing_with(EACCES);
         },
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_support::TempConfigHome home;
        std::optional<ReadOnlyFolder> read_only;
        const auto open_file = c.prepare(home, read_only);
        if (read_only && !read_only->holds()) {
            std::fprintf(stderr,
                         "note: no way here to make a folder read-only for uid %d; case skipped\n",
                         static_cast<int>(::geteuid()));
            continue;
        }
        const auto seq = last_seq();
        auto held = lock::hold_settings_folder(open_file);
        std::vector<std::string> warnings;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
            if (e.level == "WARN") warnings.push_back(e.msg);
        if (!c.starts) {
            ASSERT_FALSE(held);
            EXPECT_TRUE(held.error().starts_with("morvik: cannot lock the settings folder: open "))
                << held.error();
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(held->held());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(
            warnings[0].starts_with("starting without the one-instance lock: the settings folder "))
            << warnings[0];
        if (!c.save_error) continue;
        shell_support::HeadlessApp app;
        auto path = morvik_lib::config::config_path(app.handle());
        ASSERT_TRUE(path) << path.error();
        std::lock_guard guard(morvik_lib::config::config_lock());
        auto saved = morvik_lib::config::write_config_file(*path, morvik_lib::config::Config{});
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with(c.save_error)) << saved.error();
    }
}

} // namespace
