// Private folders: made fresh with mode 0700, their files 0600, written without following a
// link, gone with the object.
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

TEST_F(PrivateDirTest, ParentIsTheRuntimeFolderElseTheTemporaryOne) {
    EnvVar runtime("XDG_RUNTIME_DIR");
    EnvVar tmp("TMPDIR");
    ::setenv("TMPDIR", parent().c_str(), 1);
    struct Case {
        const char* runtime; // nullptr: unset
        fs::path parent;
    };
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000"},
        {nullptr, parent()},
        {"", parent()},
        {"relative/dir", parent()}, // not a place of its own
    };
    for (const auto& c : cases) {
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(framework::private_parent(), c.parent) << (c.runtime ? c.runtime : "unset");
    }
    // A runtime folder that cannot be used (another session's, gone) gives way to the
    // temporary one.
    ::setenv("XDG_RUNTIME_DIR", (parent() / "gone").c_str(), 1);
    auto dir = PrivateDir::create("app-");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->path().parent_path(), parent());
}

} // namespace
