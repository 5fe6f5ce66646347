// The tray icon's file without XDG_RUNTIME_DIR (after su, in cron, over ssh without a session):
// in a folder of its own, 0700, in the cache folder, never through a name another user could
// have planted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "env_var.hpp"
#include "gtk/gtk_tray_icon.hpp"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST(GtkTrayIcon, WrittenInsideAUserOnlyFolderNotThroughAPlantedLink) {
    auto tmp = framework::PrivateDir::create(fs::temp_directory_path(), "tray-icon-test-");
    ASSERT_TRUE(tmp) << tmp.error();
    const fs::path shared = tmp->path();
    EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
    EnvVar cache("XDG_CACHE_HOME", shared.c_str());
    EnvVar tmpdir("TMPDIR", shared.c_str());

    // What another user plants where a guessable name would be: links to a file of ours at the
    // names of this and the next PIDs, and a regular file.
    const fs::path victim = shared / "victim";
    std::ofstream(victim) << "precious";
    const std::string id = "dev.morvik.test";
    for (int pid = ::getpid(); pid < ::getpid() + 20; ++pid)
        fs::create_symlink(victim, shared / (id + "-tray-" + std::to_string(pid) + ".png"));
    std::ofstream(shared / (id + "-tray-" + std::to_string(::getpid() + 20) + ".png")) << "x";
    // A folder an earlier run left when it was killed (its PID runs nothing now), and the live
    // folder of a second instance whose name holds a PID that runs another program (pid 1).
    fs::create_directory(shared / (id + "-tray-99999999-AbCdEf"));
    auto live = framework::PrivateDir::create(shared, id + "-tray-1-");
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->write("icon.png", "live"));

    const framework::Icon icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    fs::path folder;
    {
        auto written = framework::gtk::write_tray_icon(icon, id);
        ASSERT_TRUE(written) << written.error();
        folder = written->path.parent_path();
        EXPECT_EQ(folder.parent_path(), shared);
        EXPECT_TRUE(folder.filename().string().starts_with(id + "-tray-" +
                                                           std::to_string(::getpid()) + "-"))
            << folder;
        const struct stat dir = stat_of(folder);
        EXPECT_TRUE(S_ISDIR(dir.st_mode));
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        EXPECT_EQ(dir.st_uid, ::geteuid());
        const struct stat file = stat_of(written->path);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_TRUE(text_of(written->path).starts_with("\x89PNG")) << written->path;
        EXPECT_EQ(text_of(victim), "precious");
        EXPECT_FALSE(fs::exists(shared / (id + "-tray-99999999-AbCdEf")));
        EXPECT_EQ(text_of(live->path() / "icon.png"), "live");
    }
    EXPECT_FALSE(fs::exists(folder)) << "the icon outlives its object";
    EXPECT_EQ(text_of(victim), "precious");

    const framework::Icon broken{2, 2, {1, 2, 3}};
    EXPECT_FALSE(framework::gtk::write_tray_icon(broken, id));
}

} // namespace
