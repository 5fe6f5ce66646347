// One instance per settings folder: the lock is exclusive per folder, names its holder and is
// let go with its owner.
#include "instance_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
        EXPECT_EQ(shell_support::read_file(dir / lock::k_lock_file_name), std::to_string(::getpid()) + "\n");

        auto second = lock::acquire(dir);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held_elsewhere);
        EXPECT_EQ(second.error().holder, ::getpid());
        EXPECT_EQ(lock::refusal_text(second.error(), dir),
                  "Morvik is already running (pid " + std::to_string(::getpid()) + ") with the settings folder " +
                      dir.string());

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
    EXPECT_TRUE(lock::refusal_text(refused.error(), home.root()).starts_with("morvik: cannot lock the settings folder: "));
}

} // namespace
